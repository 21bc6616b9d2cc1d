// ChaCha20-Poly1305 through OpenSSL 3's EVP interface. Each direction keeps
// its own cipher context, keyed once, so that a Seal and an Open may run at
// the same time and each call only sets the nonce.

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "crypto/aead.h"
#include "crypto/aead_checks.h"

namespace ostrel::crypto {
namespace {

// Deleter that lets a unique_ptr free an EVP cipher context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Keeps only the name of the step that failed and none of OpenSSL's own error queue.
Error opensslError(std::string_view op) {
  return Errorf("openssl {} failed", op);
}

// OpenSSL counts lengths in int.
bool fitsInt(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

// Each direction has its own context, so the nonce set by a Seal never touches an Open running at
// the same time.
class OpenSslAead final : public Aead {
 public:
  OpenSslAead(CtxPtr seal, CtxPtr open) : seal_(std::move(seal)), open_(std::move(open)) {}

  std::string_view Name() const override { return "openssl"; }

  Status Seal(AeadNonce nonce, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) override {
    if (auto ok = CheckSealSizes(plaintext, out); !ok) return ok;
    // Sizes above INT_MAX are refused here, so the int casts below cannot truncate.
    if (!fitsInt(plaintext.size()) || !fitsInt(ad.size())) return Fail(opensslError("seal size"));
    EVP_CIPHER_CTX* ctx = seal_.get();
    int len = 0;
    // Null cipher and key leave those from newContext in place, so this call only sets the nonce.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1)
      return Fail(opensslError("seal init"));
    // A null output pointer makes this update feed additional data. Empty additional data skips
    // the call.
    if (!ad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1)
      return Fail(opensslError("seal ad"));
    if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), int(plaintext.size())) != 1)
      return Fail(opensslError("seal"));
    int tail = 0;
    // Writes any bytes still held after those from the update, at the offset that update reported.
    if (EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) != 1)
      return Fail(opensslError("seal final"));
    // The tag goes straight after the body. For example, a 100-byte plaintext gives a body at
    // bytes 0 to 99 and a tag at bytes 100 to 115, so out holds 116 bytes.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize),
                            out.data() + plaintext.size()) != 1)
      return Fail(opensslError("seal tag"));
    return Ok();
  }

  Status Open(AeadNonce nonce, std::span<const std::uint8_t> ciphertext,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) override {
    if (auto ok = CheckOpenSizes(ciphertext, out); !ok) return ok;
    if (!fitsInt(ciphertext.size()) || !fitsInt(ad.size())) return Fail(opensslError("open size"));
    // For a 116-byte ciphertext this gives 100, which is also out.size() after CheckOpenSizes.
    const std::size_t bodyLen = ciphertext.size() - kAeadTagSize;
    // The tag is read before the body is decrypted over it when opening in place.
    std::uint8_t tag[kAeadTagSize];
    std::memcpy(tag, ciphertext.data() + bodyLen, kAeadTagSize);
    EVP_CIPHER_CTX* ctx = open_.get();
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1)
      return Fail(opensslError("open init"));
    if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size())) != 1)
      return Fail(opensslError("open ad"));
    if (EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), int(bodyLen)) != 1)
      return Fail(opensslError("open"));
    // The expected tag must be set before Final, which is where it gets compared.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) != 1)
      return Fail(opensslError("open tag"));
    int tail = 0;
    // Failure here means the tag did not match, but the update has already written decrypted bytes
    // to out, so they are wiped.
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(AuthenticationFailed());
    }
    return Ok();
  }

 private:
  CtxPtr seal_;
  CtxPtr open_;
};

// Sets the cipher and the key in the direction given by encrypt but no nonce. Each Seal or Open
// supplies the nonce later.
Result<CtxPtr> newContext(std::span<const std::uint8_t> key, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(opensslError("context allocation"));
  const int ok =
      encrypt
          ? EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
          : EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) return Fail(opensslError("key set-up"));
  return ctx;
}

}  // namespace

Result<std::unique_ptr<Aead>> NewOpenSslAead(std::span<const std::uint8_t> key) {
  // The key length is checked before any context is allocated, so the key reads below stay within
  // 32 bytes.
  if (auto ok = CheckKeySize(key); !ok) return Fail(ok.error());
  auto seal = newContext(key, true);
  if (!seal) return Fail(seal.error());
  auto open = newContext(key, false);
  if (!open) return Fail(open.error());
  // If the second context fails, the first one's CtxPtr frees it on return.
  return std::make_unique<OpenSslAead>(std::move(*seal), std::move(*open));
}

}  // namespace ostrel::crypto
