#include "core/listener_startup.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "connection/manager/manager.h"

namespace ostrel::core {
namespace {

struct TransportListener {
  bool enabled;
  int port;
  bool autoPort;
  std::string_view protocol;
  std::string_view name;  // as the warning names the transport
};

}  // namespace

void StartTransportListeners(const config::TransportConfig& transports,
                             types::ConnectionManager& connMgr, const Context& ctx,
                             const logger::Logger& log) {
  auto* own = dynamic_cast<connection::Manager*>(&connMgr);
  const TransportListener listeners[] = {
      {transports.tcp.enabled, transports.tcp.port, transports.tcp.autoPort, "tcp", "TCP"},
      {transports.kcp.enabled, transports.kcp.port, transports.kcp.autoPort, "kcp", "KCP"},
      {transports.websocket.enabled, transports.websocket.port, transports.websocket.autoPort, "ws",
       "WebSocket"},
  };
  for (const auto& listener : listeners) {
    if (!listener.enabled) continue;
    // Checked before each enabled listener, so a cancellation stops only the ones not yet started.
    if (ctx.Done()) return;
    const std::string protocol(listener.protocol);
    const std::string address = fmt::format("0.0.0.0:{}", listener.port);
    auto status = own != nullptr ? own->ListenWithOptions(protocol, address, listener.autoPort)
                                 : connMgr.Listen(protocol, address);
    if (!status) log.Warnf("Failed to start {} listener: {}", listener.name, status.error());
  }
}

}  // namespace ostrel::core
