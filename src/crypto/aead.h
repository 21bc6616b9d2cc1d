#pragma once

// ChaCha20-Poly1305 with a 96-bit nonce (RFC 8439) behind a small interface,
// so that the secure channel does not care which library does the work.
// Two implementations: libsodium and OpenSSL 3 (EVP).
//
// Thread-safety: one Seal and one Open may run at the same time (the secure
// channel's writer and reader); Seal calls must not overlap each other, nor
// Open calls each other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrel::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using AeadNonce = std::span<const std::uint8_t, kAeadNonceSize>;

class Aead {
 public:
  Aead() = default;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  virtual ~Aead() = default;

  // The library behind it ("libsodium", "openssl"), for benchmarks and logs.
  virtual std::string_view Name() const = 0;

  // Encrypts `plaintext` into `out` and appends the tag: `out` must hold
  // exactly plaintext.size() + kAeadTagSize bytes. `out` may start at the
  // same address as `plaintext` (sealing in place); any other overlap is not
  // allowed.
  virtual Status Seal(AeadNonce nonce, std::span<const std::uint8_t> plaintext,
                      std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) = 0;

  // Checks the tag at the end of `ciphertext` and decrypts into `out`, which
  // must hold exactly ciphertext.size() - kAeadTagSize bytes and may start at
  // the same address as `ciphertext`. A failed check gives "message
  // authentication failed" and leaves `out` zeroed.
  virtual Status Open(AeadNonce nonce, std::span<const std::uint8_t> ciphertext,
                      std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) = 0;
};

// Each fails with "invalid key size: expected 32, got N" for a wrong key.
Result<std::unique_ptr<Aead>> NewSodiumAead(std::span<const std::uint8_t> key);
Result<std::unique_ptr<Aead>> NewOpenSslAead(std::span<const std::uint8_t> key);

// The implementation the secure channel uses: whichever measures faster
// (OpenSSL at present).
Result<std::unique_ptr<Aead>> NewAead(std::span<const std::uint8_t> key);

}  // namespace ostrel::crypto
