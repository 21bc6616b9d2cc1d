#pragma once

// Read access to the loaded configuration for every component. Sections are
// handed out as copies that belong to the caller; peer records and the
// private key are shared and must be treated as read-only. All operations
// may be called from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/model.h"

namespace ostrel::config {

// One route of a configured peer, as written in the file.
struct InternalRoute {
  std::string cidr;
  std::string peerId;
  int metric = 0;

  bool operator==(const InternalRoute&) const = default;
};

using PeerConfigPtr = std::shared_ptr<const PeerConfig>;
using PrivateKeyBytes = std::array<uint8_t, 64>;

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;

  // Adds or replaces a peer (its id becomes `peerId`) and its routes in the
  // loaded configuration, in memory only.
  virtual Status AddPeerConfig(const std::string& peerId, const PeerConfig& peer) = 0;
  // Adds a route to a configured peer, in memory only.
  virtual Status AddRoute(const std::string& cidr, const std::string& peerId, int metric) = 0;
  // Removes every peer with this id and its routes, in memory only.
  virtual void DeletePeerConfig(const std::string& peerId) = 0;
  // The loaded configuration as YAML text; "no config loaded" before a load.
  virtual Result<std::string> DumpYAML() const = 0;
  // Every peer by id; the records are shared.
  virtual std::map<std::string, PeerConfigPtr> GetAllPeerConfigs() const = 0;
  virtual std::optional<LogConfig> GetLogConfig() const = 0;
  virtual std::optional<NATConfig> GetNATConfig() const = 0;
  // Empty before a load.
  virtual std::string GetNodeID() const = 0;
  // The shared record, or "peer config not found: <id>".
  virtual Result<PeerConfigPtr> GetPeerConfig(const std::string& peerId) const = 0;
  virtual std::optional<PprofConfig> GetPprofConfig() const = 0;
  // The 64 private key bytes (seed, then public key), shared; errors
  // "config not loaded" and "private key not configured".
  virtual Result<std::shared_ptr<const PrivateKeyBytes>> GetPrivateKeyBytes() const = 0;
  virtual std::optional<ProviderConfig> GetProviderConfig() const = 0;
  virtual std::optional<RelayConfig> GetRelayConfig() const = 0;
  // The routes of every peer in file order, including routes of a peer whose
  // id a later peer took over.
  virtual std::vector<InternalRoute> GetRoutes() const = 0;
  virtual std::optional<TUNConfig> GetTUNConfig() const = 0;
  virtual std::optional<TransportConfig> GetTransportConfig() const = 0;
  virtual std::optional<UPnPConfig> GetUPnPConfig() const = 0;
  virtual Status Load(const std::string& path) = 0;
  // Writes the loaded configuration to `path`.
  virtual Status Save(const std::string& path) const = 0;
};

}  // namespace ostrel::config
