#pragma once

// The Controller owns every component of a running node (the TUN device, the
// route table, the authentication manager, the connection manager, the event
// bus, the buffer pools and its own tasks). It builds them, starts them in a
// fixed order in which only the first steps can make Start fail, stops them in
// a fixed order, and answers status queries.
//
// Start holds the write lock from its first step to its last; the status
// queries take the read lock. The address filter takes no lock: connection
// attempts call it while Start still runs.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "base/wait_group.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "config/config_manager.h"
#include "connection/stream_context.h"
#include "core/address_filter.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/logger.h"
#include "types/connection_manager.h"
#include "types/provider_service.h"
#include "types/router.h"
#include "types/status.h"
#include "types/tun.h"

namespace ostrel::connection {
class Manager;
}

namespace ostrel::core {

class PacketForwarder;
class PeerSupervisor;

// What the controller builds its parts with; tests replace them.
struct ControllerDeps {
  // The TUN device; default: a tun::NativeTUN.
  std::function<std::unique_ptr<types::TUNManager>()> makeTUN;
  // The connection manager, given the controller's token, the authentication
  // manager, the packet pool and the inbound packet handler; default: the
  // node's own connection::Manager.
  std::function<std::shared_ptr<types::ConnectionManager>(
      const ContextPtr& ctx, std::shared_ptr<auth::AuthManager> auth,
      std::shared_ptr<buffer::WaitPool> packetPool, connection::DataHandler inbound)>
      makeConnectionManager;
  // Drives the supervision back-off and the 60 s pass.
  TimeSource* time = &SystemTime();
  // How long Stop waits for the controller's tasks.
  Duration stopWait = std::chrono::seconds(5);
};

class Controller {
 public:
  // A null token means one that is never cancelled.
  explicit Controller(ContextPtr ctx, ControllerDeps deps = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  ostrel::Status Start(std::shared_ptr<config::ConfigManager> config);
  // Always succeeds.
  ostrel::Status Stop();
  types::SystemStatus Status() const;
  // "Disconnected" with "connection manager not initialized" before Start.
  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) const;
  // Copies of every configured peer.
  std::vector<config::PeerConfig> PeerRoutes() const;
  std::shared_ptr<types::ConnectionManager> ConnMgr() const;
  bool IsRunning() const;

  // The address filter handed to the connection manager: false (with a
  // warning) when `address` ("tcp://10.8.0.5:51000", "10.8.0.5:51000") is an
  // IP address inside a range routed into the TUN interface.
  bool AllowAddress(std::string_view address) const;

 private:
  // How the connection manager's inbound handler reaches the packet loop,
  // which is made after the connection manager.
  struct InboundGate;
  // How the connection manager's address filter reaches AllowAddress; the
  // destructor cuts it, so a manager that outlives the controller never
  // calls into a destroyed one.
  struct FilterLink;

  // Start steps, in the order Start runs them.
  ostrel::Status Initialize();
  ostrel::Status LoadConfiguration();
  ostrel::Status StartTUN();
  ostrel::Status SetupRoutes();
  ostrel::Status VerifyAndFixTUNAddress();
  ostrel::Status StartListeners();
  // Stop step: removes the installed system routes, the last installed first.
  void CleanupRoutes();

  // Logs the configuration with the private key masked.
  void LogConfiguration(const config::ConfigManager& config) const;
  // Publishes the directed broadcast address of `prefix` to the packet loop.
  void PublishBroadcastAddress(const net::Prefix& prefix);
  // Starts one of the controller's waited-for tasks.
  void StartTask(std::function<void()> body);
  // Starts a task that Stop does not wait for; the destructor joins it.
  void StartUnwaitedTask(std::function<void()> body);

  const ContextPtr ctx_;
  const ControllerDeps deps_;
  const logger::Logger log_;
  const std::shared_ptr<eventbus::EventBus> eventBus_;
  std::optional<eventbus::TypedEmitter<event::EvtTUNAddressChanged>> emitTUNAddrChanged_;
  std::optional<eventbus::TypedEmitter<event::EvtUPnPMappingEstablished>> emitUPnPMapEstablished_;
  std::optional<eventbus::TypedEmitter<event::EvtUPnPMappingFailed>> emitUPnPMapFailed_;
  const std::shared_ptr<buffer::WaitPool> packetPool_;
  const std::shared_ptr<buffer::BytePool> bufPool_;
  // Connection attempts consult it without the controller's lock.
  AddressFilter addressFilter_;
  const std::shared_ptr<FilterLink> filterLink_;

  mutable std::shared_mutex mu_;
  // Mirrors `running_` for the packet and supervision tasks, which must not
  // wait for the lock that Start holds while they already run.
  std::atomic<bool> runningFlag_{false};
  bool running_ = false;  // guarded by mu_
  // Set once a Start succeeded; a stopped controller is not started again.
  bool started_ = false;  // guarded by mu_
  // Built by Start and not replaced once it has succeeded; guarded by mu_
  // until then.
  std::unique_ptr<types::TUNManager> tunMgr_;
  std::shared_ptr<types::Router> router_;
  std::shared_ptr<auth::AuthManager> authMgr_;
  std::shared_ptr<types::ConnectionManager> connMgr_;
  // connMgr_ when it is the node's own manager, null for any other.
  std::shared_ptr<connection::Manager> ownConnMgr_;
  // The discovery provider, when one is configured and enabled.
  std::shared_ptr<types::ProviderService> provider_;
  std::shared_ptr<config::ConfigManager> configMgr_;
  std::shared_ptr<PeerSupervisor> supervisor_;
  std::shared_ptr<PacketForwarder> forwarder_;

  // The packet loops and the connection loop, which Stop waits for through
  // `wg_`, and the listener start-up; the destructor joins them all.
  WaitGroup wg_;
  std::vector<std::thread> tasks_;  // guarded by mu_
};

}  // namespace ostrel::core
