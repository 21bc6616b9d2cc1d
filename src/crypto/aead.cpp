#include "crypto/aead_checks.h"

namespace ostrel::crypto {

Status CheckKeySize(std::span<const std::uint8_t> key) {
  if (key.size() != kAeadKeySize)
    return Failf("invalid key size: expected {}, got {}", kAeadKeySize, key.size());
  return Ok();
}

Status CheckSealSizes(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> out) {
  if (out.size() != plaintext.size() + kAeadTagSize)
    return Fail(
        Errorf("seal: output of {} bytes for {} bytes of plaintext", out.size(), plaintext.size()));
  return Ok();
}

Status CheckOpenSizes(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize) return Fail(AuthenticationFailed());
  if (out.size() != ciphertext.size() - kAeadTagSize)
    return Fail(Errorf("open: output of {} bytes for {} bytes of ciphertext", out.size(),
                       ciphertext.size()));
  return Ok();
}

Error AuthenticationFailed() {
  return Error("message authentication failed");
}

// OpenSSL's assembly for this cipher is markedly faster than libsodium's on
// the machines measured (see bench/secure_channel_bench.cpp), and the two are
// interchangeable on the wire.
Result<std::unique_ptr<Aead>> NewAead(std::span<const std::uint8_t> key) {
  return NewOpenSslAead(key);
}

}  // namespace ostrel::crypto
