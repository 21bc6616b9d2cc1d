/*
 * Turns YAML text into a Config by reading each section through a chain of MappingReader calls,
 * one per known key, in the order of the records. DecodeConfig parses the document with yaml-cpp,
 * then readConfig walks the root, and each section reader hands nested mappings and lists to
 * further readers through With. Each step extends the key path (for example
 * "peers[0].routes[1].cidr") so that errors can name where they happened. The first failure in a
 * mapping skips the rest of it and travels back up as the status, while parser exceptions become
 * errors with one-based positions.
 */
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/duration.h"
#include "config/yaml_codec.h"

namespace ostrel::config {
namespace {

// Names the node's kind for "expected X, got Y" messages; null and undefined nodes both read as
// "nothing".
std::string_view describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

// "line 4, column 13: log.max_size: <problem>", positions counted from one.
Error errorAt(const YAML::Node& node, std::string_view path, std::string_view problem) {
  const YAML::Mark mark = node.Mark();
  std::string where;
  // yaml-cpp marks count from zero, hence the added one; a node without a mark gives the message
  // with no position prefix.
  if (!mark.is_null()) where = fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
  // An empty path is the document root, so no key path is printed.
  if (path.empty()) return Errorf("{}{}", where, problem);
  return Errorf("{}{}: {}", where, path, problem);
}

// The root's empty path yields the bare key, so top-level keys read "log" rather than ".log".
std::string childPath(std::string_view parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

// Any scalar is taken as its raw text, including ones YAML would resolve to a number or a boolean,
// so a bare 80 read into a text field yields "80".
Status readText(const YAML::Node& node, const std::string& path, std::string& out) {
  if (!node.IsScalar())
    return Fail(errorAt(node, path, fmt::format("expected text, got {}", describe(node))));
  out = node.Scalar();
  return Ok();
}

// Converts a scalar with yaml-cpp's as<T>, whose conversion errors become a message quoting the
// raw text, e.g. max_size: big gives cannot read "big" as an integer.
template <typename T>
Status readConverted(const YAML::Node& node, const std::string& path, T& out,
                     std::string_view what) {
  if (!node.IsScalar()) {
    return Fail(errorAt(node, path, fmt::format("expected {}, got {}", what, describe(node))));
  }
  try {
    out = node.as<T>();
    return Ok();
  } catch (const YAML::Exception&) {
    return Fail(errorAt(node, path, fmt::format("cannot read \"{}\" as {}", node.Scalar(), what)));
  }
}

Status readDuration(const YAML::Node& node, const std::string& path, Duration& out) {
  if (!node.IsScalar()) {
    return Fail(errorAt(node, path, fmt::format("expected a duration, got {}", describe(node))));
  }
  const std::string& text = node.Scalar();
  auto parsed = ParseDuration(text);
  if (!parsed) return Fail(errorAt(node, path, parsed.error().message()));
  // An unquoted 0 is a number to YAML; a duration always carries its unit so
  // that "30" can never silently mean thirty nanoseconds.
  if (node.Tag() == "?" && text.find_first_not_of("+-") != std::string::npos &&
      text.find_first_not_of("0+-") == std::string::npos) {
    return Fail(
        errorAt(node, path, fmt::format("cannot read the bare number \"{}\" as a duration", text)));
  }
  out = *parsed;
  return Ok();
}

template <typename T, typename ReadItem>
Status readList(const YAML::Node& node, const std::string& path, std::vector<T>& out,
                ReadItem readItem) {
  if (!node.IsSequence()) {
    return Fail(errorAt(node, path, fmt::format("expected a list, got {}", describe(node))));
  }
  // Clearing first makes a list in the file replace the field's contents instead of appending to
  // them.
  out.clear();
  out.reserve(node.size());
  size_t index = 0;
  for (const YAML::Node& item : node) {
    T value{};
    const std::string itemPath = fmt::format("{}[{}]", path, index++);
    // A null item such as a bare "-" keeps a value-initialised T instead of failing.
    if (!item.IsNull()) {
      // A bad item ends the read with out holding only the items before it.
      if (auto s = readItem(item, itemPath, value); !s) return s;
    }
    out.push_back(std::move(value));
  }
  return Ok();
}

// Reads the known keys of one mapping; the first failure sticks and later
// reads are skipped. Keys it is never asked for are ignored.
class MappingReader {
 public:
  // Indexes the keys once so each With is a map lookup; a null node, as for an empty section
  // written "log:", acts as an empty mapping and leaves every field unchanged.
  MappingReader(const YAML::Node& node, std::string path) : path_(std::move(path)) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      status_ =
          Fail(errorAt(node, path_, fmt::format("expected a mapping, got {}", describe(node))));
      return;
    }
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) continue;  // a complex key is never one we know
      const std::string& key = entry.first.Scalar();
      // A repeated key fails the whole mapping even when no reader asks for it, and the error
      // points at the second occurrence.
      if (!index_.emplace(key, entry.second).second) {
        status_ = Fail(
            errorAt(entry.first, path_, fmt::format("mapping key \"{}\" already defined", key)));
        return;
      }
    }
  }

  // Calls read(node, path, out) for `key` when it is present and not null.
  template <typename T, typename Read>
  MappingReader& With(std::string_view key, T& out, Read read) {
    // After a failure every later call returns here, so the status holds the earliest error in key
    // order.
    if (!status_) return *this;
    auto it = index_.find(std::string(key));
    // A key written with no value counts as absent rather than as an error.
    if (it == index_.end() || it->second.IsNull()) return *this;
    // The child path is built only when the key is read, giving messages such as
    // upnp.lease_duration.
    status_ = read(it->second, childPath(path_, key), out);
    return *this;
  }

  MappingReader& Field(std::string_view key, std::string& out) { return With(key, out, readText); }
  MappingReader& Field(std::string_view key, Duration& out) { return With(key, out, readDuration); }
  // Overload resolution on the type of out picks the reader, so section readers list keys without
  // naming converters.
  MappingReader& Field(std::string_view key, int& out) {
    return With(key, out, [](const YAML::Node& n, const std::string& p, int& v) {
      return readConverted(n, p, v, "an integer");
    });
  }
  MappingReader& Field(std::string_view key, bool& out) {
    return With(key, out, [](const YAML::Node& n, const std::string& p, bool& v) {
      return readConverted(n, p, v, "a boolean");
    });
  }
  // Only lists of text come through here; lists of records use With and readList directly.
  MappingReader& Field(std::string_view key, std::vector<std::string>& out) {
    return With(key, out, [](const YAML::Node& n, const std::string& p, auto& v) {
      return readList(n, p, v, readText);
    });
  }

  Status status() const { return status_; }

 private:
  std::string path_;
  // Key text to value node for this mapping, filled once by the constructor.
  std::map<std::string, YAML::Node> index_;
  // Starts as success; once it holds a failure, With reads nothing more.
  Status status_;
};

