#pragma once

// Node identity and key agreement. A node ID is the base58 text of a node's
// 32-byte Ed25519 public key. Two nodes agree on a 32-byte symmetric key with
// no extra round trip: each converts its own Ed25519 private key and the
// peer's Ed25519 public key to their X25519 forms, runs X25519 and stretches
// the shared secret with HKDF-SHA256 (info "kelvadex4-stream-v1"). Only the
// owner of a node ID's private key can derive the same key.
//
// Private keys are 64 bytes: the Ed25519 seed followed by the public key.
//
// Pure functions; callable from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::crypto {

using PublicKey = std::array<uint8_t, 32>;
using SymmetricKey = std::array<uint8_t, 32>;

// The public key behind a node ID. Base58 is tried first; only text that is
// not base58 at all falls back to padded standard base64. Errors:
// "invalid public key size: expected 32, got <n>" and
// "failed to decode node ID (tried base58 and base64): <base64 error>".
Result<PublicKey> NodeIDToPublicKey(std::string_view nodeId);

// The node ID (base58 text) of a public key.
std::string PublicKeyToNodeID(std::span<const uint8_t, 32> publicKey);

// The clamped X25519 scalar of a 64-byte Ed25519 private key. Any other length
// gives "invalid Ed25519 private key length: expected 64 bytes".
Result<std::array<uint8_t, 32>> Ed25519PrivateToX25519(std::span<const uint8_t> privateKey);

// The X25519 u-coordinate of a 32-byte Ed25519 public key. Any other length
// gives "invalid Ed25519 public key length: expected 32 bytes"; bytes that are
// not a usable point (not on the curve, or of small order) give
// "failed to decode Ed25519 public key: <cause>".
Result<std::array<uint8_t, 32>> Ed25519PublicToX25519(std::span<const uint8_t> publicKey);

// The session key shared by the local node and a peer: the same on both ends.
// Errors: "failed to convert local private key: <cause>",
// "failed to convert peer public key: <cause>", "ECDH failed: <cause>",
// "HKDF key derivation failed: <cause>".
Result<SymmetricKey> DeriveSharedKey(std::span<const uint8_t, 64> localPrivateKey,
                                     std::span<const uint8_t, 32> peerPublicKey);

// A per-link key: the shared secret and info of DeriveSharedKey, with the HKDF
// salt = the dialler's 32 random bytes followed by the acceptor's 32, so that
// every link between the same two nodes gets a key of its own. Same errors.
Result<SymmetricKey> DeriveLinkKey(std::span<const uint8_t, 64> localPrivateKey,
                                   std::span<const uint8_t, 32> peerPublicKey,
                                   std::span<const uint8_t, 64> salt);

}  // namespace ostrel::crypto
