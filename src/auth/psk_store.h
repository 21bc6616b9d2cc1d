#pragma once

// Key material by node ID: the keys that tokens are made and checked with.
// PSKStore is the interface the token manager uses; MemoryPSKStore keeps the
// entries in a concurrent map. Bytes are copied on the way in and on the way
// out, so no caller ever shares the stored bytes.
//
// Thread-safe: any number of threads may call Get and Set at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "xmap/map.h"

namespace ostrel::auth {

class PSKStore {
 public:
  virtual ~PSKStore() = default;

  // A copy of the key material of `nodeId`. Errors: "peer ID cannot be empty",
  // "PSK not found for peer <nodeId>" (kind kNotFound).
  virtual Result<std::vector<uint8_t>> Get(std::string_view nodeId) const = 0;

  // Stores a copy of `psk` under `nodeId`, replacing an earlier entry.
  // Errors (and no change): "peer ID cannot be empty", "PSK cannot be empty".
  virtual Status Set(std::string_view nodeId, std::span<const uint8_t> psk) = 0;
};

class MemoryPSKStore final : public PSKStore {
 public:
  Result<std::vector<uint8_t>> Get(std::string_view nodeId) const override;
  Status Set(std::string_view nodeId, std::span<const uint8_t> psk) override;

 private:
  // Stored values are never changed in place, so a loaded pointer can be
  // copied from after the lookup without holding anything.
  xmap::Map<std::string, std::shared_ptr<const std::vector<uint8_t>>> psks_;
};

}  // namespace ostrel::auth
