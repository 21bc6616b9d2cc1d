/*
 * Renders the two status records as single-line text in braces, with field names, joining list
 * fields with spaces inside square brackets.
 */
#include "types/status.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace ostrel::types {

std::string FormatSystemStatus(const SystemStatus& status) {
  // Doubled braces are literal braces in fmt. The booleans print as true or false.
  return fmt::format(
      "{{TUNInterface:{} ActivePeers:[{}] ActiveRoutes:{} RelayEnabled:{} NATTraversalEnabled:{}}}",
      status.tunInterface, fmt::join(status.activePeers, " "), status.activeRoutes,
      status.relayEnabled, status.natTraversalEnabled);
}

std::string FormatPeerConnectionStatus(const PeerConnectionStatus& status) {
  return fmt::format("{{Status:{} BestAddr:{} ActiveAddrs:[{}]}}", status.status, status.bestAddr,
                     fmt::join(status.activeAddrs, " "));
}

}  // namespace ostrel::types
