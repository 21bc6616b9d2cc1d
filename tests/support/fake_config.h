#pragma once

// A configuration held in plain fields, for components that read it through
// config::ConfigManager. Set the fields before handing it out; the getters
// copy them, and nothing here is guarded, so tests must not change a field
// while the component under test may read it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_manager.h"

namespace ostrel::test_support {

class FakeConfig : public config::ConfigManager {
 public:
  std::string nodeId;
  std::shared_ptr<const config::PrivateKeyBytes> privateKey;
  std::optional<config::TUNConfig> tun;
  std::optional<config::NATConfig> nat;
  std::optional<config::TransportConfig> transports;
  std::optional<config::ProviderConfig> provider;
  std::map<std::string, config::PeerConfigPtr> peers;
  std::vector<config::InternalRoute> routes;

  // Adds a peer without addresses or routes.
  void AddPeer(const std::string& id) {
    auto peer = std::make_shared<config::PeerConfig>();
    peer->id = id;
    peers[id] = std::move(peer);
  }

  Status AddPeerConfig(const std::string&, const config::PeerConfig&) override { return Ok(); }
  Status AddRoute(const std::string&, const std::string&, int) override { return Ok(); }
  void DeletePeerConfig(const std::string&) override {}
  Result<std::string> DumpYAML() const override { return Failf("no config loaded"); }
  std::map<std::string, config::PeerConfigPtr> GetAllPeerConfigs() const override { return peers; }
  std::optional<config::LogConfig> GetLogConfig() const override { return std::nullopt; }
  std::optional<config::NATConfig> GetNATConfig() const override { return nat; }
  std::string GetNodeID() const override { return nodeId; }
  Result<config::PeerConfigPtr> GetPeerConfig(const std::string& peerId) const override {
    auto it = peers.find(peerId);
    if (it == peers.end()) return Failf("peer config not found: {}", peerId);
    return it->second;
  }
  std::optional<config::PprofConfig> GetPprofConfig() const override { return std::nullopt; }
  Result<std::shared_ptr<const config::PrivateKeyBytes>> GetPrivateKeyBytes() const override {
    if (!privateKey) return Failf("private key not configured");
    return privateKey;
  }
  std::optional<config::ProviderConfig> GetProviderConfig() const override { return provider; }
  std::optional<config::RelayConfig> GetRelayConfig() const override { return std::nullopt; }
  std::vector<config::InternalRoute> GetRoutes() const override { return routes; }
  std::optional<config::TUNConfig> GetTUNConfig() const override { return tun; }
  std::optional<config::TransportConfig> GetTransportConfig() const override { return transports; }
  std::optional<config::UPnPConfig> GetUPnPConfig() const override { return std::nullopt; }
  Status Load(const std::string&) override { return Ok(); }
  Status Save(const std::string&) const override { return Ok(); }
};

}  // namespace ostrel::test_support
