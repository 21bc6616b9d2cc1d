// Outbound links: Connect tries every direct address of a peer at once (and
// its relays one after another), keeps every session that comes up, and
// reports failure only when none did. Also Disconnect, the status queries and
// the single-address dial of hole punching.

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "connection/manager/manager.h"
#include "connection/manager/route_filters.h"
#include "transport/address.h"

namespace ostrel::connection {

namespace {

// Sessions whose protocol is this count as relayed in the status queries below.
constexpr std::string_view kRelayProtocol = "relay";
constexpr std::string_view kRelaySourcePrefix = "relay://";

// `list` followed by the strings of `more` it does not hold yet.
void appendNew(std::vector<std::string>& list, const std::vector<std::string>& more) {
  // The linear search keeps each string at its first occurrence, so configured addresses stay
  // ahead of discovered ones.
  for (const auto& item : more) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  }
}

std::vector<std::string> deduplicated(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  appendNew(out, list);
  return out;
}

// "[a b c]", the way address lists read in log lines.
std::string formatList(const std::vector<std::string>& list) {
  return fmt::format("[{}]", fmt::join(list, " "));
}

// What a transport's Dial takes for a peer address: a URL for the WebSocket
// transports (keeping the address's path), host:port for the others.
std::string dialTarget(const transport::ParsedAddress& parsed, std::string_view fullAddress) {
  if (parsed.protocol != "ws" && parsed.protocol != "wss") return parsed.hostPort;
  std::string target = parsed.protocol + "://" + parsed.hostPort;
  auto scheme = fullAddress.find("://");
  auto pathAt = fullAddress.find('/', scheme + 3);
  if (pathAt != std::string_view::npos) target += fullAddress.substr(pathAt);
  return target;
}

// The attempts of one connect run and the queue their sessions arrive on.
struct ConnectRun {
  // `attempts` counts tasks, not addresses, because all relays share one task.
  explicit ConnectRun(std::size_t attempts)
      : results(attempts + 1), remaining(static_cast<int>(attempts)) {}

  // Attempt threads record concurrently, hence the lock.
  void Record(std::string addr, std::optional<Error> err) {
    std::lock_guard lock(mu);
    bool success = !err.has_value();
    attempts.push_back(AttemptResult{std::move(addr), success, std::move(err)});
  }
  // Called once by every attempt task when it ends; the last one closes the
  // queue, which ends the caller's reading.
  void AttemptEnded() {
    // fetch_sub returns the old value, so with 3 tasks only the third to finish sees 1 and closes
    // the queue.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) results.Close();
  }

  Chan<ConnectResult> results;
  std::atomic<int> remaining;
  std::mutex mu;
  std::vector<AttemptResult> attempts;  // guarded by mu
};

}  // namespace

std::vector<net::IpNet> Manager::getRouteCIDRs() const {
  std::shared_ptr<config::ConfigManager> configManager;
  {
    // Only the pointer is copied under mu_; the routes are read after the lock is released.
    std::lock_guard lock(mu_);
    configManager = configManager_;
  }
  if (!configManager) return {};
  std::vector<std::string> cidrs;
  for (const auto& route : configManager->GetRoutes()) {
    if (!route.cidr.empty()) cidrs.push_back(route.cidr);
  }
  return ParseVPNCIDRs(cidrs);
}

Status Manager::Connect(const std::string& peerId, const config::PeerConfig& peer) {
  if (peerId.empty()) return Failf("peer ID cannot be empty");
  // Calls are keyed by peer ID in connectGroup_, and only the first member of Do's result, the
  // Status, is returned.
  return connectGroup_.Do(peerId, [&] { return connectInternal(peerId, peer); }).first;
}

