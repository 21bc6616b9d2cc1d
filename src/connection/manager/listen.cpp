// Listeners and their accept loops, and shutting them down.

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/net/endpoint.h"
#include "base/net/tcp_conn.h"
#include "connection/manager/manager.h"
#include "transport/tcp/transport.h"

namespace ostrel::connection {
namespace {

// How long a TCP accept waits before the loop looks at its token again.
constexpr Duration kAcceptPollInterval = std::chrono::seconds(1);
// A listener closed underneath its loop fails every accept at once; the loop
// waits this long between such failures instead of spinning.
constexpr Duration kClosedListenerPause = std::chrono::milliseconds(100);

// Whether a listen failed because the port is taken. Some transports only
// pass the system's text on, so the texts count as well as the errno.
bool isAddressInUse(const Error& err) {
  if (err.HasErrno(EADDRINUSE)) return true;
  const std::string& text = err.message();
  return text.find("address already in use") != std::string::npos ||
         text.find("bind: address already in use") != std::string::npos ||
         text.find("Only one usage of each socket address") != std::string::npos;
}

}  // namespace

Status Manager::ListenWithOptions(const std::string& protocol, const std::string& address,
                                  bool fallbackToSystemPort) {
  if (protocol.empty()) return Failf("protocol cannot be empty");
  if (address.empty()) return Failf("address cannot be empty");

  // The listen itself happens under mu_ so that two calls for one protocol
  // cannot both bind; the log lines wait until it is released.
  std::shared_ptr<ListenerInfo> info;
  std::optional<Error> firstFailure;
  {
    std::lock_guard lock(mu_);
    if (listeners_.Load(protocol)) return Failf("already listening on protocol {}", protocol);
    auto it = transports_.find(protocol);
    if (it == transports_.end()) return Failf("transport protocol {} not supported", protocol);
    const std::shared_ptr<transport::Transport>& transport = it->second;

    auto listener = transport->Listen(address);
    if (!listener && fallbackToSystemPort && isAddressInUse(listener.error())) {
      auto split = net::SplitHostPort(address);
      if (!split) return Fail(Wrapf(split.error(), "failed to parse address {}", address));
      firstFailure = listener.error();
      listener = transport->Listen(net::JoinHostPort(split->host, "0"));
    }
    if (!listener) {
      Error err = listener.error();
      if (firstFailure) {
        log_.Warnf(
            "Port unavailable for {}://{} (address in use), falling back to system-assigned port",
            protocol, address);
        log_.Errorf("Failed to create listener even with auto-port: protocol={}, error={}",
                    protocol, err);
        return Fail(
            Wrapf(err, "failed to listen on {}://{} (auto-port also failed)", protocol, address));
      }
      log_.Errorf("Failed to create listener: protocol={}, address={}, error={}", protocol, address,
                  err);
      return Fail(Wrapf(err, "failed to listen on {}://{}", protocol, address));
    }

    info = std::make_shared<ListenerInfo>();
    info->listener = std::shared_ptr<net::Listener>(std::move(*listener));
    info->protocol = protocol;
    info->address = info->listener->Addr().String();
    info->ctx = WithCancel(Background());
    listeners_.Store(protocol, info);
  }

  if (firstFailure) {
    log_.Warnf(
        "Port unavailable for {}://{} (address in use), falling back to system-assigned port",
        protocol, address);
  }
  wg_.Add();
  startThread([this, info] {
    acceptLoop(info);
    wg_.Done();
  });

  if (info->address == address) {
    log_.Infof("Listener started: protocol={}, address={}", protocol, address);
  } else {
    log_.Infof("Listener started with auto-assigned port: protocol={}, configured={}, actual={}",
               protocol, address, info->address);
    emitExternalAddressDiscovered("auto_port", fmt::format("{}://{}", protocol, info->address));
  }
  return Ok();
}

void Manager::acceptLoop(std::shared_ptr<ListenerInfo> info) {
  // Only a TCP listener gets a deadline: the WebSocket listener hands an
  // upgraded connection only to an accept that is waiting at that moment, so
  // it is ended by closing it instead.
  const bool isTcp = info->protocol == "tcp";
  while (!info->ctx->Done()) {
    if (isTcp) (void)info->listener->SetDeadline(Clock::now() + kAcceptPollInterval);
    auto accepted = info->listener->Accept();
    if (!accepted) {
      const Error& err = accepted.error();
      if (err.Is(ErrorKind::kTimeout)) continue;
      if (info->ctx->Done()) break;
      if (info->protocol == "kcp") {
        log_.Debugf(
            "KCP Accept error (may be normal during hole punching): protocol={}, address={}, "
            "error={}",
            info->protocol, info->address, err);
      } else {
        log_.Warnf("Accept error: protocol={}, address={}, error={}", info->protocol, info->address,
                   err);
      }
      if (err.Is(ErrorKind::kClosed)) (void)info->ctx->WaitFor(kClosedListenerPause);
      continue;
    }

    std::unique_ptr<net::Conn> conn = std::move(*accepted);
    if (auto* tcp = dynamic_cast<net::TcpConn*>(conn.get())) {
      if (auto s = tcp->SetNoDelay(true); !s)
        log_.Warnf("Failed to set TCP_NODELAY: {}", s.error());
      if (auto s = tcp->SetReadBuffer(transport::tcp::kSocketBufferBytes); !s) {
        log_.Warnf("Failed to set TCP read buffer: {}", s.error());
      }
      if (auto s = tcp->SetWriteBuffer(transport::tcp::kSocketBufferBytes); !s) {
        log_.Warnf("Failed to set TCP write buffer: {}", s.error());
      }
    }

    // The task must be copyable; the connection rides in a shared holder.
    auto holder = std::make_shared<std::unique_ptr<net::Conn>>(std::move(conn));
    wg_.Add();
    startThread([this, holder, protocol = info->protocol] {
      handleInboundConnection(std::move(*holder), protocol);
      wg_.Done();
    });
  }
}

Status Manager::StopListen(const std::string& protocol) {
  std::shared_ptr<ListenerInfo> info;
  {
    std::lock_guard lock(mu_);
    if (auto taken = listeners_.LoadAndDelete(protocol)) info = std::move(*taken);
  }
  if (!info) return Ok();

  info->ctx->Cancel();
  if (auto s = info->listener->Close(); !s) {
    log_.Warnf("Error closing listener: protocol={}, error={}", protocol, s.error());
  }
  log_.Infof("Stopped listening: protocol={}", protocol);
  return Ok();
}

Status Manager::StopAllListeners() {
  std::vector<std::string> protocols;
  listeners_.Range([&](const std::string& protocol, const std::shared_ptr<ListenerInfo>&) {
    protocols.push_back(protocol);
    return true;
  });
  for (const auto& protocol : protocols)
    (void)StopListen(protocol);

  std::vector<std::string> peers;
  peerSessions_.Range([&](const std::string& peerId, const std::shared_ptr<Session>&) {
    peers.push_back(peerId);
    return true;
  });
  for (const auto& peerId : peers) {
    if (auto session = peerSessions_.LoadAndDelete(peerId); session && *session) {
      (void)(*session)->Close();
    }
  }

  // The peers' other links go too: a direct session that is not the current
  // one, or a relayed standby, would otherwise keep its loop running and the
  // wait below would run out. Their own end handling forgets them.
  std::vector<std::shared_ptr<Session>> others;
  directPeerSessions_.Range([&](const std::string&, const std::shared_ptr<DirectSessionSet>& set) {
    std::shared_lock lock(set->mu);
    for (const auto& [id, session] : set->sessions)
      others.push_back(session);
    return true;
  });
  relayPeerSessions_.Range([&](const std::string&, const std::shared_ptr<Session>& session) {
    others.push_back(session);
    return true;
  });
  for (const auto& session : others) {
    if (session) (void)session->Close();
  }

  // The links to relay servers would be closed here; the node has no relay
  // client yet, so there are none.

  if (!wg_.WaitFor(options_.stopWait)) {
    log_.Warnf(
        "Timed out after {} waiting for listeners, inbound handlers and session loops to stop; "
        "some may still be running",
        FormatDuration(options_.stopWait));
  }
  return Ok();
}

}  // namespace ostrel::connection
