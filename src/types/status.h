#pragma once

// How the node and its peers are doing, as status queries report it.
//
// Plain values; copy them freely.

#include <string>
#include <vector>

namespace ostrel::types {

// How a peer is reached now. `status` is "P2P", "Relay" or "Disconnected".
struct PeerConnectionStatus {
  std::string status;
  std::string bestAddr;
  std::vector<std::string> activeAddrs;

  bool operator==(const PeerConnectionStatus&) const = default;
};

inline constexpr const char* kStatusP2P = "P2P";
inline constexpr const char* kStatusRelay = "Relay";
inline constexpr const char* kStatusDisconnected = "Disconnected";

// The controller's summary of the node; empty while it is not running.
struct SystemStatus {
  std::string tunInterface;
  std::vector<std::string> activePeers;
  int activeRoutes = 0;
  bool relayEnabled = false;
  bool natTraversalEnabled = false;

  bool operator==(const SystemStatus&) const = default;
};

// "{TUNInterface:ostrel0 ActivePeers:[a b] ActiveRoutes:2 RelayEnabled:false
// NATTraversalEnabled:false}": the record with its field names, for logs.
std::string FormatSystemStatus(const SystemStatus& status);
// "{Status:P2P BestAddr:tcp://1.2.3.4:5 ActiveAddrs:[...]}".
std::string FormatPeerConnectionStatus(const PeerConnectionStatus& status);

}  // namespace ostrel::types
