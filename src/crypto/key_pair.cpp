#include "crypto/key_pair.h"

#include <sodium.h>

namespace ostrel::crypto {
namespace {

// libsodium must be initialised once before first use; the result is kept so
// that every later call sees the same outcome without retrying.
Status ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Failf("libsodium initialisation failed");
  return Ok();
}

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  if (auto ready = ensureSodium(); !ready) {
    return Fail(Wrap(std::move(ready.error()), "failed to generate key pair"));
  }
  KeyPair pair;
  if (crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    return Failf("failed to generate key pair: key generation refused");
  }
  return pair;
}

Result<KeyPair> KeyPairFromSeed(std::span<const uint8_t, 32> seed) {
  if (auto ready = ensureSodium(); !ready) {
    return Fail(Wrap(std::move(ready.error()), "failed to derive key pair from seed"));
  }
  KeyPair pair;
  if (crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0) {
    return Failf("failed to derive key pair from seed: key derivation refused");
  }
  return pair;
}

}  // namespace ostrel::crypto
