#pragma once

// The ws:// and wss:// URLs a WebSocket dial is given: scheme, host, port
// (80 and 443 by default) and the request target (path and query).
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::transport::websocket {

struct WebSocketUrl {
  bool secure = false;  // wss
  std::string host;     // without brackets
  std::uint16_t port = 0;
  std::string target = "/";  // path and query; the fragment is dropped

  // host:port to connect to, the host in brackets when it is IPv6.
  std::string HostPort() const;
  // The Host header: the port only when it is not the scheme's default.
  std::string HostHeader() const;
};

// Parses "ws://host[:port][/path][?query]" or the same with "wss"; the scheme
// is matched without regard to case. Errors read "invalid WebSocket URL
// \"<url>\": <why>", kind kInvalidArgument.
Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url);

}  // namespace ostrel::transport::websocket
