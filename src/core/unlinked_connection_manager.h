#pragma once

// A connection manager for a node that cannot link to peers yet: it has no
// transports, so every peer stays disconnected, sends fail and listening is
// refused. The controller runs with it until the node's own connection
// manager takes its place.

#include <memory>

#include "types/connection_manager.h"

namespace ostrel::core {

std::shared_ptr<types::ConnectionManager> NewUnlinkedConnectionManager();

}  // namespace ostrel::core
