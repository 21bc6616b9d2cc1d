/*
 * Converts node IDs to public keys and back, and turns an Ed25519 key pair into a shared symmetric
 * key. An ID is decoded as base58 first and as base64 only if that fails. Its length must match a
 * public key exactly. The shared key comes from X25519 on keys converted from Ed25519, stretched
 * by HKDF with a fixed info string and with either no salt or a 64-byte salt. Every scalar and
 * shared secret is wiped on each path once it is no longer needed.
 */
#include "crypto/identity.h"

#include <vector>

#include <sodium.h>

#include "base/base58.h"
#include "crypto/hkdf.h"
#include "crypto/sodium.h"

namespace ostrel::crypto {
namespace {

constexpr std::string_view kKeyInfo = "kelvadex4-stream-v1";

Result<PublicKey> exactPublicKey(const std::vector<uint8_t>& bytes) {
  PublicKey key{};
  if (bytes.size() != key.size()) {
    return Failf("invalid public key size: expected {}, got {}", key.size(), bytes.size());
  }
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Standard base64 with padding; the whole text must be consumed.
Result<std::vector<uint8_t>> base64Decode(std::string_view text) {
  // A bound on the decoded size with room to spare. For example, 44 characters allow 36 bytes, and
  // the vector is then cut to the real length.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  const int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr,
                                   &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // Decoding must stop at the very end of the text, so any trailing character fails.
  if (rc != 0 || end != text.data() + text.size()) {
    // The error gives the offset where decoding stopped, or 0 if libsodium set no end.
    const auto at = end == nullptr ? 0 : end - text.data();
    return Failf("illegal base64 data at input byte {}", at);
  }
  out.resize(length);
  return out;
}

// X25519 of the converted keys, before stretching.
Result<std::array<uint8_t, 32>> sharedSecret(std::span<const uint8_t, 64> localPrivateKey,
                                             std::span<const uint8_t, 32> peerPublicKey) {
  auto scalar = Ed25519PrivateToX25519(localPrivateKey);
  if (!scalar) return Fail(Wrap(std::move(scalar.error()), "failed to convert local private key"));
  auto point = Ed25519PublicToX25519(peerPublicKey);
  if (!point) {
    // The scalar converted earlier is wiped on this failure path too.
    sodium_memzero(scalar->data(), scalar->size());
    return Fail(Wrap(std::move(point.error()), "failed to convert peer public key"));
  }
  std::array<uint8_t, 32> shared{};
  // libsodium refuses an all-zero result, which a low-order point gives.
  const int rc = crypto_scalarmult(shared.data(), scalar->data(), point->data());
  // Wiped before the result is checked, so neither outcome leaves the scalar behind.
  sodium_memzero(scalar->data(), scalar->size());
  if (rc != 0) return Fail(Wrap(Error("low-order peer point"), "ECDH failed"));
  return shared;
}

Result<SymmetricKey> deriveKey(std::span<const uint8_t, 64> localPrivateKey,
                               std::span<const uint8_t, 32> peerPublicKey,
                               std::span<const uint8_t> salt) {
  auto shared = sharedSecret(localPrivateKey, peerPublicKey);
  if (!shared) return Fail(std::move(shared.error()));
  SymmetricKey key{};
  // The constant's characters are used as bytes, with no terminator.
  const auto info = std::span(reinterpret_cast<const uint8_t*>(kKeyInfo.data()), kKeyInfo.size());
  Status status = Hkdf(salt, *shared, info, key);
  // The raw X25519 output is wiped whether or not HKDF succeeded.
  sodium_memzero(shared->data(), shared->size());
  if (!status) return Fail(Wrap(std::move(status.error()), "HKDF key derivation failed"));
  return key;
}

}  // namespace

// A base58 decode that succeeds is final. Only text that base58 rejects is tried as padded base64.
Result<PublicKey> NodeIDToPublicKey(std::string_view nodeId) {
  // Text that is base58 never falls back, even when its length is wrong.
  if (auto decoded = Base58Decode(nodeId)) return exactPublicKey(*decoded);
  auto decoded = base64Decode(nodeId);
  if (!decoded) {
    return Fail(
        Wrap(std::move(decoded.error()), "failed to decode node ID (tried base58 and base64)"));
  }
  return exactPublicKey(*decoded);
}

std::string PublicKeyToNodeID(std::span<const uint8_t, 32> publicKey) {
  // Ed25519 public keys convert back through base58 only.
  return Base58Encode(publicKey);
}

Result<std::array<uint8_t, 32>> Ed25519PrivateToX25519(std::span<const uint8_t> privateKey) {
  // Takes the 64-byte libsodium form, the 32-byte seed followed by the public key, and rejects any
  // other length.
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES) {
    return Failf("invalid Ed25519 private key length: expected 64 bytes");
  }
  if (auto ready = EnsureSodium(); !ready) return Fail(std::move(ready.error()));
  std::array<uint8_t, 32> scalar{};
  // Hashes the seed (the first 32 bytes) with SHA-512 and clamps the low half.
  if (crypto_sign_ed25519_sk_to_curve25519(scalar.data(), privateKey.data()) != 0) {
    return Failf("failed to convert Ed25519 private key");
  }
  return scalar;
}

Result<std::array<uint8_t, 32>> Ed25519PublicToX25519(std::span<const uint8_t> publicKey) {
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES) {
    return Failf("invalid Ed25519 public key length: expected 32 bytes");
  }
  if (auto ready = EnsureSodium(); !ready) return Fail(std::move(ready.error()));
  std::array<uint8_t, 32> u{};
  // A nonzero return means the bytes are not a usable curve point.
  if (crypto_sign_ed25519_pk_to_curve25519(u.data(), publicKey.data()) != 0) {
    return Fail(
        Wrap(Error("not a valid point of prime order"), "failed to decode Ed25519 public key"));
  }
  return u;
}

Result<SymmetricKey> DeriveSharedKey(std::span<const uint8_t, 64> localPrivateKey,
                                     std::span<const uint8_t, 32> peerPublicKey) {
  // The empty salt makes HKDF use 32 zero bytes.
  return deriveKey(localPrivateKey, peerPublicKey, {});
}

Result<SymmetricKey> DeriveLinkKey(std::span<const uint8_t, 64> localPrivateKey,
                                   std::span<const uint8_t, 32> peerPublicKey,
                                   std::span<const uint8_t, 64> salt) {
  // The 64-byte salt changes the derived key while the two key pairs stay the same.
  return deriveKey(localPrivateKey, peerPublicKey, salt);
}

}  // namespace ostrel::crypto