// Reads the Loki labels as a free-form text mapping that keeps every key, unlike MappingReader,
// which reads only named keys. A null value becomes an empty label and a repeated key fails.
Status readLabels(const YAML::Node& node, const std::string& path,
                  std::map<std::string, std::string>& out) {
  if (!node.IsMap()) {
    return Fail(errorAt(node, path, fmt::format("expected a mapping, got {}", describe(node))));
  }
  out.clear();
  for (const auto& entry : node) {
    std::string key;
    std::string value;
    // A key error carries the labels' own path, since no key text is known yet.
    if (auto s = readText(entry.first, path, key); !s) return s;
    const std::string valuePath = childPath(path, key);
    if (!entry.second.IsNull()) {
      if (auto s = readText(entry.second, valuePath, value); !s) return s;
    }
    if (!out.emplace(key, std::move(value)).second) {
      return Fail(
          errorAt(entry.first, path, fmt::format("mapping key \"{}\" already defined", key)));
    }
  }
  return Ok();
}

// Reads five of the record's six fields; nodeId has no key here.
Status readLoki(const YAML::Node& node, const std::string& path, LokiConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("url", out.url)
      .With("labels", out.labels, readLabels)
      .Field("batch_size", out.batchSize)
      .Field("batch_wait", out.batchWait)
      .status();
}

// Keys are the file's snake_case names, and the calls follow the record order in model.h, which is
// also the order in which errors are met.
Status readLog(const YAML::Node& node, const std::string& path, LogConfig& out) {
  return MappingReader(node, path)
      .Field("level", out.level)
      .Field("format", out.format)
      .Field("outputs", out.outputs)
      .Field("file_path", out.filePath)
      .Field("max_size", out.maxSize)
      .Field("max_backups", out.maxBackups)
      .Field("max_age", out.maxAge)
      .Field("compress", out.compress)
      .Field("color", out.color)
      .Field("abbreviate_peer_id", out.abbreviatePeerId)
      .Field("peer_id_prefix_length", out.peerIdPrefixLength)
      .Field("peer_id_suffix_length", out.peerIdSuffixLength)
      .With("loki", out.loki, readLoki)
      .status();
}

Status readTUN(const YAML::Node& node, const std::string& path, TUNConfig& out) {
  return MappingReader(node, path)
      .Field("name", out.name)
      .Field("mtu", out.mtu)
      .Field("address", out.address)
      .Field("enable_broadcast", out.enableBroadcast)
      .Field("fd", out.fd)
      .status();
}

