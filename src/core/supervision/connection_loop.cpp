// The connection loop: a pass over every configured peer on each tick, and
// a reconnection for each peer-disconnected event.

#include <utility>

#include "core/supervision/loop_wakeups.h"
#include "core/supervision/peer_supervisor.h"
#include "eventbus/event/events.h"

namespace ostrel::core {

// Without a bus, or when subscribing fails, the error is logged and the loop still runs with a
// null subscription, on ticks alone.
void PeerSupervisor::ConnectionLoop() {
  eventbus::SubscriptionPtr events;
  if (bus_) {
    auto subscribed = bus_->Subscribe<event::EvtPeerDisconnected>();
    if (subscribed) {
      events = std::move(*subscribed);
    } else {
      log_.Errorf("Failed to subscribe to EvtPeerDisconnected: error={}", subscribed.error());
    }
  } else {
    log_.Errorf("Failed to subscribe to EvtPeerDisconnected: error={}", "no event bus");
  }

  LoopWakeups wakeups(ctx_, options_.checkInterval, *options_.time, std::move(events));
  // The loop ends when Next returns nullopt on cancellation, or on a tick once isRunning_ reports
  // false; disconnect events are handled without that check.
  while (auto wake = wakeups.Next()) {
    switch (wake->kind) {
      case LoopWakeups::Wake::Kind::kTick:
        if (!isRunning_()) return;
        CheckAndReconnectPeers();
        connMgr_->PingStreams();
        break;
      case LoopWakeups::Wake::Kind::kPeerDisconnected: onPeerDisconnected(wake->peerId); break;
      case LoopWakeups::Wake::Kind::kEventsClosed:
        // Ticks and cancellation still count.
        break;
    }
  }
}

void PeerSupervisor::onPeerDisconnected(const std::string& peerId) {
  auto peer = config_->GetPeerConfig(peerId);
  // Both a missing entry and an empty record skip the reconnect.
  if (!peer || !*peer) {
    log_.Debugf("No config found for disconnected peer, skipping reconnect: peer_id={}", peerId);
    return;
  }
  // The back-off is consulted before spawning, so a burst of events for one peer starts at most
  // one attempt per back-off window.
  if (!ShouldReconnect(peerId)) {
    log_.Debugf("Reconnect skipped due to backoff: peer_id={}", peerId);
    return;
  }
  // The task holds shared_from_this so the supervisor lives until it ends; only a successful
  // connect resets the back-off, so repeated failures keep lengthening the wait up to its cap.
  spawn([me = shared_from_this(), peerId, record = std::move(*peer)] {
    me->log_.Infof("Event-driven reconnect triggered: peer_id={}", peerId);
    if (Status st = me->connMgr_->Connect(peerId, *record); !st) {
      me->log_.Debugf("Event-driven reconnect failed: peer_id={}, error={}", peerId, st.error());
      return;
    }
    me->log_.Infof("Event-driven reconnect successful: peer_id={}", peerId);
    me->ResetReconnectState(peerId);
  });
}

}  // namespace ostrel::core
