/*
 * Holds the loaded configuration behind a shared mutex and serves it to readers. Load reads the
 * file, generating a default one with a fresh key pair when nothing is at the path. It then
 * decodes it, settles the identity, validates and converts the routes, and publishes. Every
 * in-memory change copies the current Config, edits the copy and goes through replaceLocked, so
 * validation runs before the published state is replaced. Peer records live in a concurrent map
 * read without the mutex; the other getters take the shared lock.
 */
#include "config/manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "base/base58.h"
#include "config/config_file.h"
#include "config/defaults.h"
#include "config/validate.h"
#include "config/yaml_codec.h"
#include "crypto/key_pair.h"

namespace ostrel::config {
namespace {

constexpr size_t kPrivateKeySize = 64;
constexpr size_t kSeedSize = 32;

Status saveConfig(const std::string& path, const Config& config) {
  // Encoding a configuration record cannot fail; only the file can.
  return WriteConfigFile(path, EncodeConfig(config));
}

Status generateDefaultConfig(const std::string& path) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(Wrap(std::move(pair.error()), "failed to generate key pair"));
  Config config = DefaultConfig();
  config.privateKey = Base58Encode(pair->privateKey);
  config.nodeId = Base58Encode(pair->publicKey);
  return saveConfig(path, config);
}

// Decodes the file's private key and derives the node ID from its public half.
Result<PrivateKeyBytes> adoptPrivateKey(Config& config) {
  auto decoded = Base58Decode(config.privateKey);
  if (!decoded)
    return Fail(Wrap(std::move(decoded.error()), "failed to decode private key (base58)"));
  if (decoded->size() != kPrivateKeySize) {
    return Failf("invalid private key size: expected {}, got {}", kPrivateKeySize, decoded->size());
  }
  PrivateKeyBytes key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  // Whether the public half belongs to the seed is deliberately not checked.
  config.nodeId = Base58Encode(std::span(key).subspan(kSeedSize));
  return key;
}

// Gives the configuration a fresh identity and writes it back, so that the
// node keeps the same identity from then on.
Result<PrivateKeyBytes> completeIdentity(Config& config, const std::string& path) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(Wrap(std::move(pair.error()), "failed to generate key pair"));
  config.privateKey = Base58Encode(pair->privateKey);
  config.nodeId = Base58Encode(pair->publicKey);
  // The file is written before the key is returned, so a failing write fails Load and the
  // generated identity is never adopted in memory.
  if (auto s = saveConfig(path, config); !s) {
    return Fail(Wrap(std::move(s.error()), "failed to save config with generated key pair"));
  }
  return pair->privateKey;
}

}  // namespace

Status Manager::Load(const std::string& path) {
  std::unique_lock lock(mu_);

  // Only a confirmed ENOENT triggers generation; any other stat failure falls through to
  // ReadConfigFile, which reports it.
  if (NothingAtPath(path)) {
    if (auto s = generateDefaultConfig(path); !s) {
      return Fail(Wrap(std::move(s.error()), "failed to generate default config"));
    }
  }
  auto text = ReadConfigFile(path);
  if (!text) return Fail(Wrap(std::move(text.error()), "failed to read config file"));
  auto parsed = DecodeConfig(*text);
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "failed to parse config file"));
  Config config = std::move(*parsed);

  // An empty privateKey gets a new identity written back to the same path. Otherwise the file's
  // key is decoded and the node ID derived from it, replacing any nodeId the file held.
  auto key = config.privateKey.empty() ? completeIdentity(config, path) : adoptPrivateKey(config);
  if (!key) return Fail(std::move(key.error()));

  auto routes = ValidateAndConvert(config);
  if (!routes) return Fail(Wrap(std::move(routes.error()), "failed to validate config"));

  // No member is touched until every step has succeeded, so a failed Load leaves the previous
  // configuration, key and path in place.
  privateKeyBytes_ = std::make_shared<const PrivateKeyBytes>(*key);
  configPath_ = path;
  publishLocked(std::make_shared<const Config>(std::move(config)), std::move(*routes));
  return Ok();
}

Status Manager::Reload() {
  std::string path;
  {
    std::shared_lock lock(mu_);
    // The path is copied under a shared lock released before Load, because Load takes the unique
    // lock on the same mutex.
    if (!config_) return Failf("no config loaded");
    path = configPath_;
  }
  return Load(path);
}

Status Manager::Save(const std::string& path) const {
  std::shared_ptr<const Config> config;
  {
    std::shared_lock lock(mu_);
    config = config_;
  }
  // Encoding and writing happen outside the lock on this shared_ptr copy, which a concurrent Load
  // cannot free.
  if (!config) return Failf("no config loaded");
  return saveConfig(path, *config);
}

void Manager::publishLocked(std::shared_ptr<const Config> config,
                            std::vector<InternalRoute> routes) {
  // Each map value shares ownership of the whole configuration, so a record
  // handed out stays valid after a later load replaces the configuration.
  // New records are stored before stale ids go, so that a lock-free reader
  // never misses a peer that both configurations have.
  std::set<std::string> current;
  for (const PeerConfig& peer : config->peers) {
    // With duplicate ids, the later record overwrites the earlier one, so the map serves the last
    // peer of that id in the list.
    peers_.Store(peer.id, PeerConfigPtr(config, &peer));
    current.insert(peer.id);
  }
  std::vector<std::string> stale;
  // Stale ids are collected first and deleted afterwards, keeping removal out of the Range
  // callback.
  peers_.Range([&](const std::string& id, const PeerConfigPtr&) {
    if (!current.contains(id)) stale.push_back(id);
    return true;
  });
  for (const auto& id : stale)
    peers_.Delete(id);

  config_ = std::move(config);
  routes_ = std::move(routes);
}

