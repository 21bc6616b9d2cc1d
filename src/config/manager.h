#pragma once

// The configuration manager: loads the YAML file (writing a complete default
// file when none exists and completing a file without identity), validates
// it, and serves it through ConfigManager.
//
// Thread-safety: every operation may be called from any thread. Load and the
// in-memory edits take the write lock; section getters take the read lock;
// GetPeerConfig reads the concurrent peer map without the lock. A loaded
// configuration is never changed in place: edits publish a new one, so shared
// peer records and key bytes handed out earlier stay valid and unchanged.

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/config_manager.h"
#include "xmap/map.h"

namespace ostrel::config {

class Manager final : public ConfigManager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Status AddPeerConfig(const std::string& peerId, const PeerConfig& peer) override;
  Status AddRoute(const std::string& cidr, const std::string& peerId, int metric) override;
  void DeletePeerConfig(const std::string& peerId) override;
  Result<std::string> DumpYAML() const override;
  std::map<std::string, PeerConfigPtr> GetAllPeerConfigs() const override;
  std::optional<LogConfig> GetLogConfig() const override;
  std::optional<NATConfig> GetNATConfig() const override;
  std::string GetNodeID() const override;
  Result<PeerConfigPtr> GetPeerConfig(const std::string& peerId) const override;
  std::optional<PprofConfig> GetPprofConfig() const override;
  Result<std::shared_ptr<const PrivateKeyBytes>> GetPrivateKeyBytes() const override;
  std::optional<ProviderConfig> GetProviderConfig() const override;
  std::optional<RelayConfig> GetRelayConfig() const override;
  std::vector<InternalRoute> GetRoutes() const override;
  std::optional<TUNConfig> GetTUNConfig() const override;
  std::optional<TransportConfig> GetTransportConfig() const override;
  std::optional<UPnPConfig> GetUPnPConfig() const override;

  // Reads, completes and validates the file at `path`, first writing a
  // default file when nothing exists there. A file that cannot be read or
  // parsed is left untouched, and on any failure the manager keeps what it
  // had loaded before.
  Status Load(const std::string& path) override;
  Status Save(const std::string& path) const override;

  // Loads again from the path of the last successful load.
  Status Reload();

 private:
  template <typename Section>
  std::optional<Section> section(Section Config::*member) const;

  // Checks `next`, fills its load defaults, and makes it the loaded
  // configuration. Must be called with mu_ held for writing.
  Status replaceLocked(Config next);
  void publishLocked(std::shared_ptr<const Config> config, std::vector<InternalRoute> routes);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Config> config_;                    // guarded by mu_
  std::string configPath_;                                  // guarded by mu_
  std::vector<InternalRoute> routes_;                       // guarded by mu_
  std::shared_ptr<const PrivateKeyBytes> privateKeyBytes_;  // guarded by mu_

  // Peer id to the record inside config_; read without mu_. A later peer
  // with the same id replaces an earlier one. Mutable because the map's Range
  // is not const although it only reads.
  mutable xmap::Map<std::string, PeerConfigPtr> peers_;
};

}  // namespace ostrel::config
