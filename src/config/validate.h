#pragma once

// The checks and load-time completion that every loaded configuration goes
// through before it is served.

#include <vector>

#include "base/error.h"
#include "config/config_manager.h"
#include "config/model.h"

namespace ostrel::config {

// Fills the log section's load defaults, then checks every peer: an empty id
// fails with "peer ID cannot be empty", a malformed range with
// "invalid CIDR format <cidr> for peer <id>: <cause>". Returns the routes of
// every peer in file order.
Result<std::vector<InternalRoute>> ValidateAndConvert(Config& config);

}  // namespace ostrel::config
