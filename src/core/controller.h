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

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "buffer/wait_pool.h"
#include "config/config_manager.h"
#include "connection/stream_context.h"
#include "types/connection_manager.h"
#include "types/status.h"
#include "types/tun.h"

namespace ostrel::core {

// What the controller builds its parts with; tests replace them.
struct ControllerDeps {
  // The TUN device; default: a tun::NativeTUN.
  std::function<std::unique_ptr<types::TUNManager>()> makeTUN;
  // The connection manager, given the controller's token, the authentication
  // manager, the packet pool and the inbound packet handler; default: one
  // that cannot link yet (NewUnlinkedConnectionManager).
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

  // (private members: the implementer's choice)
};

}  // namespace ostrel::core
