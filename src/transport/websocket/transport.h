#pragma once

// The WebSocket transport: links carried as binary messages of RFC 6455
// connections, so that they pass through HTTP infrastructure. One class
// serves both registry keys ("ws" and "wss"): the scheme of the dialled URL
// decides whether TLS is used.
//
// Dial takes a URL ("ws://host:port/path"; "ws://" is assumed without a
// scheme), connects (through an HTTP proxy when the environment names one,
// see proxy.h), runs TLS for wss:// and the opening handshake, all within
// the handshake time-out. Listen binds a TCP listener (see listener.h).
// Neither keeps state between calls.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "logger/logger.h"
#include "transport/transport.h"
#include "transport/websocket/proxy.h"
#include "transport/websocket/url.h"

namespace ostrel::transport::websocket {

struct TransportOptions {
  // A dial's connect, proxy tunnel, TLS and opening handshake together.
  Duration dialTimeout = std::chrono::seconds(45);
  // Each accepted connection's opening handshake.
  Duration acceptHandshakeTimeout = std::chrono::seconds(30);
  // The proxy for a dial; unset means the process environment's (proxy.h).
  std::function<Result<std::optional<ProxyConfig>>(const WebSocketUrl&)> proxy;
};

class Transport final : public ostrel::transport::Transport {
 public:
  Transport() : Transport(TransportOptions{}) {}
  explicit Transport(TransportOptions options);

  bool CanPunch() const override { return false; }
  // Errors: "address cannot be empty", "failed to dial WebSocket: <cause>".
  Result<std::unique_ptr<net::Conn>> Dial(std::string_view address) override;
  // Errors: "address cannot be empty", "failed to listen: <cause>".
  Result<std::unique_ptr<net::Listener>> Listen(std::string_view address) override;
  // Always fails: "websocket transport does not support hole punching".
  Status Punch(const ContextPtr& ctx, const std::vector<std::string>& addresses) override;

 private:
  Result<std::unique_ptr<net::Conn>> dialUrl(std::string_view url);

  const TransportOptions options_;
  const logger::Logger log_;
};

}  // namespace ostrel::transport::websocket
