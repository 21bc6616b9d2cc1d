/*
 * Creates non-blocking sockets and binds them for listeners. listenTarget picks the address,
 * bindSocket creates, configures and binds the socket, and OpenBound adds listen, reads back the
 * bound name and hands the descriptor to NetFd. Each failure returns at once, and until the
 * hand-over the UniqueFd closes the socket on the way out.
 */
#include "base/net/socket_util.h"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/net/resolve.h"

namespace ostrel::net {

namespace {

struct BindTarget {
  Endpoint endpoint;
  bool anyHost = false;
};

Result<BindTarget> listenTarget(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port, address);
  if (!port) return Fail(port.error());
  if (hp->host.empty()) {
    std::array<std::uint8_t, 16> any{};
    // The all-zero IPv6 address is the any address; anyHost lets bindSocket fall back to IPv4 and
    // turn on dual stack.
    return BindTarget{Endpoint(IpAddress::V6(any), *port), true};
  }
  // The whole text is resolved again, port included. The first IPv4 answer wins, else the first
  // answer, which exists because ResolveEndpoints fails rather than return an empty list.
  auto endpoints = ResolveEndpoints(address);
  if (!endpoints) return Fail(endpoints.error());
  auto v4 = std::find_if(endpoints->begin(), endpoints->end(),
                         [](const Endpoint& e) { return e.ip().Is4(); });
  return BindTarget{v4 != endpoints->end() ? *v4 : endpoints->front(), false};
}

Result<UniqueFd> bindSocket(const BindTarget& target, int type, bool reuseAddr) {
  Endpoint endpoint = target.endpoint;
  auto fd = NewSocket(endpoint.family(), type);
  // Only the any-host case falls back; a named IPv6 address on a system without IPv6 fails here.
  if (!fd && target.anyHost && fd.error().HasErrno(EAFNOSUPPORT)) {
    // No IPv6 on this system: every IPv4 address instead.
    endpoint = Endpoint(IpAddress(), endpoint.port());
    fd = NewSocket(AF_INET, type);
  }
  if (!fd) return Fail(fd.error());
  if (reuseAddr) {
    if (auto s = SetIntOption(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1); !s) return Fail(s.error());
  }
  // With IPV6_V6ONLY off, one socket on :: also accepts IPv4 peers as mapped addresses; a named
  // host binds one family only.
  if (target.anyHost && endpoint.family() == AF_INET6) {
    if (auto s = SetIntOption(fd->get(), IPPROTO_IPV6, IPV6_V6ONLY, 0); !s) return Fail(s.error());
  }
  sockaddr_storage ss{};
  socklen_t len = endpoint.ToSockaddr(ss);
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    return FailErrno(errno, "bind");
  }
  return std::move(*fd);
}

}  // namespace

Result<UniqueFd> NewSocket(int family, int type) {
  // Non-blocking and close-on-exec are set in the socket call itself, with no separate fcntl;
  // NetFd relies on the non-blocking mode.
  UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return FailErrno(errno, "socket");
  return fd;
}

Result<Endpoint> SocketName(int fd) {
  sockaddr_storage ss{};
  // len goes in as the buffer size and comes back as the length of the address.
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return FailErrno(errno, "getsockname");
  }
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

Result<OpenSocket> OpenBound(std::string_view address, int type, std::optional<int> backlog) {
  auto target = listenTarget(address);
  if (!target) return Fail(std::move(target.error()));
  // Listeners reuse the address so that a restarted node gets its port back
  // while old connections linger in TIME_WAIT.
  auto socket = bindSocket(*target, type, /*reuseAddr=*/backlog.has_value());
  if (!socket) return Fail(std::move(socket.error()));
  // getsockname comes after bind and listen so that a request for port 0 reports the port the
  // system picked.
  if (backlog && ::listen(socket->get(), *backlog) != 0) return FailErrno(errno, "listen");
  auto local = SocketName(socket->get());
  if (!local) return Fail(std::move(local.error()));
  auto fd = NetFd::Adopt(std::move(*socket));
  if (!fd) return Fail(std::move(fd.error()));
  return OpenSocket{std::move(*fd), *local};
}

Status SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return FailErrno(errno, "setsockopt");
  return Ok();
}

}  // namespace ostrel::net
