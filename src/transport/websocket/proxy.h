#pragma once

// Which HTTP proxy, if any, a WebSocket dial goes through, decided from the
// environment the way HTTP clients commonly do:
// - ws:// uses HTTP_PROXY (or http_proxy), wss:// uses HTTPS_PROXY (or
//   https_proxy); the upper-case name wins when both are set;
// - localhost and loopback addresses never go through a proxy;
// - NO_PROXY (or no_proxy) is a comma-separated list of exceptions: "*" for
//   every host, a host name (itself and its subdomains), ".name" or "*.name"
//   (subdomains only), an IP address or a CIDR block, each optionally with
//   ":port" to apply to that port only.
// A proxy value is "[http://][user:password@]host[:port]" (port 80 by
// default); the tunnel is asked for with HTTP CONNECT.
//
// Pure functions over an environment lookup; callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "transport/websocket/url.h"

namespace ostrel::transport::websocket {

struct ProxyConfig {
  std::string hostPort;                      // where to connect
  std::optional<std::string> authorization;  // the Proxy-Authorization value
  std::string display;                       // the proxy without its password, for messages

  bool operator==(const ProxyConfig&) const = default;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Looks names up in the process environment.
EnvLookup ProcessEnvironment();

// The proxy for `url`, nullopt for a direct connection. Fails only on a
// malformed proxy value: "invalid proxy address: <why>"
// (never with the value, which may hold a password).
Result<std::optional<ProxyConfig>> ProxyForUrl(const WebSocketUrl& url, const EnvLookup& env);

// Parses one proxy value (see above).
Result<ProxyConfig> ParseProxyUrl(std::string_view value);

// True when `noProxy` exempts `host` (lower case, no brackets) on `port`.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port);

}  // namespace ostrel::transport::websocket