Status Manager::connectInternal(const std::string& peerId, const config::PeerConfig& peer) {
  // Deduplicating first keeps the configured entries in front when discovered addresses are
  // appended.
  auto direct = deduplicated(peer.addresses);
  auto relays = deduplicated(peer.relayAddrs);

  std::shared_ptr<types::ProviderService> provider;
  AddressFilter filter;
  {
    std::lock_guard lock(mu_);
    provider = provider_;
    filter = addressFilterFunc_;
  }
  if (provider) {
    // A discovery failure leaves the configured addresses to try.
    if (auto info = provider->GetPeer(peerId); info && *info) {
      appendNew(direct, (*info)->addresses);
      appendNew(relays, (*info)->relayAddrs);
    }
  }
  if (direct.empty() && relays.empty()) {
    return Failf(
        "no addresses available for peer {} (neither in config nor from provider, and no relay "
        "configured)",
        peerId);
  }
  log_.Infof("Attempting to connect to peer: peer_id={}, direct_addresses={}, relay_addresses={}",
             peerId, formatList(direct), formatList(relays));

  // Route CIDR filtering applies to direct addresses only; relays are never dropped here.
  if (!direct.empty()) {
    if (auto cidrs = getRouteCIDRs(); !cidrs.empty()) {
      auto kept = FilterFullAddrsByCIDRs(direct, cidrs);
      if (kept.size() < direct.size()) {
        log_.Warnf("Filtered {} direct addresses in peers.routes for peer {}",
                   direct.size() - kept.size(), peerId);
      }
      direct = std::move(kept);
    }
  }
  if (filter && !direct.empty()) {
    std::erase_if(direct, [&](const std::string& addr) {
      if (filter(addr)) return false;
      log_.Warnf("Skipping filtered address (routing loop risk): {}", addr);
      return true;
    });
  }
  // Filtering may have emptied the direct list, so the check is repeated with a message naming
  // that cause.
  if (direct.empty() && relays.empty()) {
    return Failf("no addresses available for peer {} after filtering (routing conflict)", peerId);
  }

  // Runs before the existing-session check, so a session to an address the peer no longer lists is
  // closed rather than reused.
  closeStaleClientDirectSessions(peerId, direct);
  if (auto session = getOrCreateSession(peerId); session && session->IsActive()) return Ok();

  // One task per direct address plus one for all relays: 3 addresses and 2 relays give 4 tasks.
  std::size_t tasks = direct.size() + (relays.empty() ? 0 : 1);
  auto run = std::make_shared<ConnectRun>(tasks);

  // One address: dial, handshake, session. Addresses that do not parse or
  // name no transport are not attempts; every other outcome is recorded.
  auto attemptDirect = [this, run, peerId](const std::string& addr) {
    // Leaves without recording when the manager is stopping; the wrapping thread still calls
    // AttemptEnded.
    if (ctx_->Done()) return;
    auto parsed = transport::ParseAddress(addr);
    // Unparseable addresses and unknown protocols are only logged, so they are absent from the
    // attempt count logged on failure.
    if (!parsed) {
      log_.Warnf("Failed to parse address: addr={}, error={}", addr, parsed.error().message());
      return;
    }
    auto transport = getTransport(parsed->protocol);
    if (!transport) {
      log_.Warnf("Failed to get transport: protocol={}, error={}", parsed->protocol,
                 transport.error().message());
      return;
    }
    auto raw = (*transport)->Dial(dialTarget(*parsed, addr));
    if (!raw) {
      run->Record(addr, raw.error());
      return;
    }
    // Shutdown may have started during the dial, so the raw connection is closed instead of being
    // handshaken.
    if (ctx_->Done()) {
      (void)(*raw)->Close();
      return;
    }
    auto secure = makeHandshaker().PerformClientHandshake(*raw, peerId, parsed->protocol);
    if (!secure) {
      run->Record(addr, Wrap(secure.error(), "handshake failed"));
      // The raw connection is closed only if it is still non-null after the handshake call.
      if (*raw) (void)(*raw)->Close();
      return;
    }
    std::shared_ptr<net::Conn> conn(std::move(*secure));
    auto session = Session::NewSession(ctx_, conn, peerId, parsed->protocol, true);
    if (!session) {
      run->Record(addr, Wrap(session.error(), "session creation failed"));
      (void)conn->Close();
      return;
    }
    run->Record(addr, std::nullopt);
    // If the manager is stopping or TrySend does not take the result, the session is closed here
    // instead of being left open.
    if (ctx_->Done() ||
        !run->results.TrySend(ConnectResult{
            *session, std::nullopt, fmt::format("{}://{}", parsed->protocol, parsed->hostPort)})) {
      (void)(*session)->Close();
    }
  };
  // The relays one after another, until one carries a session to the peer.
  // The node has no relay client yet, so each relay is a failed attempt.
  auto attemptRelays = [run](const std::vector<std::string>& relayAddrs) {
    for (const auto& relay : relayAddrs) {
      if (relay.empty()) continue;
      run->Record(relay, Wrap(Error("relay client not available"), "relay connection failed"));
    }
  };

  for (const auto& addr : direct) {
    // Each direct address dials on its own thread, so a slow address does not hold up the others.
    startThread([run, attemptDirect, addr] {
      attemptDirect(addr);
      // Called after the attempt however it returned, so the queue still closes when attempts
      // leave early.
      run->AttemptEnded();
    });
  }
  if (!relays.empty()) {
    startThread([run, attemptRelays, relays] {
      attemptRelays(relays);
      run->AttemptEnded();
    });
  }

  bool connected = false;
  bool directConnected = false;
  // Recv ends only when the last task closes the queue, so this waits for every attempt, not just
  // the first success, and keeps each session that came up.
  while (auto result = run->results.Recv()) {
    if (result->err || !result->session) continue;
    runAcceptStreamLoop(peerId, result->session);
    log_.Infof("Connected to peer successfully: peer_id={}, address={}", peerId, result->source);
    // A relay-protocol session takes this branch; every direct one goes to setActiveSession, which
    // decides by round trip whether it becomes the peer's primary.
    if (result->source.starts_with(kRelaySourcePrefix)) {
      // The relay client that would name the relay link carrying this
      // session is not part of the node yet, so there is none to remember.
      registerRelaySession(peerId, result->session);
    } else {
      setActiveSession(peerId, result->session);
      directConnected = true;
    }
    connected = true;
  }

  if (!connected) {
    std::vector<std::string> failed;
    std::size_t total = 0;
    {
      // attempts is read under mu, like every write to it.
      std::lock_guard lock(run->mu);
      total = run->attempts.size();
      for (const auto& attempt : run->attempts) {
        if (!attempt.success) failed.push_back(attempt.addr);
      }
    }
    log_.Debugf("Failed to connect to peer: peer_id={}, total_attempts={}, failed_addresses={}",
                peerId, total, formatList(failed));
    return Failf("all connection attempts failed for peer {}", peerId);
  }

  // Emitted once per Connect, however many sessions came up.
  emitPeerConnected(peerId);
  // Hole punching is tried only when no direct session came up, on its own thread so Connect
  // returns without waiting.
  if (!directConnected) {
    log_.Infof("Only relay connection established for peer {}, triggering hole punch...", peerId);
    // Without a STUN client there is no public address to wait for.
    startThread([this, peerId] {
      if (auto punched = StartHolePunch(peerId); !punched) {
        log_.Warnf("Failed to trigger hole punch for peer {}: {}", peerId,
                   punched.error().message());
      }
    });
  }
  return Ok();
}

