/*
 * Builds Ed25519 key pairs through libsodium, either random or from a 32-byte seed. Each function
 * first makes sure the library is initialised, then fills a KeyPair whose private key is the seed
 * followed by the public key.
 */
#include "crypto/key_pair.h"

#include <sodium.h>

#include "crypto/sodium.h"

namespace ostrel::crypto {

Result<KeyPair> GenerateKeyPair() {
  if (auto ready = EnsureSodium(); !ready) {
    return Fail(Wrap(std::move(ready.error()), "failed to generate key pair"));
  }
  KeyPair pair;
  if (crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    return Failf("failed to generate key pair: key generation refused");
  }
  return pair;
}

Result<KeyPair> KeyPairFromSeed(std::span<const uint8_t, 32> seed) {
  if (auto ready = EnsureSodium(); !ready) {
    return Fail(Wrap(std::move(ready.error()), "failed to derive key pair from seed"));
  }
  KeyPair pair;
  // The same seed gives the same pair each time, so a stored seed restores a node's identity.
  if (crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0) {
    return Failf("failed to derive key pair from seed: key derivation refused");
  }
  return pair;
}

}  // namespace ostrel::crypto
