/*
 * Sends and receives datagrams on one bound UDP socket, either one at a time (ReadFrom, WriteTo)
 * or in batches of up to kMaxBatch through recvmmsg and sendmmsg. Every system call goes through
 * the NetFd's Run for its direction. Destination endpoints are converted with ToSockaddr for the
 * socket's own family. Failures become OpErrors that carry the local address and, for writes, the
 * destination.
 */
#include "base/net/udp.h"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/net/socket_util.h"

namespace ostrel::net {

// family_ comes from the bound local endpoint and decides how every destination is encoded.
UdpConn::UdpConn(std::unique_ptr<NetFd> fd, const Endpoint& local)
    : fd_(std::move(fd)), local_("udp", local), family_(local.family()) {}

Result<std::size_t> UdpConn::ReadFrom(std::span<std::uint8_t> buf, Endpoint& from) {
  sockaddr_storage peer{};
  socklen_t peerLen = 0;
  auto n = fd_->Run(NetFd::Dir::kRead, "recvfrom", [&](int fd) {
    // Reset on each attempt, because recvfrom overwrites it with the sender's address length.
    peerLen = sizeof peer;
    return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  });
  if (!n) return Fail(OpError("read", local_, "", std::move(n.error())));
  auto source = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen);
  if (!source) return Fail(OpError("read", local_, "", std::move(source.error())));
  from = std::move(*source);
  // Counts the bytes stored in buf; a datagram longer than buf loses its excess bytes.
  return n;
}

Result<std::size_t> UdpConn::WriteTo(std::span<const std::uint8_t> data, const Endpoint& to) {
  sockaddr_storage ss{};
  // len is the sockaddr length to hand to sendto; a destination that cannot be expressed in
  // family_ fails here, before anything is sent.
  auto len = to.ToSockaddr(family_, ss);
  if (!len) return Fail(OpError("write", local_, to.String(), std::move(len.error())));
  auto n = fd_->Run(NetFd::Dir::kWrite, "sendto", [&](int fd) {
    return ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&ss), *len);
  });
  if (!n) return Fail(OpError("write", local_, to.String(), std::move(n.error())));
  return n;
}

Result<std::size_t> UdpConn::ReadBatch(std::span<Datagram> slots) {
  // Fills at most kMaxBatch slots: with 100 slots only the first 64 are used. An empty span
  // returns 0 without a system call.
  const std::size_t count = std::min(slots.size(), kMaxBatch);
  if (count == 0) return std::size_t{0};
  // On the stack rather than in the object: nothing to share between calls,
  // and no allocation per batch.
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  std::array<sockaddr_in6, kMaxBatch> names;  // large enough for IPv4 and IPv6
  auto got = fd_->Run(NetFd::Dir::kRead, "recvmmsg", [&](int fd) -> ssize_t {
    // The headers are rebuilt on every attempt, because recvmmsg overwrites msg_len, msg_namelen
    // and msg_flags.
    for (std::size_t i = 0; i < count; ++i) {
      iov[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
    }
    // Returns how many datagrams arrived, which can be fewer than count; only that many slots are
    // filled below, and the others are left as they were.
    return ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0, nullptr);
  });
  if (!got) return Fail(OpError("read", local_, "", std::move(got.error())));
  for (std::size_t i = 0; i < *got; ++i) {
    Datagram& slot = slots[i];
    slot.size = msgs[i].msg_len;
    // MSG_TRUNC means the datagram was larger than the slot's buffer, and size then counts only
    // the bytes stored.
    slot.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    auto source = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&names[i]),
                                         msgs[i].msg_hdr.msg_namelen);
    // A sender address that cannot be parsed leaves an empty Endpoint in the slot instead of
    // failing the whole batch.
    slot.from = source ? std::move(*source) : Endpoint();
  }
  return got;
}

// Sends in chunks of kMaxBatch: 150 messages go as 64, 64 and 22. If a later chunk fails, the
// earlier chunks have already been sent. An empty span returns 0 without a system call.
Result<std::size_t> UdpConn::WriteBatch(std::span<const OutgoingDatagram> messages) {
  std::array<mmsghdr, kMaxBatch> msgs;
  std::array<iovec, kMaxBatch> iov;
  std::array<sockaddr_storage, kMaxBatch> names;
  std::size_t done = 0;
  while (done < messages.size()) {
    const std::size_t count = std::min(messages.size() - done, kMaxBatch);
    for (std::size_t i = 0; i < count; ++i) {
      const OutgoingDatagram& m = messages[done + i];
      auto len = m.to.ToSockaddr(family_, names[i]);
      if (!len) return Fail(OpError("write", local_, m.to.String(), std::move(len.error())));
      // sendmmsg does not write through iov_base; the cast only meets its type.
      iov[i] = {const_cast<std::uint8_t*>(m.data.data()), m.data.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = *len;
    }
    // The kernel may send only the first few; the rest go in the next call.
    for (std::size_t sent = 0; sent < count;) {
      auto n = fd_->Run(NetFd::Dir::kWrite, "sendmmsg", [&](int fd) {
        return static_cast<ssize_t>(
            ::sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(count - sent), MSG_NOSIGNAL));
      });
      if (!n) {
        // Names the destination of the first message in the chunk that was not sent.
        return Fail(
            OpError("write", local_, messages[done + sent].to.String(), std::move(n.error())));
      }
      // sent advances by the number the kernel accepted, so the next call starts at the first
      // unsent header.
      sent += *n;
    }
    done += count;
  }
  // Reached only when every message has been sent.
  return messages.size();
}

Status UdpConn::Close() {
  fd_->Close();
  return Ok();
}

Status UdpConn::SetReadDeadline(Deadline deadline) {
  return fd_->SetDeadline(NetFd::Dir::kRead, deadline);
}

Status UdpConn::SetWriteDeadline(Deadline deadline) {
  return fd_->SetDeadline(NetFd::Dir::kWrite, deadline);
}

Status UdpConn::SetReadBuffer(int bytes) {
  return fd_->SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

Status UdpConn::SetWriteBuffer(int bytes) {
  return fd_->SetIntOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

Status UdpConn::Control(const std::function<void(int fd)>& fn) {
  return fd_->Control(fn);
}

Result<std::unique_ptr<UdpConn>> ListenUDP(std::string_view address) {
  // No backlog, because a datagram socket does not listen.
  auto open = OpenBound(address, SOCK_DGRAM, std::nullopt);
  if (!open) return Fail(Wrapf(std::move(open.error()), "listen udp {}", address));
  return std::make_unique<UdpConn>(std::move(open->fd), open->local);
}

}  // namespace ostrel::net
