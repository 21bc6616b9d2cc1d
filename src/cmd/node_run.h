#pragma once

// The node run: everything that happens after the configuration is loaded,
// until the process exits. Sets up logging, starts the controller, logs the
// system status, prints peer status rounds on standard output, waits for
// SIGINT, SIGTERM or SIGQUIT, stops the controller and flushes the logs.
// Returns the exit status: 0 after a clean shutdown, 1 when logging cannot
// be set up, the controller fails to start or fails to stop.

#include <iosfwd>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "config/manager.h"
#include "core/controller.h"

namespace ostrel::cmd {

// What a run is made of; tests replace parts of it.
struct NodeRunEnv {
  core::ControllerDeps controllerDeps;
  // Where the status loop prints; default: standard output.
  std::ostream* statusOut = nullptr;
  Duration statusPeriod = std::chrono::seconds(30);
  TimeSource* statusTime = &SystemTime();
  // The run ends when this is cancelled (the first termination signal, in
  // RunNode).
  ContextPtr shutdown;
};

int RunNode(std::shared_ptr<config::Manager> manager, const std::string& configPath);

// The run with parts replaced; no signal is handled. Without a shutdown
// token the run never ends by itself.
int RunNodeWith(std::shared_ptr<config::Manager> manager, const std::string& configPath,
                NodeRunEnv env);

}  // namespace ostrel::cmd
