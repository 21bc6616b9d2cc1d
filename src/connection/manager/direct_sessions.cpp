// The per-peer set of direct sessions: which one carries the peer's traffic
// (the lowest recent round trip), when a new one takes over (only once its
// round trip is measured), how the set stays small, and the probe that
// measures a new session's first round trip.

#include <algorithm>
#include <utility>

#include <fmt/ranges.h>

#include "base/duration.h"
#include "connection/manager/manager.h"
#include "connection/manager/route_filters.h"
#include "connection/stream_kind.h"

namespace ostrel::connection {

namespace {

constexpr std::string_view kRelayProtocol = "relay";
// A round trip older than this says nothing about the link any more.
constexpr Duration kRecentRTTMaxAge = std::chrono::seconds(30);
constexpr std::size_t kMaxDirectSessions = 3;

bool isRelayed(const Session& session) {
  return session.Protocol() == kRelayProtocol;
}

}  // namespace

std::optional<Duration> Manager::recentDirectSessionRTT(const std::shared_ptr<Session>& session,
                                                        WallClock::time_point now) const {
  if (!session || !session->IsActive() || isRelayed(*session)) return std::nullopt;
  return session->GetRecentRTT(now, kRecentRTTMaxAge);
}

bool Manager::shouldPromoteDirectSession(const std::shared_ptr<Session>& current,
                                         const std::shared_ptr<Session>& candidate,
                                         WallClock::time_point now) const {
  auto candidateRTT = recentDirectSessionRTT(candidate, now);
  if (!candidateRTT) return false;
  if (!current || !current->IsActive() || isRelayed(*current)) return true;
  auto currentRTT = recentDirectSessionRTT(current, now);
  if (!currentRTT) return true;
  return *candidateRTT < *currentRTT;
}

namespace {

// The fastest session of `set` with a recent round trip; with
// `skipUnnumbered`, entries numbered 0 and `excludeId` are passed over. On
// equal round trips the higher number wins. The caller holds no lock.
template <typename RecentRTT>
std::shared_ptr<Session> fastestDirect(DirectSessionSet& set, std::uint64_t excludeId,
                                       bool skipUnnumbered, RecentRTT recentRTT) {
  std::shared_lock lock(set.mu);
  std::shared_ptr<Session> best;
  Duration bestRTT{0};
  // The map is ordered by number, so `<=` lets a later (higher) number win a
  // tie.
  for (const auto& [id, session] : set.sessions) {
    if (skipUnnumbered && (id == 0 || id == excludeId)) continue;
    auto rtt = recentRTT(session);
    if (!rtt) continue;
    if (!best || *rtt <= bestRTT) {
      best = session;
      bestRTT = *rtt;
    }
  }
  return best;
}

}  // namespace

std::shared_ptr<Session> Manager::getActiveDirectSession(const std::string& peerId) {
  auto set = directPeerSessions_.Load(peerId);
  if (!set || !*set) return nullptr;
  auto now = wallNow();
  return fastestDirect(**set, 0, false,
                       [&](const auto& session) { return recentDirectSessionRTT(session, now); });
}

std::shared_ptr<Session> Manager::pickAnotherDirect(const std::string& peerId,
                                                    const std::shared_ptr<Session>& exclude) {
  auto set = directPeerSessions_.Load(peerId);
  if (!set || !*set) return nullptr;
  auto now = wallNow();
  std::uint64_t excludeId = exclude ? exclude->ID() : 0;
  return fastestDirect(**set, excludeId, true,
                       [&](const auto& session) { return recentDirectSessionRTT(session, now); });
}

void Manager::addDirectSession(const std::string& peerId, const std::shared_ptr<Session>& session) {
  if (peerId.empty() || !session || !session->IsActive() || isRelayed(*session)) return;
  std::uint64_t id = ensureSessionID(session);

  std::vector<std::shared_ptr<Session>> evicted;
  for (;;) {
    auto set = directPeerSessions_.Load(peerId).value_or(nullptr);
    if (!set)
      set = directPeerSessions_.LoadOrStore(peerId, std::make_shared<DirectSessionSet>()).first;
    std::unique_lock lock(set->mu);
    // removeDirectSession drops an emptied set from the table under the
    // set's lock; a set that is no longer in the table must not be filled.
    if (auto inTable = directPeerSessions_.Load(peerId); !inTable || *inTable != set) continue;

    set->sessions[id] = session;
    std::erase_if(set->sessions,
                  [](const auto& entry) { return !entry.second || !entry.second->IsActive(); });
    if (set->sessions.size() > kMaxDirectSessions) {
      auto primary = peerSessions_.Load(peerId).value_or(nullptr);
      std::vector<EvictionCandidate> candidates;
      for (const auto& [candidateId, candidate] : set->sessions) {
        if (candidate != primary) candidates.push_back({candidateId, candidate});
      }
      // Unmeasured sessions go first, then the slowest; among equals the
      // older (lower number).
      std::vector<std::pair<Duration, EvictionCandidate>> ranked;
      for (auto& c : candidates)
        ranked.emplace_back(c.session->GetAvgRTT(), std::move(c));
      std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        bool xUnmeasured = x.first == Duration::zero();
        bool yUnmeasured = y.first == Duration::zero();
        if (xUnmeasured != yUnmeasured) return xUnmeasured;
        if (x.first != y.first) return x.first > y.first;
        return x.second.id < y.second.id;
      });
      std::size_t excess = set->sessions.size() - kMaxDirectSessions;
      for (std::size_t i = 0; i < std::min(excess, ranked.size()); ++i) {
        set->sessions.erase(ranked[i].second.id);
        evicted.push_back(ranked[i].second.session);
      }
    }
    break;
  }

  for (const auto& victim : evicted) {
    log_.Infof("Evicting excess direct session: peer={}, protocol={}, session_id={}", peerId,
               victim->Protocol(), victim->ID());
    streamManager_->RemoveStreamsForSession(peerId, victim);
    (void)victim->Close();
  }
}