Result<std::shared_ptr<Session>> Manager::dialAndHandshake(const std::string& peerId,
                                                           const std::string& fullAddress) {
  auto sep = fullAddress.find("://");
  if (sep == std::string::npos) {
    return Fail(Wrap(Errorf("invalid address format: {}", fullAddress), "failed to parse address"));
  }
  std::string protocol = fullAddress.substr(0, sep);
  std::string hostPort = fullAddress.substr(sep + 3);
  auto transport = getTransport(protocol);
  if (!transport) return Fail(Wrap(transport.error(), "failed to get transport"));
  // The WebSocket transports take the whole address as their URL.
  bool webSocket = protocol == "ws" || protocol == "wss";
  // Unlike dialTarget, this passes the full address unchanged to WebSocket dials.
  auto raw = (*transport)->Dial(webSocket ? fullAddress : hostPort);
  if (!raw) return Fail(Wrap(raw.error(), "dial failed"));
  auto secure = makeHandshaker().PerformClientHandshake(*raw, peerId, protocol);
  if (!secure) {
    if (*raw) (void)(*raw)->Close();
    return Fail(Wrap(secure.error(), "handshake failed"));
  }
  std::shared_ptr<net::Conn> conn(std::move(*secure));
  (void)conn->SetDeadline(std::nullopt);
  auto session = Session::NewSession(ctx_, conn, peerId, protocol, true);
  if (!session) {
    (void)conn->Close();
    return Fail(Wrap(session.error(), "failed to create session"));
  }
  return *session;
}