Status readRoute(const YAML::Node& node, const std::string& path, RouteConfig& out) {
  return MappingReader(node, path).Field("cidr", out.cidr).Field("metric", out.metric).status();
}

// The PeerInfo keys and the routes come from one flat mapping, as PeerConfig extends PeerInfo; ids
// and CIDRs are not checked here but during validation.
Status readPeer(const YAML::Node& node, const std::string& path, PeerConfig& out) {
  return MappingReader(node, path)
      .Field("id", out.id)
      .Field("addresses", out.addresses)
      .Field("can_relay", out.canRelay)
      .Field("relay_addrs", out.relayAddrs)
      .With("routes", out.routes,
            [](const YAML::Node& n, const std::string& p, auto& v) {
              return readList(n, p, v, readRoute);
            })
      .status();
}

Status readRelayServer(const YAML::Node& node, const std::string& path, RelayServerConfig& out) {
  return MappingReader(node, path).Field("addr", out.addr).Field("priority", out.priority).status();
}

Status readRelay(const YAML::Node& node, const std::string& path, RelayConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("listen_addrs", out.listenAddrs)
      .With("relay_servers", out.relayServers,
            [](const YAML::Node& n, const std::string& p, auto& v) {
              return readList(n, p, v, readRelayServer);
            })
      .Field("max_relay_servers", out.maxRelayServers)
      .status();
}

Status readNAT(const YAML::Node& node, const std::string& path, NATConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("stun_servers", out.stunServers)
      .status();
}

// Both durations go through readDuration, so each needs a unit.
Status readUPnP(const YAML::Node& node, const std::string& path, UPnPConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("lease_duration", out.leaseDuration)
      .Field("enable_legacy", out.enableLegacy)
      .Field("disable_cascade", out.disableCascade)
      .Field("max_levels", out.maxLevels)
      .Field("cascade_timeout", out.cascadeTimeout)
      .status();
}

Status readPprof(const YAML::Node& node, const std::string& path, PprofConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("address", out.address)
      .status();
}

// The TCP and KCP sections have the same keys.
template <typename Section>
Status readPortTransport(const YAML::Node& node, const std::string& path, Section& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("port", out.port)
      .Field("auto_port", out.autoPort)
      .status();
}

Status readWebSocket(const YAML::Node& node, const std::string& path,
                     WebSocketTransportConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("port", out.port)
      .Field("path", out.path)
      .Field("auto_port", out.autoPort)
      .status();
}

// The TCP and KCP readers are the same template, instantiated once per record type.
Status readTransports(const YAML::Node& node, const std::string& path, TransportConfig& out) {
  return MappingReader(node, path)
      .With("tcp", out.tcp, readPortTransport<TCPTransportConfig>)
      .With("kcp", out.kcp, readPortTransport<KCPTransportConfig>)
      .With("websocket", out.websocket, readWebSocket)
      .status();
}

// timeout is read as a plain integer, so "30s" here fails as a value that cannot be read as an
// integer.
Status readProvider(const YAML::Node& node, const std::string& path, ProviderConfig& out) {
  return MappingReader(node, path)
      .Field("enabled", out.enabled)
      .Field("base_url", out.baseUrl)
      .Field("timeout", out.timeout)
      .Field("excluded_interfaces", out.excludedInterfaces)
      .status();
}

// The root uses an empty path so top-level keys appear bare in messages. A root that is a list or
// a scalar fails with "expected a mapping".
Status readConfig(const YAML::Node& root, Config& out) {
  return MappingReader(root, "")
      .With("log", out.log, readLog)
      .With("tun", out.tun, readTUN)
      .Field("private_key", out.privateKey)
      .Field("node_id", out.nodeId)
      .With("peers", out.peers,
            [](const YAML::Node& n, const std::string& p, auto& v) {
              return readList(n, p, v, readPeer);
            })
      .With("relay", out.relay, readRelay)
      .With("nat", out.nat, readNAT)
      .With("upnp", out.upnp, readUPnP)
      .With("pprof", out.pprof, readPprof)
      .With("transports", out.transports, readTransports)
      .With("provider", out.provider, readProvider)
      .status();
}

}  // namespace

Result<Config> DecodeConfig(std::string_view text) {
  try {
    // Syntax errors are thrown by YAML::Load and caught below; the readers themselves return
    // statuses instead of throwing.
    const YAML::Node root = YAML::Load(std::string(text));
    Config config;
    if (auto s = readConfig(root, config); !s) return Fail(std::move(s.error()));
    return config;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Failf("{}", e.msg);
    // One is added to the zero-based mark so positions match the ones errorAt gives.
    return Failf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
  } catch (const std::exception& e) {
    // Any other exception is also returned as an error instead of escaping the call.
    return Failf("{}", e.what());
  }
}

}  // namespace ostrel::config
