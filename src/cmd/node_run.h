#pragma once

// The node run: everything that happens after the configuration is loaded,
// until the process exits. Returns the exit status.

#include <memory>
#include <string>

#include "config/manager.h"

namespace ostrel::cmd {

int RunNode(std::shared_ptr<config::Manager> manager, const std::string& configPath);

}  // namespace ostrel::cmd