Status Manager::Disconnect(const std::string& peerId) {
  auto primary = peerSessions_.LoadAndDelete(peerId).value_or(nullptr);
  // With no primary, the maps and streams are still cleared, so leftover direct or relay entries
  // do not outlive a disconnect.
  if (!primary) {
    log_.Debugf("Peer already disconnected: peer_id={}", peerId);
    peerRelayMap_.Delete(peerId);
    relayPeerSessions_.Delete(peerId);
    directPeerSessions_.Delete(peerId);
    streamManager_->RemoveAllStreams(peerId);
    return Ok();
  }

  log_.Debugf("Disconnecting peer: peer_id={}", peerId);
  streamManager_->RemoveAllStreams(peerId);
  std::vector<std::shared_ptr<Session>> toClose;
  // The set is removed from the table first and then emptied under its own lock; the primary is
  // skipped here so it is closed only once, below.
  if (auto set = directPeerSessions_.LoadAndDelete(peerId); set && *set) {
    std::unique_lock lock((*set)->mu);
    for (const auto& [id, session] : (*set)->sessions) {
      if (session && session != primary) toClose.push_back(session);
    }
    (*set)->sessions.clear();
  }
  // The relay session is closed here unless it is the primary.
  if (auto relay = relayPeerSessions_.LoadAndDelete(peerId).value_or(nullptr);
      relay && relay != primary) {
    toClose.push_back(relay);
  }
  for (const auto& session : toClose)
    (void)session->Close();

  // The primary is closed last; the relay map entry is dropped either way, but a close error is
  // returned before the disconnect event is emitted.
  auto closed = primary->Close();
  peerRelayMap_.Delete(peerId);
  if (!closed) return closed;
  relayPeerSessions_.Delete(peerId);
  emitPeerDisconnected(peerId);
  return Ok();
}

Result<types::PeerConnectionStatus> Manager::GetPeerStatus(const std::string& peerId) {
  auto info = streamManager_->GetPeerConnectionInfo(peerId);
  types::PeerConnectionStatus status;
  status.activeAddrs = std::move(info.activeAddrs);
  auto kindOf = [](const Session& session) {
    return session.Protocol() == kRelayProtocol ? types::kStatusRelay : types::kStatusP2P;
  };
  // The best stream's session takes precedence; the primary session is consulted only when there
  // is none.
  if (auto session = info.bestStream ? info.bestStream->GetSession() : nullptr) {
    status.status = kindOf(*session);
    status.bestAddr = session->SessionRemoteAddr();
    return status;
  }
  status.status = types::kStatusDisconnected;
  if (auto session = getOrCreateSession(peerId); session && session->IsActive()) {
    status.status = kindOf(*session);
    status.bestAddr = session->SessionRemoteAddr();
    auto& addrs = status.activeAddrs;
    // Adds the fallback session's address to activeAddrs only if it is absent, so it is never
    // listed twice.
    if (std::find(addrs.begin(), addrs.end(), status.bestAddr) == addrs.end()) {
      addrs.push_back(status.bestAddr);
    }
  }
  return status;
}

bool Manager::IsRelayOnly(const std::string& peerId) {
  // Any active non-relay session in the direct set means the peer is not relay-only.
  if (auto set = directPeerSessions_.Load(peerId); set && *set) {
    std::shared_lock lock((*set)->mu);
    for (const auto& [id, session] : (*set)->sessions) {
      if (session && session->IsActive() && session->Protocol() != kRelayProtocol) return false;
    }
  }
  auto session = getOrCreateSession(peerId);
  // Otherwise the peer is relay-only only when its primary is an active relay session on the
  // client side.
  return session && session->IsActive() && session->Protocol() == kRelayProtocol &&
         session->IsClient();
}

}  // namespace ostrel::connection
