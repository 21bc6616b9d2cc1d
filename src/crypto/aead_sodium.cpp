// ChaCha20-Poly1305 (IETF, 96-bit nonce) through libsodium's detached calls,
// which take the tag apart from the ciphertext and so seal and open in place.

#include <array>
#include <cstring>

#include <sodium.h>

#include "crypto/aead.h"
#include "crypto/aead_checks.h"
#include "crypto/sodium.h"

namespace ostrel::crypto {
namespace {

// Tie the shared size constants to libsodium's at compile time, so the size checks and these calls
// agree.
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kAeadNonceSize);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);

class SodiumAead final : public Aead {
 public:
  // Reads exactly 32 bytes. NewSodiumAead checks the key's length before construction.
  explicit SodiumAead(std::span<const std::uint8_t> key) {
    std::memcpy(key_.data(), key.data(), key_.size());
  }
  // Wipes the key copy when the object is destroyed.
  ~SodiumAead() override { sodium_memzero(key_.data(), key_.size()); }

  std::string_view Name() const override { return "libsodium"; }

  Status Seal(AeadNonce nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) override {
    if (auto ok = CheckSealSizes(plaintext, out); !ok) return ok;
    unsigned long long tagLen = 0;
    // The body goes at the start of out and the tag right after it. With no secret nonce, this
    // works both in place and out of place.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + plaintext.size(), &tagLen, plaintext.data(), plaintext.size(),
        ad.data(), ad.size(), nullptr, nonce.data(), key_.data());
    return Ok();
  }

  Status Open(AeadNonce nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) override {
    if (auto ok = CheckOpenSizes(ciphertext, out); !ok) return ok;
    const std::size_t bodyLen = ciphertext.size() - kAeadTagSize;
    // The tag is read from the last 16 bytes of ciphertext. A nonzero return means it did not
    // match.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, ciphertext.data(), bodyLen, ciphertext.data() + bodyLen, ad.data(),
            ad.size(), nonce.data(), key_.data()) != 0) {
      sodium_memzero(out.data(), out.size());
      return Fail(AuthenticationFailed());
    }
    return Ok();
  }

 private:
  std::array<std::uint8_t, kAeadKeySize> key_{};
};

}  // namespace

Result<std::unique_ptr<Aead>> NewSodiumAead(std::span<const std::uint8_t> key) {
  if (auto ok = CheckKeySize(key); !ok) return Fail(ok.error());
  // libsodium is prepared before the object exists, so Seal and Open need no check of their own.
  if (auto ready = EnsureSodium(); !ready) return Fail(std::move(ready.error()));
  return std::make_unique<SodiumAead>(key);
}

}  // namespace ostrel::crypto
