#pragma once

// A TCP connection as a Conn, from DialTCP or a TcpListener, with the socket
// options the transports tune.
//
// Thread-safety as for every Conn: one reader and one writer at a time;
// Close, CloseWrite, deadlines, options and the address accessors from any
// thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/net/conn.h"
#include "base/net/net_fd.h"

namespace ostrel::net {

class TcpConn final : public Conn {
 public:
  // Takes a connected socket.
  TcpConn(std::unique_ptr<NetFd> fd, const Endpoint& local, const Endpoint& remote);

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // One sendmsg for all parts (continued after a partial write).
  Result<std::size_t> WriteV(std::span<const std::span<const std::uint8_t>> parts) override;
  Status Close() override;

  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

  Status SetReadDeadline(Deadline deadline) override;
  Status SetWriteDeadline(Deadline deadline) override;

  // Ends the sending direction (the peer reads EOF) while reading goes on.
  Status CloseWrite();

  // TCP_NODELAY: send small segments at once instead of coalescing them.
  Status SetNoDelay(bool on);
  // The kernel's socket buffers (SO_RCVBUF / SO_SNDBUF), capped by the
  // system's maximum.
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);

  // Runs `fn` with the socket descriptor for what this class does not wrap.
  // `fn` must not close it or keep it. Fails with kClosed after Close.
  Status Control(const std::function<void(int fd)>& fn);

 private:
  Error opError(std::string_view op, Error cause) const;

  std::unique_ptr<NetFd> fd_;
  const Addr local_;
  const Addr remote_;
};

}  // namespace ostrel::net
