#pragma once

// Opening the node's listeners, the way peers reach it: one listener per
// enabled transport, on all IPv4 interfaces at the configured port. The
// controller runs this in a task of its own so that its start does not wait
// for the sockets; a listener that cannot be opened only costs a warning.

#include "base/context.h"
#include "config/model.h"
#include "logger/logger.h"
#include "types/connection_manager.h"

namespace ostrel::core {

// Listens for TCP, then KCP, then WebSocket ("tcp", "kcp", "ws" on
// "0.0.0.0:<port>"), each when enabled. When `connMgr` is the node's own
// connection::Manager, the configured auto_port moves a taken port to one the
// system assigns. Stops before the next listener once `ctx` is cancelled: the
// node is shutting down, and a listener opened now would outlive the stop.
void StartTransportListeners(const config::TransportConfig& transports,
                             types::ConnectionManager& connMgr, const Context& ctx,
                             const logger::Logger& log);

}  // namespace ostrel::core
