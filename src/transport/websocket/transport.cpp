/*
 * Dials and listens for WebSocket links. Dial normalises the address to a URL. dialUrl then parses
 * it, chooses a proxy, connects over TCP, optionally opens a proxy CONNECT tunnel, optionally runs
 * TLS and finishes with the opening handshake, all under one deadline. The finished stream is
 * wrapped as a client WebSocketConn, together with the bytes ClientHandshake returned.
 */
#include "transport/websocket/transport.h"

#include <utility>

#include "base/net/tcp.h"
#include "logger/setup.h"
#include "transport/websocket/handshake.h"
#include "transport/websocket/listener.h"
#include "transport/websocket/tls_conn.h"
#include "transport/websocket/websocket_conn.h"

namespace ostrel::transport::websocket {

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), log_(logger::NewLogger("websocket")) {}

Result<std::unique_ptr<net::Conn>> Transport::Dial(std::string_view address) {
  if (address.empty()) return Failf("address cannot be empty");
  std::string url(address);
  if (!url.starts_with("ws://") && !url.starts_with("wss://")) url.insert(0, "ws://");
  auto conn = dialUrl(url);
  if (!conn) return Fail(Wrap(std::move(conn.error()), "failed to dial WebSocket"));
  return conn;
}

Result<std::unique_ptr<net::Conn>> Transport::dialUrl(std::string_view text) {
  auto url = ParseWebSocketUrl(text);
  if (!url) return Fail(std::move(url.error()));
  // One deadline, fixed here, is shared by the connect, tunnel, TLS and handshake, so together
  // they get dialTimeout rather than each getting its own.
  const TimePoint deadline = Clock::now() + options_.dialTimeout;

  // When options_.proxy is set, it replaces the environment lookup entirely.
  auto proxy = options_.proxy ? options_.proxy(*url) : ProxyForUrl(*url, ProcessEnvironment());
  if (!proxy) return Fail(std::move(proxy.error()));

  // With a proxy, TCP goes to the proxy and the target is reached through CONNECT below.
  auto tcp = net::DialTCP(*proxy ? (*proxy)->hostPort : url->HostPort(), deadline);
  if (!tcp) return Fail(std::move(tcp.error()));
  std::unique_ptr<net::Conn> conn = std::move(*tcp);
  if (auto st = conn->SetDeadline(deadline); !st) return Fail(std::move(st.error()));
  if (*proxy) {
    log_.Debugf("Dialing WebSocket through proxy: proxy={}, target={}", (*proxy)->display,
                url->HostPort());
    if (auto st = ProxyConnect(*conn, url->HostPort(), (*proxy)->authorization); !st)
      return Fail(Wrapf(std::move(st.error()), "proxy {}", (*proxy)->display));
  }
  if (url->secure) {
    // TLS runs end to end with the target inside the tunnel and verifies the target's host, not
    // the proxy's.
    auto tls = TlsClient(std::move(conn), url->host);
    if (!tls) return Fail(std::move(tls.error()));
    conn = std::move(*tls);
  }
  auto buffered = ClientHandshake(*conn, url->HostHeader(), url->target);
  if (!buffered) return Fail(std::move(buffered.error()));
  // The deadline is cleared only after the handshake, so an established link has no time limit of
  // its own.
  if (auto st = conn->SetDeadline(std::nullopt); !st) return Fail(std::move(st.error()));
  return std::unique_ptr<net::Conn>(
      std::make_unique<WebSocketConn>(std::move(conn), Role::kClient, *buffered));
}

Result<std::unique_ptr<net::Listener>> Transport::Listen(std::string_view address) {
  if (address.empty()) return Failf("address cannot be empty");
  auto tcp = net::ListenTCP(address);
  if (!tcp) return Fail(Wrap(std::move(tcp.error()), "failed to listen"));
  return std::unique_ptr<net::Listener>(
      std::make_unique<Listener>(std::move(*tcp), options_.acceptHandshakeTimeout));
}

Status Transport::Punch(const ContextPtr&, const std::vector<std::string>&) {
  return Failf("websocket transport does not support hole punching");
}

}  // namespace ostrel::transport::websocket
