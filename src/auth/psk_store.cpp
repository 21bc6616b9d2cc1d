/*
 * Keeps key material per node ID in a concurrent map, rejecting empty IDs and empty keys, and
 * hands out copies so that callers never see the stored bytes.
 */
#include "auth/psk_store.h"

#include <fmt/format.h>

namespace ostrel::auth {

Result<std::vector<uint8_t>> MemoryPSKStore::Get(std::string_view nodeId) const {
  if (nodeId.empty()) return Fail(Error("peer ID cannot be empty", ErrorKind::kInvalidArgument));
  auto psk = psks_.Load(std::string(nodeId));
  if (!psk) {
    return Fail(Error(fmt::format("PSK not found for peer {}", nodeId), ErrorKind::kNotFound));
  }
  // The caller gets its own vector and may wipe it, as the token manager does, without touching
  // the stored entry.
  return std::vector<uint8_t>(**psk);
}

Status MemoryPSKStore::Set(std::string_view nodeId, std::span<const uint8_t> psk) {
  if (nodeId.empty()) return Fail(Error("peer ID cannot be empty", ErrorKind::kInvalidArgument));
  if (psk.empty()) return Fail(Error("PSK cannot be empty", ErrorKind::kInvalidArgument));
  // A fresh immutable vector replaces the whole entry, so an earlier Get's copy stays unaffected.
  psks_.Store(std::string(nodeId),
              std::make_shared<const std::vector<uint8_t>>(psk.begin(), psk.end()));
  return Ok();
}

}  // namespace ostrel::auth
