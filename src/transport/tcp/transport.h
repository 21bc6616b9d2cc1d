#pragma once

// Links over plain TCP. Dialled connections go out with Nagle's algorithm
// off (small frames such as pings must not wait behind coalescing) and 4 MiB
// socket buffers, so that one link can fill a fast path with a long round
// trip. Accepted connections are tuned by whoever accepts them.
//
// Addresses are "host:port" ("203.0.113.7:4001", "[2001:db8::1]:4001").
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "logger/logger.h"
#include "transport/transport.h"

namespace ostrel::transport::tcp {

inline constexpr Duration kDefaultDialTimeout = std::chrono::seconds(5);
// SO_RCVBUF and SO_SNDBUF asked for on dialled connections; the kernel caps
// them at net.core.rmem_max / wmem_max.
inline constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

class Transport final : public transport::Transport {
 public:
  explicit Transport(Duration dialTimeout = kDefaultDialTimeout);

  bool CanPunch() const override { return false; }
  // Fails with "failed to dial TCP: ..." (kind kTimeout when the connect time
  // ran out) or "failed to set TCP_NODELAY: ...". Buffer sizes the kernel
  // refuses only log a warning.
  Result<std::unique_ptr<net::Conn>> Dial(std::string_view address) override;
  // The listener hands out net::TcpConn connections and honours SetDeadline.
  // The transport remembers it for Close, without keeping it alive: once the
  // caller destroys it, Close has nothing to do.
  Result<std::unique_ptr<net::Listener>> Listen(std::string_view address) override;
  Status Punch(const ContextPtr& ctx, const std::vector<std::string>& addresses) override;

  // Closes the listener of the last Listen, if it still exists.
  Status Close();

 private:
  const Duration dialTimeout_;
  logger::Logger log_;

  std::mutex mu_;
  std::weak_ptr<net::Listener> listener_;  // guarded by mu_
};

}  // namespace ostrel::transport::tcp
