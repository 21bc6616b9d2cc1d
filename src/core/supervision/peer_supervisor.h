#pragma once

// Peer supervision: links to every configured peer at start and keeps the
// links up afterwards. Three things start a reconnection: the periodic pass,
// a peer-disconnected event, and a failed send on the packet path; all three
// share one back-off per peer (5 s after the first attempt, doubling to at
// most 60 s).
//
// Time comes from a TimeSource so that tests drive the back-off and the pass
// with a ManualTimeSource. Tasks started here (connection and hole-punch
// attempts) are not waited for by the controller's Stop, but they hold the
// supervisor alive and the destructor joins them, so none outlives it.
// Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/task_set.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "config/config_manager.h"
#include "core/supervision/reconnector.h"
#include "eventbus/eventbus.h"
#include "logger/logger.h"
#include "types/connection_manager.h"
#include "xmap/map.h"

namespace ostrel::core {

struct PeerSupervisorOptions {
  TimeSource* time = &SystemTime();
  // The period of the connection loop's pass.
  Duration checkInterval = std::chrono::seconds(60);
  // Connection attempts that may run at once during ConnectPeers.
  int connectSlots = 10;
};

// The wait after `attempts` allowed attempts before the next is allowed:
// 5 s, 10 s, 20 s, 40 s, then 60 s.
Duration ReconnectBackoff(int attempts);

class PeerSupervisor final : public Reconnector,
                             public std::enable_shared_from_this<PeerSupervisor> {
  struct Passkey {};

 public:
  // `isRunning` tells the connection loop whether the controller still runs.
  static std::shared_ptr<PeerSupervisor> Create(ContextPtr ctx,
                                                std::shared_ptr<config::ConfigManager> config,
                                                std::shared_ptr<types::ConnectionManager> connMgr,
                                                eventbus::EventBusPtr bus,
                                                std::function<bool()> isRunning,
                                                PeerSupervisorOptions options = {});
  ~PeerSupervisor() override;

  bool ShouldReconnect(const std::string& peerId) override;
  void ResetReconnectState(const std::string& peerId) override;
  void ConnectInBackground(const std::string& peerId, config::PeerConfigPtr peer) override;

  // Starts a connection attempt to every configured peer but this node,
  // waiting while all slots are taken; returns without waiting for the
  // attempts. Always succeeds.
  Status ConnectPeers();
  // Runs on the calling thread until the token is cancelled or a pass finds
  // the controller stopped.
  void ConnectionLoop();
  // One periodic pass.
  void CheckAndReconnectPeers();

  // Waits until every task started here has ended (tests, and shutdown).
  void WaitForTasks();

  // Use Create.
  PeerSupervisor(Passkey, ContextPtr ctx, std::shared_ptr<config::ConfigManager> config,
                 std::shared_ptr<types::ConnectionManager> connMgr, eventbus::EventBusPtr bus,
                 std::function<bool()> isRunning, PeerSupervisorOptions options);

 private:
  // One peer's back-off. Its mutex makes each decision one step: a caller
  // that finds the entry decides and updates under it, so two callers can
  // never both be allowed by the same state.
  struct BackoffState;

  void onPeerDisconnected(const std::string& peerId);
  // Runs `task` on a thread of its own, tracked in tasks_.
  void spawn(std::function<void()> task);

  const ContextPtr ctx_;
  const std::shared_ptr<config::ConfigManager> config_;
  const std::shared_ptr<types::ConnectionManager> connMgr_;
  const eventbus::EventBusPtr bus_;
  const std::function<bool()> isRunning_;
  const PeerSupervisorOptions options_;
  const logger::Logger log_;
  // A peer without an entry has no back-off.
  xmap::Map<std::string, std::shared_ptr<BackoffState>> reconnectStates_;
  const std::shared_ptr<TaskSet> tasks_;
};

}  // namespace ostrel::core
