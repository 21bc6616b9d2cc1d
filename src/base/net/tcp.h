#pragma once

// TCP in its Conn and Listener forms: dialling with a time-out and
// listening with accept deadlines.
//
// Addresses are "host:port" text ("127.0.0.1:4001", "[::1]:4001",
// "localhost:4001", ":4001") or endpoints. A dial tries every address of a
// host in turn, sharing its time between them; a listen on an empty host
// takes every local address.
//
// Errors read like "dial tcp 127.0.0.1:1: connect: Connection refused" and
// keep the errno (HasErrno(ECONNREFUSED), HasErrno(EADDRINUSE)); a dial whose
// time ran out is of kind kTimeout.
//
// All functions are thread-safe. A TcpListener follows the Listener contract.

#include <memory>
#include <string_view>

#include <sys/socket.h>

#include "base/context.h"
#include "base/net/conn.h"
#include "base/net/net_fd.h"
#include "base/net/tcp_conn.h"

namespace ostrel::net {

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, Duration timeout);
Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, TimePoint deadline);
Result<std::unique_ptr<TcpConn>> DialTCP(const Endpoint& remote, TimePoint deadline);
// Also gives up when `ctx` ends, failing with the context's error (kind
// kCancelled or kDeadlineExceeded) wrapped in the dial's text.
Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, std::string_view address,
                                         Duration timeout);

// The kernel caps this at its own maximum.
inline constexpr int kDefaultBacklog = SOMAXCONN;

class TcpListener final : public Listener {
 public:
  TcpListener(std::unique_ptr<NetFd> fd, const Endpoint& local);

  Result<std::unique_ptr<Conn>> Accept() override;
  // Accept with the concrete type, for callers that set socket options.
  Result<std::unique_ptr<TcpConn>> AcceptTCP();
  Status Close() override;
  // The bound address, with the port the system chose for port 0.
  net::Addr Addr() const override { return addr_; }
  const Endpoint& endpoint() const { return *addr_.endpoint(); }
  Status SetDeadline(Deadline deadline) override;

 private:
  std::unique_ptr<NetFd> fd_;
  const net::Addr addr_;
};

// Binds (with SO_REUSEADDR) and listens; port 0 picks a free port.
Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address,
                                               int backlog = kDefaultBacklog);

}  // namespace ostrel::net
