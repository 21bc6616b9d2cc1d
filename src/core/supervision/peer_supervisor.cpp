/*
 * Builds the peer supervisor and drives the connections it starts. The constructor gives a null
 * context the background context and an empty running test one that always answers true.
 * ConnectPeers and CheckAndReconnectPeers walk the configured peers and skip this node, and
 * ConnectInBackground handles a single peer. Each connection or hole-punch attempt runs through
 * spawn on its own tracked task. Every task holds a shared pointer to the supervisor, so the
 * supervisor must be owned by a shared_ptr, as Create ensures. Failures only reach the log, and
 * WaitForTasks or the destructor joins whatever tasks are still running.
 */
#include "core/supervision/peer_supervisor.h"

#include <algorithm>
#include <utility>

#include "base/chan.h"
#include "base/wait_group.h"
#include "logger/setup.h"

namespace ostrel::core {

std::shared_ptr<PeerSupervisor> PeerSupervisor::Create(
    ContextPtr ctx, std::shared_ptr<config::ConfigManager> config,
    std::shared_ptr<types::ConnectionManager> connMgr, eventbus::EventBusPtr bus,
    std::function<bool()> isRunning, PeerSupervisorOptions options) {
  return std::make_shared<PeerSupervisor>(Passkey{}, std::move(ctx), std::move(config),
                                          std::move(connMgr), std::move(bus), std::move(isRunning),
                                          options);
}

PeerSupervisor::PeerSupervisor(Passkey, ContextPtr ctx,
                               std::shared_ptr<config::ConfigManager> config,
                               std::shared_ptr<types::ConnectionManager> connMgr,
                               eventbus::EventBusPtr bus, std::function<bool()> isRunning,
                               PeerSupervisorOptions options)
    : ctx_(ctx ? std::move(ctx) : Background()),
      config_(std::move(config)),
      connMgr_(std::move(connMgr)),
      bus_(std::move(bus)),
      isRunning_(isRunning ? std::move(isRunning) : [] { return true; }),
      options_(options),
      log_(logger::NewLogger("controller")),
      tasks_(TaskSet::Create()) {}

PeerSupervisor::~PeerSupervisor() {
  // Joins the tasks that are still tracked, so no spawned attempt is left running once destruction
  // finishes.
  tasks_->JoinAll();
}

void PeerSupervisor::WaitForTasks() {
  tasks_->JoinAll();
}

void PeerSupervisor::spawn(std::function<void()> task) {
  tasks_->Spawn(std::move(task));
}

Status PeerSupervisor::ConnectPeers() {
  const auto peers = config_->GetAllPeerConfigs();
  if (peers.empty()) return Ok();
  log_.Infof("Connecting to peers: count={}", peers.size());

  const std::string self = config_->GetNodeID();
  // A slot is a place in the queue; the attempt that holds it takes it out
  // again when it ends.
  auto slots = std::make_shared<Chan<char>>(std::max(options_.connectSlots, 1));
  auto attempts = std::make_shared<WaitGroup>();
  // The tasks copy this shared pointer, which keeps the supervisor alive until each one ends.
  // shared_from_this needs the object to be owned by a shared_ptr, as Create ensures.
  auto me = shared_from_this();
  for (const auto& [peerId, peer] : peers) {
    if (peerId == self || !peer) continue;
    // Send waits while every slot is taken, and it is given the context. If it fails, no further
    // attempts are launched, but those already started keep running.
    if (!slots->Send(1, *ctx_)) break;
    // Add runs on this thread before the task exists, so the waiting task spawned after the loop
    // counts every attempt.
    attempts->Add();
    spawn([me, slots, attempts, peerId, peer] {
      if (Status st = me->connMgr_->Connect(peerId, *peer); !st) {
        me->log_.Warnf("Failed to connect to peer: peer_id={}, error={}", peerId, st.error());
      } else {
        me->log_.Infof("Connected to peer: peer_id={}", peerId);
      }
      (void)slots->TryRecv();
      attempts->Done();
    });
  }
  // Only this task waits for the attempts, so ConnectPeers itself returns as soon as every attempt
  // has been launched.
  spawn([me, attempts] {
    attempts->Wait();
    me->log_.Info("Peer connection phase completed");
  });
  return Ok();
}

void PeerSupervisor::CheckAndReconnectPeers() {
  const auto peers = config_->GetAllPeerConfigs();
  const std::string self = config_->GetNodeID();
  auto me = shared_from_this();
  for (const auto& [peerId, peer] : peers) {
    if (peerId == self || !peer) continue;
    // A connected peer has its back-off cleared. If it is reachable only through a relay, each
    // pass starts a fresh hole punch for it.
    if (connMgr_->IsConnected(peerId)) {
      ResetReconnectState(peerId);
      if (connMgr_->IsRelayOnly(peerId)) {
        log_.Debugf("Peer {} is relay-only, attempting hole punch", peerId);
        spawn([me, peerId] {
          if (Status st = me->connMgr_->StartHolePunch(peerId); !st) {
            me->log_.Warnf("Hole punch initiation failed: peer_id={}, error={}", peerId,
                           st.error());
          }
        });
      }
      continue;
    }
    // An allowed answer counts as an attempt and lengthens the back-off, so a peer that stays down
    // is retried at widening gaps.
    if (!ShouldReconnect(peerId)) continue;
    // The back-off stays: the next pass clears it once it finds the peer
    // connected.
    spawn([me, peerId, peer] {
      if (Status st = me->connMgr_->Connect(peerId, *peer); !st) {
        me->log_.Debugf("Periodic reconnection failed: peer_id={}, error={}", peerId, st.error());
      } else {
        me->log_.Debugf("Periodic reconnection successful: peer_id={}", peerId);
      }
    });
  }
}

void PeerSupervisor::ConnectInBackground(const std::string& peerId, config::PeerConfigPtr peer) {
  // A null config is dropped silently, and no task is started for it.
  if (!peer) return;
  spawn([me = shared_from_this(), peerId, peer = std::move(peer)] {
    (void)me->connMgr_->Connect(peerId, *peer);
  });
}

}  // namespace ostrel::core
