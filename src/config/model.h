#pragma once

// The configuration records, one per section of the YAML file. Field order is
// the key order of the written file. Every member starts at its zero value:
// the values a generated file holds come from DefaultConfig() (defaults.h),
// and the values filled in at load time from the manager's validation step,
// so that "absent in the file" and "zero" stay the same thing.
//
// Plain values: copy them freely; nothing here is synchronised.

#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace ostrel::config {

struct LokiConfig {
  bool enabled = false;
  std::string url;
  std::map<std::string, std::string> labels;
  int batchSize = 0;
  int batchWait = 0;
  // Set by the node run; never read from or written to the file.
  std::string nodeId;

  bool operator==(const LokiConfig&) const = default;
};

struct LogConfig {
  std::string level;
  std::string format;
  std::vector<std::string> outputs;
  std::string filePath;
  int maxSize = 0;
  int maxBackups = 0;
  int maxAge = 0;
  bool compress = false;
  bool color = false;
  bool abbreviatePeerId = false;
  int peerIdPrefixLength = 0;
  int peerIdSuffixLength = 0;
  LokiConfig loki;

  bool operator==(const LogConfig&) const = default;
};

struct TUNConfig {
  std::string name;
  int mtu = 0;
  // The node's address with its prefix length ("172.16.0.1/32"); empty: none.
  std::string address;
  bool enableBroadcast = false;
  int fd = 0;

  bool operator==(const TUNConfig&) const = default;
};

struct RouteConfig {
  std::string cidr;
  // 0 stands for the system default metric chosen when the route is installed.
  int metric = 0;

  bool operator==(const RouteConfig&) const = default;
};

// A peer as configured and as reported to the discovery service.
struct PeerInfo {
  std::string id;
  std::vector<std::string> addresses;
  bool canRelay = false;
  std::vector<std::string> relayAddrs;

  bool operator==(const PeerInfo&) const = default;
};

// A configured peer: its PeerInfo keys sit at the same level as `routes` in
// the file, so the record extends PeerInfo rather than nesting it, and can be
// handed wherever a PeerInfo is expected.
struct PeerConfig : PeerInfo {
  std::vector<RouteConfig> routes;

  bool operator==(const PeerConfig&) const = default;
};

struct RelayServerConfig {
  std::string addr;
  int priority = 0;

  bool operator==(const RelayServerConfig&) const = default;
};

struct RelayConfig {
  bool enabled = false;
  std::vector<std::string> listenAddrs;
  std::vector<RelayServerConfig> relayServers;
  // How many relay servers to use; 0 or less means all of them.
  int maxRelayServers = 0;

  bool operator==(const RelayConfig&) const = default;
};

struct NATConfig {
  bool enabled = false;
  // "host:port" of each STUN server.
  std::vector<std::string> stunServers;

  bool operator==(const NATConfig&) const = default;
};

struct UPnPConfig {
  bool enabled = false;
  Duration leaseDuration{0};
  bool enableLegacy = false;
  bool disableCascade = false;
  int maxLevels = 0;
  Duration cascadeTimeout{0};

  bool operator==(const UPnPConfig&) const = default;
};

struct PprofConfig {
  bool enabled = false;
  std::string address;

  bool operator==(const PprofConfig&) const = default;
};

struct TCPTransportConfig {
  bool enabled = false;
  int port = 0;
  bool autoPort = false;

  bool operator==(const TCPTransportConfig&) const = default;
};

struct KCPTransportConfig {
  bool enabled = false;
  int port = 0;
  bool autoPort = false;

  bool operator==(const KCPTransportConfig&) const = default;
};

struct WebSocketTransportConfig {
  bool enabled = false;
  int port = 0;
  std::string path;
  bool autoPort = false;

  bool operator==(const WebSocketTransportConfig&) const = default;
};

struct TransportConfig {
  TCPTransportConfig tcp;
  KCPTransportConfig kcp;
  WebSocketTransportConfig websocket;

  bool operator==(const TransportConfig&) const = default;
};

struct ProviderConfig {
  bool enabled = false;
  std::string baseUrl;
  // Per-request time limit in whole seconds.
  int timeout = 0;
  std::vector<std::string> excludedInterfaces;

  bool operator==(const ProviderConfig&) const = default;
};

struct Config {
  LogConfig log;
  TUNConfig tun;
  // Base58 text of the 64-byte Ed25519 private key (seed, then public key).
  std::string privateKey;
  // Always derived from privateKey at load; the file's value is ignored.
  std::string nodeId;
  std::vector<PeerConfig> peers;
  RelayConfig relay;
  NATConfig nat;
  UPnPConfig upnp;
  PprofConfig pprof;
  TransportConfig transports;
  ProviderConfig provider;

  bool operator==(const Config&) const = default;
};

}  // namespace ostrel::config