Status Manager::replaceLocked(Config next) {
  auto routes = ValidateAndConvert(next);
  // A validation failure returns before publishing, leaving config_ and the peer map unchanged.
  if (!routes) return Fail(std::move(routes.error()));
  publishLocked(std::make_shared<const Config>(std::move(next)), std::move(*routes));
  return Ok();
}

Status Manager::AddPeerConfig(const std::string& peerId, const PeerConfig& peer) {
  std::unique_lock lock(mu_);
  if (!config_) return Failf("no config loaded");
  Config next = *config_;
  // Every earlier record with this id is removed before appending, so the added peer is the only
  // one with it and sits last in the list.
  std::erase_if(next.peers, [&](const PeerConfig& p) { return p.id == peerId; });
  PeerConfig added = peer;
  added.id = peerId;
  next.peers.push_back(std::move(added));
  return replaceLocked(std::move(next));
}

Status Manager::AddRoute(const std::string& cidr, const std::string& peerId, int metric) {
  std::unique_lock lock(mu_);
  if (!config_) return Failf("no config loaded");
  Config next = *config_;
  // The record the peer map serves for this id is the last one in the list.
  auto it = std::find_if(next.peers.rbegin(), next.peers.rend(),
                         [&](const PeerConfig& p) { return p.id == peerId; });
  if (it == next.peers.rend()) {
    return Fail(Error(fmt::format("peer config not found: {}", peerId), ErrorKind::kNotFound));
  }
  it->routes.push_back({.cidr = cidr, .metric = metric});
  return replaceLocked(std::move(next));
}

void Manager::DeletePeerConfig(const std::string& peerId) {
  std::unique_lock lock(mu_);
  if (!config_) return;
  Config next = *config_;
  // When nothing matched, nothing is republished.
  if (std::erase_if(next.peers, [&](const PeerConfig& p) { return p.id == peerId; }) == 0) return;
  // Removing a peer cannot make a valid configuration invalid.
  (void)replaceLocked(std::move(next));
}

Result<std::string> Manager::DumpYAML() const {
  std::shared_ptr<const Config> config;
  {
    std::shared_lock lock(mu_);
    config = config_;
  }
  if (!config) return Failf("no config loaded");
  return EncodeConfig(*config);
}

std::map<std::string, PeerConfigPtr> Manager::GetAllPeerConfigs() const {
  std::map<std::string, PeerConfigPtr> all;
  peers_.Range([&](const std::string& id, const PeerConfigPtr& peer) {
    all.emplace(id, peer);
    return true;
  });
  return all;
}

Result<PeerConfigPtr> Manager::GetPeerConfig(const std::string& peerId) const {
  // Read without mu_, so a reader running during publishLocked may already see the new record
  // while config_ is still the old one.
  if (auto peer = peers_.Load(peerId)) return *peer;
  return Fail(Error(fmt::format("peer config not found: {}", peerId), ErrorKind::kNotFound));
}

std::string Manager::GetNodeID() const {
  std::shared_lock lock(mu_);
  return config_ ? config_->nodeId : std::string();
}

Result<std::shared_ptr<const PrivateKeyBytes>> Manager::GetPrivateKeyBytes() const {
  std::shared_lock lock(mu_);
  if (!config_) return Failf("config not loaded");
  if (config_->privateKey.empty() || !privateKeyBytes_) return Failf("private key not configured");
  return privateKeyBytes_;
}

std::vector<InternalRoute> Manager::GetRoutes() const {
  std::shared_lock lock(mu_);
  return routes_;
}

// Copies one section under the shared lock, chosen by a pointer to member; &Config::nat yields a
// copy of config_->nat, or nullopt before the first Load.
template <typename Section>
std::optional<Section> Manager::section(Section Config::*member) const {
  std::shared_lock lock(mu_);
  if (!config_) return std::nullopt;
  return (*config_).*member;
}

std::optional<LogConfig> Manager::GetLogConfig() const {
  return section(&Config::log);
}
std::optional<NATConfig> Manager::GetNATConfig() const {
  return section(&Config::nat);
}
std::optional<PprofConfig> Manager::GetPprofConfig() const {
  return section(&Config::pprof);
}
std::optional<ProviderConfig> Manager::GetProviderConfig() const {
  return section(&Config::provider);
}
std::optional<RelayConfig> Manager::GetRelayConfig() const {
  return section(&Config::relay);
}
std::optional<TUNConfig> Manager::GetTUNConfig() const {
  return section(&Config::tun);
}
std::optional<TransportConfig> Manager::GetTransportConfig() const {
  return section(&Config::transports);
}
std::optional<UPnPConfig> Manager::GetUPnPConfig() const {
  return section(&Config::upnp);
}

}  // namespace ostrel::config
