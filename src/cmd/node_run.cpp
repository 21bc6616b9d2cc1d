#include "cmd/node_run.h"

#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "cmd/app.h"
#include "cmd/status_loop.h"
#include "cmd/termination_signals.h"
#include "logger/setup.h"

namespace ostrel::cmd {
namespace {

constexpr int kExitOK = 0;
constexpr int kExitFailure = 1;

class ControllerStatus final : public StatusSource {
 public:
  explicit ControllerStatus(const core::Controller& controller) : controller_(controller) {}

  std::vector<config::PeerConfig> PeerRoutes() const override { return controller_.PeerRoutes(); }
  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) const override {
    return controller_.GetPeerStatus(peerId);
  }
  std::shared_ptr<types::ConnectionManager> ConnMgr() const override {
    return controller_.ConnMgr();
  }

 private:
  const core::Controller& controller_;
};

// `signals` (null in tests) are released once the controller has stopped.
int run(std::shared_ptr<config::Manager> manager, const std::string& configPath, NodeRunEnv env,
        TerminationSignals* signals) {
  const ContextPtr shutdown = env.shutdown;
  auto logConfig = manager->GetLogConfig();
  if (logConfig) logConfig->loki.nodeId = manager->GetNodeID();
  if (auto status = logger::InitFromLogConfig(logConfig ? &*logConfig : nullptr); !status) {
    std::cerr << fmt::format("Failed to initialize logger: {}\n", status.error());
    return kExitFailure;
  }

  logger::Logger log = logger::NewLogger("main");
  log.Infof("Starting ostrel: version={}, config={}", kVersion, configPath);
  if (std::string nodeId = manager->GetNodeID(); !nodeId.empty()) {
    log.Infof("Configuration loaded: config={}, node_id={}", configPath, nodeId);
  } else {
    log.Infof("Configuration loaded: config={}", configPath);
  }

  core::Controller controller(shutdown, std::move(env.controllerDeps));
  if (auto started = controller.Start(manager); !started) {
    log.Errorf("Failed to start controller: error={}", started.error());
    // Nothing is stopped: the kernel takes the interface and its routes
    // away with the process.
    (void)logger::Sync();
    return kExitFailure;
  }
  log.Infof("ostrel started successfully: config={}", configPath);
  log.Infof("{}", SystemStatusLine(controller.Status()));

  // Joined (not detached) so that no thread outlives the controller it asks;
  // it ends as soon as the token is cancelled, or after the ping it is
  // waiting for (at most two seconds).
  ControllerStatus statusSource(controller);
  StatusLoopOptions loopOptions{.out = env.statusOut ? env.statusOut : &std::cout,
                                .period = env.statusPeriod,
                                .time = env.statusTime,
                                .clockText = {}};
  std::jthread statusLoop([&] { RunStatusLoop(*shutdown, statusSource, loopOptions); });

  shutdown->Wait();
  log.Infof("Shutting down...");
  if (auto stopped = controller.Stop(); !stopped) {
    log.Errorf("Error stopping controller: error={}", stopped.error());
    statusLoop.join();
    (void)logger::Sync();
    return kExitFailure;
  }
  statusLoop.join();
  log.Infof("ostrel stopped");
  if (signals) signals->Release();
  (void)logger::Sync();
  return kExitOK;
}

}  // namespace

int RunNode(std::shared_ptr<config::Manager> manager, const std::string& configPath) {
  // First of all: anything below may start a thread (the shared timer
  // thread, the logger's shipping), and every thread must inherit the
  // blocked signals so that only the watcher ever sees them.
  auto signals = TerminationSignals::Install();
  if (!signals) {
    std::cerr << fmt::format("Failed to watch termination signals: {}\n", signals.error());
    return kExitFailure;
  }
  NodeRunEnv env;
  env.shutdown = (*signals)->Token();
  return run(std::move(manager), configPath, std::move(env), signals->get());
}

int RunNodeWith(std::shared_ptr<config::Manager> manager, const std::string& configPath,
                NodeRunEnv env) {
  if (!env.shutdown) env.shutdown = WithCancel(Background());
  return run(std::move(manager), configPath, std::move(env), nullptr);
}

}  // namespace ostrel::cmd