void Manager::removeDirectSession(const std::string& peerId,
                                  const std::shared_ptr<Session>& session) {
  if (peerId.empty() || !session) return;
  auto set = directPeerSessions_.Load(peerId);
  if (!set || !*set) return;
  std::unique_lock lock((*set)->mu);
  (*set)->sessions.erase(session->ID());
  if ((*set)->sessions.empty()) directPeerSessions_.CompareAndDelete(peerId, *set);
}

void Manager::registerRelaySession(const std::string& peerId,
                                   const std::shared_ptr<Session>& session) {
  if (peerId.empty() || !session || !session->IsActive()) return;
  relayPeerSessions_.Store(peerId, session);
  if (getActiveDirectSession(peerId)) return;
  auto current = peerSessions_.Load(peerId).value_or(nullptr);
  if (!current || !current->IsActive() || isRelayed(*current) ||
      !recentDirectSessionRTT(current, wallNow())) {
    peerSessions_.Store(peerId, session);
  }
}

namespace {

// Makes `session` the peer's current one. A session closed meanwhile (the
// peer was disconnected while a probe was promoting it) is taken back out,
// so that a dead link does not stay current.
void StorePrimary(xmap::Map<std::string, std::shared_ptr<Session>>& primaries,
                  const std::string& peerId, const std::shared_ptr<Session>& session) {
  primaries.Store(peerId, session);
  if (!session->IsActive()) primaries.CompareAndDelete(peerId, session);
}

}  // namespace

