/*
 * Shortens node IDs with the peer-ID settings of the configuration snapshot current at each call.
 */
#include "logger/peer_id.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "logger/registry.h"

namespace ostrel::logger {

std::string FormatPeerID(std::string_view id) {
  const auto cfg = CurrentConfig();
  if (!cfg || !cfg->abbreviatePeerId) return std::string(id);
  return abbreviatePeerID(id, cfg->peerIdPrefixLength, cfg->peerIdSuffixLength);
}

std::string abbreviatePeerID(std::string_view id, int prefix, int suffix) {
  // Negative lengths count as 0, and the sum is taken in 64 bits so that it cannot overflow int. A
  // 20-character ID with 8 and 8 becomes its first 8, "...", its last 8; a 16-character one stays
  // whole.
  const auto keepFront = static_cast<std::int64_t>(std::max(prefix, 0));
  const auto keepBack = static_cast<std::int64_t>(std::max(suffix, 0));
  if (keepFront + keepBack >= static_cast<std::int64_t>(id.size())) return std::string(id);
  return fmt::format("{}...{}", id.substr(0, static_cast<size_t>(keepFront)),
                     id.substr(id.size() - static_cast<size_t>(keepBack)));
}

}  // namespace ostrel::logger
