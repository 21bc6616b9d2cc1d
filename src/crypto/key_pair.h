#pragma once

// A node's Ed25519 identity (RFC 8032). The private key is stored the way
// the configuration file writes it: the 32-byte seed followed by the 32-byte
// public key.
//
// Pure functions; callable from any thread.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace ostrel::crypto {

struct KeyPair {
  std::array<uint8_t, 64> privateKey{};
  std::array<uint8_t, 32> publicKey{};

  bool operator==(const KeyPair&) const = default;
};

// A fresh key pair from the system's cryptographically secure random source.
// Fails with "failed to generate key pair: <cause>".
Result<KeyPair> GenerateKeyPair();

// The key pair whose private key starts with `seed`: deterministic, so that a
// known seed gives a known identity.
Result<KeyPair> KeyPairFromSeed(std::span<const uint8_t, 32> seed);

}  // namespace ostrel::crypto