void Manager::setActiveSession(const std::string& peerId, const std::shared_ptr<Session>& session) {
  if (!session || !session->IsActive()) return;
  if (isRelayed(*session)) {
    registerRelaySession(peerId, session);
    return;
  }
  addDirectSession(peerId, session);

  auto now = wallNow();
  auto current = peerSessions_.Load(peerId).value_or(nullptr);
  if (!recentDirectSessionRTT(session, now)) {
    if (!current || !current->IsActive()) StorePrimary(peerSessions_, peerId, session);
    startDirectSessionProbe(peerId, session);
    return;
  }

  if (current == session || shouldPromoteDirectSession(current, session, now)) {
    StorePrimary(peerSessions_, peerId, session);
  }
  // Streams are opened now, promoted or not, so that the first packet on
  // this link does not wait for a stream to be opened.
  std::string protocol = session->Protocol();
  if (auto control = streamManager_->GetOrCreateStream(peerId, session, kStreamKindControl);
      !control) {
    log_.Debugf(
        "Failed to precreate direct control stream on session activation: peer={}, protocol={}, "
        "error={}",
        peerId, protocol, control.error().message());
  }
  auto data = streamManager_->GetOrCreateStream(peerId, session, kStreamKindData);
  if (!data) {
    log_.Debugf(
        "Failed to precreate direct data stream on session activation: peer={}, protocol={}, "
        "error={}",
        peerId, protocol, data.error().message());
    return;
  }
  log_.Debugf("Direct data stream ready: peer={}, protocol={}, stream_id={}", peerId, protocol,
              (*data)->StreamID());
  streamManager_->UpdateBestDataStreamAt(peerId, wallNow());
}

void Manager::startDirectSessionProbe(const std::string& peerId,
                                      const std::shared_ptr<Session>& session) {
  if (!streamManager_ || !session || !session->IsActive() || isRelayed(*session)) return;
  startThread([this, peerId, session] {
    std::string protocol = session->Protocol();
    std::uint64_t id = session->ID();
    auto control = streamManager_->GetOrCreateStream(peerId, session, kStreamKindControl);
    if (!control) {
      log_.Debugf(
          "Failed to create direct control stream for probe: peer={}, protocol={}, "
          "session_id={}, error={}",
          peerId, protocol, id, control.error().message());
      return;
    }
    if (auto sent = sendPingToStream(*control); !sent) {
      log_.Debugf("Failed to send direct probe ping: peer={}, protocol={}, session_id={}, error={}",
                  peerId, protocol, id, sent.error().message());
      return;
    }
    auto deadline = Clock::now() + options_.probeTimeout;
    auto sessionCtx = session->Context();
    for (;;) {
      // Ends early when the manager's token fires; the session's token is
      // looked at once per round.
      if (ctx_->WaitFor(options_.probeInterval) || sessionCtx->Done()) return;
      if (recentDirectSessionRTT(session, wallNow())) {
        setActiveSession(peerId, session);
        return;
      }
      if (Clock::now() >= deadline) {
        log_.Debugf("Direct session probe timed out: peer={}, protocol={}, session_id={}", peerId,
                    protocol, id);
        return;
      }
    }
  });
}

void Manager::closeStaleClientDirectSessions(const std::string& peerId,
                                             const std::vector<std::string>& fullAddrs) {
  auto allowed = NormalizeAdvertisedAddrs(fullAddrs);
  if (allowed.empty()) return;
  auto set = directPeerSessions_.Load(peerId);
  if (!set || !*set) return;

  std::vector<std::shared_ptr<Session>> stale;
  {
    std::shared_lock lock((*set)->mu);
    for (const auto& [id, session] : (*set)->sessions) {
      if (!session || !session->IsActive() || !session->IsClient() || isRelayed(*session)) {
        continue;
      }
      auto remote = session->SessionRemoteAddr();
      if (remote.empty()) continue;
      if (std::find(allowed.begin(), allowed.end(), remote) == allowed.end()) {
        stale.push_back(session);
      }
    }
  }
  for (const auto& session : stale) {
    log_.Infof(
        "Closing stale direct client session after peer address refresh: peer_id={}, {}, "
        "allowed_addrs=[{}]",
        peerId, DescribeSession(session.get()), fmt::join(allowed, " "));
    (void)session->Close();
  }
}

}  // namespace ostrel::connection
