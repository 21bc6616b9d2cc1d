#pragma once

// UDP in its PacketConn form, with batched receive and send (recvmmsg,
// sendmmsg) for the shared socket that carries every datagram protocol of a
// port.
//
// Thread-safety as for every PacketConn: one reader at a time, any number of
// writers; Close, deadlines, options and LocalAddr from any thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/net/conn.h"
#include "base/net/net_fd.h"

namespace ostrel::net {

class UdpConn final : public PacketConn {
 public:
  // Slots one ReadBatch or WriteBatch system call handles; ReadBatch fills at
  // most this many, WriteBatch sends longer lists in several calls.
  static constexpr std::size_t kMaxBatch = 64;

  UdpConn(std::unique_ptr<NetFd> fd, const Endpoint& local);

  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, Endpoint& from) override;
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const Endpoint& to) override;
  Result<std::size_t> ReadBatch(std::span<Datagram> slots) override;
  Result<std::size_t> WriteBatch(std::span<const OutgoingDatagram> messages) override;
  Status Close() override;
  Addr LocalAddr() const override { return local_; }
  const Endpoint& endpoint() const { return *local_.endpoint(); }

  Status SetReadDeadline(Deadline deadline) override;
  Status SetWriteDeadline(Deadline deadline) override;

  // The kernel's socket buffers (SO_RCVBUF / SO_SNDBUF), capped by the
  // system's maximum.
  Status SetReadBuffer(int bytes);
  Status SetWriteBuffer(int bytes);

  // Runs `fn` with the socket descriptor for what this class does not wrap.
  // `fn` must not close it or keep it. Fails with kClosed after Close.
  Status Control(const std::function<void(int fd)>& fn);

 private:
  std::unique_ptr<NetFd> fd_;
  const Addr local_;
  const int family_;  // of the socket; IPv4 endpoints go to AF_INET6 sockets mapped
};

// Binds a UDP socket to "host:port"; an empty host takes every local address,
// port 0 a free port. Errors read "listen udp <address>: bind: ..." and keep
// the errno.
Result<std::unique_ptr<UdpConn>> ListenUDP(std::string_view address);

}  // namespace ostrel::net
