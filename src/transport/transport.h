#pragma once

// The contract every way of carrying a link implements (tcp, ws, wss, kcp).
// The connection manager keeps one object per protocol name and hands each
// the address form it expects: host:port for tcp and kcp, a URL for ws/wss.
// The peer address syntax that picks the protocol is in transport/address.h;
// connections shared by several users go through transport/conn_pool.h.
//
// Thread-safety: every member may be called from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"

namespace ostrel::transport {

class Transport {
 public:
  Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  virtual ~Transport() = default;

  // True if the transport can take part in NAT hole punching.
  virtual bool CanPunch() const = 0;
  virtual Result<std::unique_ptr<net::Conn>> Dial(std::string_view address) = 0;
  virtual Result<std::unique_ptr<net::Listener>> Listen(std::string_view address) = 0;
  virtual Status Punch(const ContextPtr& ctx, const std::vector<std::string>& addresses) = 0;
};

}  // namespace ostrel::transport
