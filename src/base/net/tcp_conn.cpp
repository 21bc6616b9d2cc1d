/*
 * Implements TcpConn's reads, writes and options by passing each through its NetFd. Reads and
 * writes go through Run, which waits for readiness under the direction's deadline; options and
 * shutdown go through With or SetIntOption, which fail once the NetFd is closed. Errors from Run
 * are wrapped with the operation name and both addresses.
 */
#include "base/net/tcp_conn.h"

#include <array>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/net/socket_util.h"

namespace ostrel::net {
namespace {

// iovecs per sendmsg; longer lists go out in several calls.
constexpr std::size_t kMaxIov = 64;

}  // namespace

TcpConn::TcpConn(std::unique_ptr<NetFd> fd, const Endpoint& local, const Endpoint& remote)
    : fd_(std::move(fd)), local_("tcp", local), remote_("tcp", remote) {}

Error TcpConn::opError(std::string_view op, Error cause) const {
  return OpError(op, local_, remote_.String(), std::move(cause));
}

Result<std::size_t> TcpConn::Read(std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 without a system call, since a 0 from recv otherwise means the peer
  // has ended the stream.
  if (buf.empty()) return std::size_t{0};
  auto n = fd_->Run(NetFd::Dir::kRead, "read",
                    [&](int fd) { return ::recv(fd, buf.data(), buf.size(), 0); });
  if (!n) return Fail(opError("read", std::move(n.error())));
  // A 0 that reaches here is the peer's orderly shutdown; a 0 caused by Close has already come
  // back as kClosed.
  if (*n == 0) return Fail(EndOfStreamError());
  return n;
}

Result<std::size_t> TcpConn::Write(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> parts[] = {data};
  return WriteV(parts);
}

// Returns the total only once every byte is out, looping over sendmsg calls of up to kMaxIov parts
// each; an empty list, or one with only empty parts, makes no call and returns 0.
Result<std::size_t> TcpConn::WriteV(std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto part : parts)
    total += part.size();
  std::size_t index = 0;   // first part not fully written
  std::size_t offset = 0;  // bytes of parts[index] already written
  auto skipWritten = [&] {
    while (index < parts.size() && offset == parts[index].size()) {
      ++index;
      offset = 0;
    }
  };
  skipWritten();
  while (index < parts.size()) {
    std::array<iovec, kMaxIov> iov{};
    std::size_t count = 0;
    // Empty parts are left out of the iovec list, and each batch starts at offset inside
    // parts[index].
    for (std::size_t i = index, off = offset; i < parts.size() && count < kMaxIov; ++i, off = 0) {
      if (parts[i].size() == off) continue;
      // sendmsg does not write through iov_base; the cast only meets its type.
      iov[count++] = {const_cast<std::uint8_t*>(parts[i].data() + off), parts[i].size() - off};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    auto n = fd_->Run(NetFd::Dir::kWrite, "write",
                      [&](int fd) { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (!n) return Fail(opError("write", std::move(n.error())));
    // Advances over the parts by the count written. With parts of 3, 0 and 5 bytes and 4 bytes
    // written, parts 0 and 1 are passed and offset ends at 1 in part 2, so the next call sends the
    // last 4 bytes.
    for (std::size_t left = *n; left > 0;) {
      std::size_t step = std::min(left, parts[index].size() - offset);
      offset += step;
      left -= step;
      skipWritten();
    }
  }
  return total;
}

Status TcpConn::Close() {
  // Always succeeds; repeated calls do nothing more.
  fd_->Close();
  return Ok();
}

Status TcpConn::SetReadDeadline(Deadline deadline) {
  return fd_->SetDeadline(NetFd::Dir::kRead, deadline);
}

Status TcpConn::SetWriteDeadline(Deadline deadline) {
  return fd_->SetDeadline(NetFd::Dir::kWrite, deadline);
}

Status TcpConn::CloseWrite() {
  // Through With, this fails with kClosed after Close instead of shutting down a descriptor that
  // may already be gone.
  return fd_->With([](int fd) -> Status {
    if (::shutdown(fd, SHUT_WR) != 0) return FailErrno(errno, "shutdown");
    return Ok();
  });
}

Status TcpConn::SetNoDelay(bool on) {
  return fd_->SetIntOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Status TcpConn::SetReadBuffer(int bytes) {
  return fd_->SetIntOption(SOL_SOCKET, SO_RCVBUF, bytes);
}

Status TcpConn::SetWriteBuffer(int bytes) {
  return fd_->SetIntOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

Status TcpConn::Control(const std::function<void(int fd)>& fn) {
  return fd_->Control(fn);
}

}  // namespace ostrel::net
