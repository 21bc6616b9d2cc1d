// The per-peer back-off that the periodic pass, disconnect events and the
// packet path share.

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/supervision/peer_supervisor.h"

namespace ostrel::core {

namespace {

constexpr Duration kFirstWait = std::chrono::seconds(5);
constexpr Duration kLongestWait = std::chrono::seconds(60);
// Doubling stops counting here; the cap is reached long before.
constexpr int kDoublingLimit = 10;

}  // namespace

struct PeerSupervisor::BackoffState {
  BackoffState(TimePoint last, int attempts) : lastAttempt(last), attemptCount(attempts) {}

  std::mutex mu;
  TimePoint lastAttempt;  // guarded by mu
  int attemptCount;       // guarded by mu
};

Duration ReconnectBackoff(int attempts) {
  if (attempts < 1) return Duration::zero();
  const int doublings = std::min(attempts, kDoublingLimit) - 1;
  return std::min(kFirstWait * (std::int64_t{1} << doublings), kLongestWait);
}

bool PeerSupervisor::ShouldReconnect(const std::string& peerId) {
  std::optional<std::shared_ptr<BackoffState>> state = reconnectStates_.Load(peerId);
  if (!state) {
    auto fresh = std::make_shared<BackoffState>(options_.time->Now(), 1);
    auto [actual, loaded] = reconnectStates_.LoadOrStore(peerId, fresh);
    if (!loaded) return true;
    state = std::move(actual);
  }
  // An entry that a reset removes meanwhile still decides this call: the
  // call then counts as made before the reset.
  BackoffState& s = **state;
  std::lock_guard lock(s.mu);
  const TimePoint now = options_.time->Now();
  if (now - s.lastAttempt < ReconnectBackoff(s.attemptCount)) return false;
  s.lastAttempt = now;
  ++s.attemptCount;
  return true;
}

void PeerSupervisor::ResetReconnectState(const std::string& peerId) {
  // The packet path calls this after every send: with no entry it stays a
  // lock-free lookup.
  if (!reconnectStates_.Load(peerId)) return;
  reconnectStates_.Delete(peerId);
}

}  // namespace ostrel::core
