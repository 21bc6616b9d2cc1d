/*
 * Dials TCP by trying a host's addresses one after another within a shared deadline. dialSerial
 * resolves the text and gives each address a slice of the time left. dialOne creates the socket,
 * starts a non-blocking connect and waits for it in NetFd::Run under a write deadline, with
 * connectResult reading the outcome. Cancelling the context closes the NetFd, which wakes the
 * wait, and the context's error then takes the place of the kClosed or other failure.
 */
#include <algorithm>
#include <chrono>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "base/net/resolve.h"
#include "base/net/socket_util.h"
#include "base/net/tcp.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;

// Each address of a host gets an equal share of the time left, but at least
// this much, so that one dead address does not starve the next.
constexpr Duration kMinAttemptTime = 2s;

// The connect attempt's result once the socket is writable; EAGAIN while the
// handshake is still under way.
ssize_t connectResult(int fd) {
  // A poll with zero time-out only checks whether the socket is writable; if it is not yet, EAGAIN
  // makes Run wait on the NetFd.
  pollfd p{fd, POLLOUT, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Once the socket is writable, SO_ERROR holds the connect's outcome, which is passed on as
  // errno, such as ECONNREFUSED.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  // Run turns this 0 into kClosed if the NetFd was closed in the meantime, as a cancellation does.
  return 0;
}

Result<std::unique_ptr<TcpConn>> dialOne(const Endpoint& remote, TimePoint deadline,
                                         const Context* ctx) {
  auto fail = [&](Error cause) {
    return Fail(Wrapf(std::move(cause), "dial tcp {}", remote.String()));
  };
  auto socket = NewSocket(remote.family(), SOCK_STREAM);
  if (!socket) return fail(std::move(socket.error()));
  auto adopted = NetFd::Adopt(std::move(*socket));
  if (!adopted) return fail(std::move(adopted.error()));
  std::unique_ptr<NetFd> fd = std::move(*adopted);

  // Declared after `fd` so that it is withdrawn (and a running callback has
  // returned) before `fd` goes away.
  CancelRegistration onCancel;
  // Closing from the callback wakes a blocked Run, which then fails with kClosed.
  if (ctx != nullptr) onCancel = ctx->OnCancel([&fd] { fd->Close(); });
  auto contextError = [&]() -> std::optional<Error> {
    if (ctx != nullptr && ctx->Done()) return ctx->Err().value_or(CancelledError());
    return std::nullopt;
  };

  sockaddr_storage ss{};
  socklen_t len = remote.ToSockaddr(ss);
  auto started = fd->With([&](int raw) -> Status {
    if (::connect(raw, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return Ok();
    int err = errno;
    // A non-blocking connect goes on in the background; an interrupted one
    // too.
    if (err == EINPROGRESS || err == EINTR) return Ok();
    return FailErrno(err, "connect");
  });
  // While the context is done, its error is reported instead, since a socket closed by
  // cancellation only reports kClosed.
  if (!started) return fail(contextError().value_or(std::move(started.error())));

  // The write direction's deadline bounds the wait for the handshake and is cleared afterwards, so
  // the TcpConn starts without a deadline.
  if (auto s = fd->SetDeadline(NetFd::Dir::kWrite, deadline); !s) {
    return fail(contextError().value_or(std::move(s.error())));
  }
  auto connected = fd->Run(NetFd::Dir::kWrite, "connect", connectResult);
  if (!connected) return fail(contextError().value_or(std::move(connected.error())));
  if (auto s = fd->SetDeadline(NetFd::Dir::kWrite, std::nullopt); !s) {
    return fail(contextError().value_or(std::move(s.error())));
  }
  onCancel.Unregister();
  // A cancellation can land after the connect succeeds but before Unregister and close the socket;
  // this second check turns that case into the context's error.
  if (auto err = contextError()) return fail(std::move(*err));

  auto local = fd->With([](int raw) { return SocketName(raw); });
  if (!local) return fail(std::move(local.error()));
  return std::make_unique<TcpConn>(std::move(fd), *local, remote);
}

Result<std::unique_ptr<TcpConn>> dialSerial(std::string_view address, TimePoint deadline,
                                            const Context* ctx) {
  auto fail = [&](Error cause) { return Fail(Wrapf(std::move(cause), "dial tcp {}", address)); };
  if (ctx != nullptr && ctx->Done()) return fail(ctx->Err().value_or(CancelledError()));
  auto hp = SplitHostPort(address);
  if (!hp) return fail(std::move(hp.error()));
  std::vector<Endpoint> targets;
  if (hp->host.empty()) {
    // No host: this machine.
    auto port = ParsePort(hp->port, address);
    if (!port) return fail(std::move(port.error()));
    // An empty host dials IPv4 loopback first, then IPv6 loopback.
    targets = {Endpoint(IpAddress::Loopback4(), *port), Endpoint(IpAddress::Loopback6(), *port)};
  } else {
    auto resolved = ResolveEndpoints(address);
    if (!resolved) return fail(std::move(resolved.error()));
    targets = std::move(*resolved);
  }

  std::optional<Error> first;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    TimePoint now = Clock::now();
    if (now >= deadline) break;
    // The time left is split evenly over the addresses not yet tried, at least kMinAttemptTime
    // each but never past the deadline: with 9s left for 3 addresses the first gets 3s, and with
    // 3s left for 3 it gets 2s.
    Duration share = (deadline - now) / static_cast<Duration::rep>(targets.size() - i);
    TimePoint attemptDeadline = std::min(deadline, now + std::max(share, kMinAttemptTime));
    auto conn = dialOne(targets[i], attemptDeadline, ctx);
    if (conn) return conn;
    // Only the first failure is kept and returned; later ones are dropped.
    if (!first) first = std::move(conn.error());
    if (ctx != nullptr && ctx->Done()) break;
  }
  if (first) return Fail(std::move(*first));
  // Reached only when no attempt ran because the deadline had already passed.
  return fail(TimeoutError());
}

}  // namespace

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, Duration timeout) {
  return dialSerial(address, Clock::now() + timeout, nullptr);
}

Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, TimePoint deadline) {
  return dialSerial(address, deadline, nullptr);
}

Result<std::unique_ptr<TcpConn>> DialTCP(const Endpoint& remote, TimePoint deadline) {
  // Checked up front so that no socket is created once the time is gone; dialSerial makes the same
  // check before each address.
  if (Clock::now() >= deadline) return Fail(Wrapf(TimeoutError(), "dial tcp {}", remote.String()));
  return dialOne(remote, deadline, nullptr);
}

Result<std::unique_ptr<TcpConn>> DialTCP(const Context& ctx, std::string_view address,
                                         Duration timeout) {
  return dialSerial(address, Clock::now() + timeout, &ctx);
}

}  // namespace ostrel::net
