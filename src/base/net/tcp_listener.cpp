/*
 * Accepts TCP connections on a bound listening socket and wraps each one as a TcpConn. Accept
 * hands out the same connection as a generic Conn, and AcceptTCP does the work: it runs accept4
 * through the listener's NetFd in the read direction, then builds the peer and local endpoints and
 * adopts the new descriptor into a NetFd of its own. Every failure after the system call is
 * wrapped in an "accept" OpError naming the listener's address. ListenTCP creates the listener
 * from OpenBound with the caller's backlog.
 */
#include <sys/socket.h>

#include "base/net/socket_util.h"
#include "base/net/tcp.h"

namespace ostrel::net {

TcpListener::TcpListener(std::unique_ptr<NetFd> fd, const Endpoint& local)
    : fd_(std::move(fd)), addr_("tcp", local) {}

Result<std::unique_ptr<Conn>> TcpListener::Accept() {
  auto conn = AcceptTCP();
  if (!conn) return Fail(std::move(conn.error()));
  return std::unique_ptr<Conn>(std::move(*conn));
}

Result<std::unique_ptr<TcpConn>> TcpListener::AcceptTCP() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    auto accepted = fd_->Run(NetFd::Dir::kRead, "accept", [&](int fd) {
      // Reset on every run of the lambda, since accept4 overwrites it with the length of the
      // address it filled in.
      peerLen = sizeof peer;
      return static_cast<ssize_t>(::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen,
                                            SOCK_NONBLOCK | SOCK_CLOEXEC));
    });
    // A connection reset while it waited in the queue is not the listener's
    // failure; take the next one.
    if (!accepted && accepted.error().HasErrno(ECONNABORTED)) continue;
    if (!accepted) return Fail(OpError("accept", addr_, "", std::move(accepted.error())));
    // Takes ownership of the accepted descriptor before the steps below that can fail.
    UniqueFd socket(static_cast<int>(*accepted));
    auto remote = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peerLen);
    if (!remote) return Fail(OpError("accept", addr_, "", std::move(remote.error())));
    // The connection's own local address, read back from the new socket rather than copied from
    // the listener.
    auto local = SocketName(socket.get());
    if (!local) return Fail(OpError("accept", addr_, "", std::move(local.error())));
    auto netFd = NetFd::Adopt(std::move(socket));
    if (!netFd) return Fail(OpError("accept", addr_, "", std::move(netFd.error())));
    return std::make_unique<TcpConn>(std::move(*netFd), *local, *remote);
  }
}

Status TcpListener::Close() {
  fd_->Close();
  return Ok();
}

// Read direction, because accept waits on the listener becoming readable (see AcceptTCP).
Status TcpListener::SetDeadline(Deadline deadline) {
  return fd_->SetDeadline(NetFd::Dir::kRead, deadline);
}

Result<std::unique_ptr<TcpListener>> ListenTCP(std::string_view address, int backlog) {
  auto open = OpenBound(address, SOCK_STREAM, backlog);
  // Errors are prefixed with "listen tcp <address>", keeping the underlying error inside.
  if (!open) return Fail(Wrapf(std::move(open.error()), "listen tcp {}", address));
  return std::make_unique<TcpListener>(std::move(open->fd), open->local);
}

}  // namespace ostrel::net
