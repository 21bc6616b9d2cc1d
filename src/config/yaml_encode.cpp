/*
 * Turns a Config into the text of the configuration file by building a tree of YamlValue mappings
 * and sequences and emitting it once at the end. Each section has its own helper that returns a
 * mapping, and EncodeConfig gathers them under the root. Mapping keys keep the order they are
 * added in, so the order of the Set calls here is the order of keys in the file. Free text goes
 * through Text, so it is quoted only when needed; counts and flags go through Int and Bool;
 * durations go through Raw with FormatDuration, so they are written unquoted.
 */
#include "base/duration.h"
#include "config/yaml_codec.h"
#include "config/yaml_emitter.h"

namespace ostrel::config {
namespace {

// Items keep the vector's order, and each is quoted only if needed. An empty vector gives an empty
// sequence, which the emitter writes as "[]".
YamlValue textList(const std::vector<std::string>& items) {
  YamlValue list = YamlValue::Sequence();
  for (const auto& item : items)
    list.Add(YamlValue::Text(item));
  return list;
}

// Labels are added in the iteration order of log.loki.labels, so their order in the file follows
// that container.
YamlValue encodeLog(const LogConfig& log) {
  YamlValue labels = YamlValue::Mapping();
  for (const auto& [key, value] : log.loki.labels)
    labels.Set(key, YamlValue::Text(value));

  // The loki mapping is built first so it can be moved in as the outer mapping's last key.
  // batch_wait is written as a plain integer here, not through FormatDuration like the UPnP
  // durations.
  YamlValue loki = YamlValue::Mapping();
  loki.Set("enabled", YamlValue::Bool(log.loki.enabled))
      .Set("url", YamlValue::Text(log.loki.url))
      .Set("labels", std::move(labels))
      .Set("batch_size", YamlValue::Int(log.loki.batchSize))
      .Set("batch_wait", YamlValue::Int(log.loki.batchWait));

  // Set returns the mapping itself, so the chain adds keys in the order written; reordering these
  // calls reorders the file.
  YamlValue v = YamlValue::Mapping();
  v.Set("level", YamlValue::Text(log.level))
      .Set("format", YamlValue::Text(log.format))
      .Set("outputs", textList(log.outputs))
      .Set("file_path", YamlValue::Text(log.filePath))
      .Set("max_size", YamlValue::Int(log.maxSize))
      .Set("max_backups", YamlValue::Int(log.maxBackups))
      .Set("max_age", YamlValue::Int(log.maxAge))
      .Set("compress", YamlValue::Bool(log.compress))
      .Set("color", YamlValue::Bool(log.color))
      .Set("abbreviate_peer_id", YamlValue::Bool(log.abbreviatePeerId))
      .Set("peer_id_prefix_length", YamlValue::Int(log.peerIdPrefixLength))
      .Set("peer_id_suffix_length", YamlValue::Int(log.peerIdSuffixLength))
      .Set("loki", std::move(loki));
  return v;
}

YamlValue encodeTUN(const TUNConfig& tun) {
  YamlValue v = YamlValue::Mapping();
  v.Set("name", YamlValue::Text(tun.name))
      .Set("mtu", YamlValue::Int(tun.mtu))
      .Set("address", YamlValue::Text(tun.address))
      .Set("enable_broadcast", YamlValue::Bool(tun.enableBroadcast))
      .Set("fd", YamlValue::Int(tun.fd));
  return v;
}

// Each route becomes a two-key mapping inside the routes sequence, and the emitter puts that
// mapping's first key on the dash line. A peer with no routes gets "routes: []".
YamlValue encodePeer(const PeerConfig& peer) {
  YamlValue routes = YamlValue::Sequence();
  for (const RouteConfig& route : peer.routes) {
    YamlValue r = YamlValue::Mapping();
    r.Set("cidr", YamlValue::Text(route.cidr)).Set("metric", YamlValue::Int(route.metric));
    routes.Add(std::move(r));
  }
  YamlValue v = YamlValue::Mapping();
  v.Set("id", YamlValue::Text(peer.id))
      .Set("addresses", textList(peer.addresses))
      .Set("can_relay", YamlValue::Bool(peer.canRelay))
      .Set("relay_addrs", textList(peer.relayAddrs))
      .Set("routes", std::move(routes));
  return v;
}

YamlValue encodeRelay(const RelayConfig& relay) {
  YamlValue servers = YamlValue::Sequence();
  // Relay servers follow the same pattern as routes: one addr/priority mapping per server, in
  // vector order.
  for (const RelayServerConfig& server : relay.relayServers) {
    YamlValue s = YamlValue::Mapping();
    s.Set("addr", YamlValue::Text(server.addr)).Set("priority", YamlValue::Int(server.priority));
    servers.Add(std::move(s));
  }
  YamlValue v = YamlValue::Mapping();
  v.Set("enabled", YamlValue::Bool(relay.enabled))
      .Set("listen_addrs", textList(relay.listenAddrs))
      .Set("relay_servers", std::move(servers))
      .Set("max_relay_servers", YamlValue::Int(relay.maxRelayServers));
  return v;
}

YamlValue encodeUPnP(const UPnPConfig& upnp) {
  YamlValue v = YamlValue::Mapping();
  // Durations go through Raw, so FormatDuration's text appears exactly as produced, without any
  // quoting Text might add.
  v.Set("enabled", YamlValue::Bool(upnp.enabled))
      .Set("lease_duration", YamlValue::Raw(FormatDuration(upnp.leaseDuration)))
      .Set("enable_legacy", YamlValue::Bool(upnp.enableLegacy))
      .Set("disable_cascade", YamlValue::Bool(upnp.disableCascade))
      .Set("max_levels", YamlValue::Int(upnp.maxLevels))
      .Set("cascade_timeout", YamlValue::Raw(FormatDuration(upnp.cascadeTimeout)));
  return v;
}

// The TCP and KCP sections have the same keys.
template <typename Section>
YamlValue encodePortTransport(const Section& t) {
  YamlValue v = YamlValue::Mapping();
  v.Set("enabled", YamlValue::Bool(t.enabled))
      .Set("port", YamlValue::Int(t.port))
      .Set("auto_port", YamlValue::Bool(t.autoPort));
  return v;
}

// The websocket section has an extra path key, so it is built by hand, while TCP and KCP share
// encodePortTransport.
YamlValue encodeTransports(const TransportConfig& t) {
  YamlValue ws = YamlValue::Mapping();
  ws.Set("enabled", YamlValue::Bool(t.websocket.enabled))
      .Set("port", YamlValue::Int(t.websocket.port))
      .Set("path", YamlValue::Text(t.websocket.path))
      .Set("auto_port", YamlValue::Bool(t.websocket.autoPort));
  YamlValue v = YamlValue::Mapping();
  v.Set("tcp", encodePortTransport(t.tcp))
      .Set("kcp", encodePortTransport(t.kcp))
      .Set("websocket", std::move(ws));
  return v;
}

YamlValue encodeProvider(const ProviderConfig& p) {
  YamlValue v = YamlValue::Mapping();
  v.Set("enabled", YamlValue::Bool(p.enabled))
      .Set("base_url", YamlValue::Text(p.baseUrl))
      .Set("timeout", YamlValue::Int(p.timeout))
      .Set("excluded_interfaces", textList(p.excludedInterfaces));
  return v;
}

}  // namespace

std::string EncodeConfig(const Config& config) {
  // Peers, nat and pprof are built first so they can be moved into the root in their fixed place
  // among the keys.
  YamlValue peers = YamlValue::Sequence();
  for (const PeerConfig& peer : config.peers)
    peers.Add(encodePeer(peer));

  YamlValue nat = YamlValue::Mapping();
  nat.Set("enabled", YamlValue::Bool(config.nat.enabled))
      .Set("stun_servers", textList(config.nat.stunServers));

  YamlValue pprof = YamlValue::Mapping();
  pprof.Set("enabled", YamlValue::Bool(config.pprof.enabled))
      .Set("address", YamlValue::Text(config.pprof.address));

  YamlValue root = YamlValue::Mapping();
  root.Set("log", encodeLog(config.log))
      .Set("tun", encodeTUN(config.tun))
      .Set("private_key", YamlValue::Text(config.privateKey));
  // node_id is left out entirely when empty, not written as an empty string. When set, it sits
  // between private_key and peers.
  if (!config.nodeId.empty()) root.Set("node_id", YamlValue::Text(config.nodeId));
  root.Set("peers", std::move(peers))
      .Set("relay", encodeRelay(config.relay))
      .Set("nat", std::move(nat))
      .Set("upnp", encodeUPnP(config.upnp))
      .Set("pprof", std::move(pprof))
      .Set("transports", encodeTransports(config.transports))
      .Set("provider", encodeProvider(config.provider));
  return root.Emit();
}

}  // namespace ostrel::config
