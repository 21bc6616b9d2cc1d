#include "cmd/node_run.h"

#include <iostream>

#include <fmt/format.h>

#include "cmd/app.h"
#include "logger/setup.h"

namespace ostrel::cmd {

int RunNode(std::shared_ptr<config::Manager> manager, const std::string& configPath) {
  auto logConfig = manager->GetLogConfig();
  if (logConfig) logConfig->loki.nodeId = manager->GetNodeID();
  if (auto status = logger::InitFromLogConfig(logConfig ? &*logConfig : nullptr); !status) {
    std::cerr << fmt::format("Failed to initialize logger: {}\n", status.error());
    return 1;
  }

  logger::Logger log = logger::NewLogger("main");
  log.Infof("Starting ostrel: version={}, config={}", kVersion, configPath);
  if (std::string nodeId = manager->GetNodeID(); !nodeId.empty()) {
    log.Infof("Configuration loaded: config={}, node_id={}", configPath, nodeId);
  } else {
    log.Infof("Configuration loaded: config={}", configPath);
  }

  // The controller (TUN interface, routes, links to peers) is not part of this
  // build yet, so the node cannot start; say so the way any start failure is
  // reported.
  log.Errorf("Failed to start controller: error={}", "the node controller is not available yet");
  (void)logger::Sync();
  return 1;
}

}  // namespace ostrel::cmd
