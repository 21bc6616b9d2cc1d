#pragma once

// Tokens that admit a node ID on a link. The dialling node sends its node ID
// and a token; the token is an HMAC-SHA256, keyed with the key material the
// receiver registered for that node ID, over the node ID, a wall-clock
// timestamp and a random nonce. Only registered node IDs with a timestamp
// within 300 seconds of the receiver's clock (either way) are admitted. That
// the sender owns the node ID is proven later by the key agreement.
//
// Token layout, 72 bytes: timestamp (seconds since the Unix epoch, unsigned
// 64-bit big-endian) at 0, 32-byte nonce at 8, 32-byte HMAC tag at 40.
// Bytes after the first 72 are not part of the token and are ignored here, so
// that a dialler can append an extension after it.
//
// AuthManager is the interface other components hold; Manager implements it.
// Thread-safe: GenerateToken and Authenticate run on many handshake threads at
// once and take no lock of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "auth/psk_store.h"
#include "base/error.h"
#include "base/time.h"
#include "buffer/buffer.h"
#include "buffer/byte_pool.h"

namespace ostrel::auth {

inline constexpr size_t kTokenSize = 72;
inline constexpr size_t kTokenTimestampSize = 8;
inline constexpr size_t kTokenNonceSize = 32;
inline constexpr std::chrono::seconds kTokenWindow{300};

class AuthManager {
 public:
  virtual ~AuthManager() = default;

  // Registers (or replaces) the key material of `nodeId`. Errors, with no
  // change: "peer ID cannot be empty", "PSK cannot be empty".
  virtual Status AddPeer(std::string_view nodeId, std::span<const uint8_t> psk) = 0;

  // A fresh 72-byte token for `nodeId` (the sender's own node ID). The buffer
  // comes from the manager's pool and becomes the caller's. Errors:
  // "peer ID cannot be empty", "failed to get PSK: <cause>",
  // "failed to generate nonce: failed to generate random nonce: <cause>".
  virtual Result<buffer::Buffer> GenerateToken(std::string_view nodeId) = 0;

  // True when `token` (its first 72 bytes) was made for `nodeId` with the
  // registered key material within the time window; otherwise an error:
  // "peer ID cannot be empty", "token too short" (under 8 bytes),
  // "failed to get PSK: <cause>", "invalid token length" (under 72 bytes),
  // "token expired or invalid timestamp", "HMAC verification failed".
  virtual Result<bool> Authenticate(std::string_view nodeId, std::span<const uint8_t> token) = 0;
};

class Manager final : public AuthManager {
 public:
  // Wall-clock time; injectable so that the time window can be tested.
  using NowFunc = std::function<WallClock::time_point()>;

  // A manager with an empty MemoryPSKStore on the system wall clock.
  Manager();
  explicit Manager(NowFunc now);
  Manager(std::shared_ptr<PSKStore> store, NowFunc now);

  Status AddPeer(std::string_view nodeId, std::span<const uint8_t> psk) override;
  Result<buffer::Buffer> GenerateToken(std::string_view nodeId) override;
  Result<bool> Authenticate(std::string_view nodeId, std::span<const uint8_t> token) override;

 private:
  uint64_t nowSeconds() const;

  std::shared_ptr<PSKStore> pskStore_;
  std::shared_ptr<buffer::BytePool> bufPool_;
  NowFunc now_;
};

}  // namespace ostrel::auth
