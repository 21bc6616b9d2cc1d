#pragma once

// Socket set-up shared by the TCP and UDP forms: creating non-blocking
// sockets, choosing what a listener binds to, and reading socket names.
// Internal to this library.

#include <string_view>

#include "base/error.h"
#include "base/net/endpoint.h"
#include "base/net/net_fd.h"

namespace ostrel::net {

// A non-blocking, close-on-exec socket.
Result<UniqueFd> NewSocket(int family, int type);

// What the socket is bound to (getsockname).
Result<Endpoint> SocketName(int fd);

// Where a listener for "host:port" binds: an empty host means every address
// (IPv6 and IPv4 on one socket where the system allows), a host name its
// first IPv4 address if it has one, else its first.
struct BindTarget {
  Endpoint endpoint;
  bool anyHost = false;
};
Result<BindTarget> ListenTarget(std::string_view address);

// A socket of `type` bound to `target`, with SO_REUSEADDR when asked (TCP
// listeners, so that a restarted node gets its port back at once).
Result<UniqueFd> BindSocket(const BindTarget& target, int type, bool reuseAddr);

// Sets one int socket option.
Status SetIntOption(int fd, int level, int name, int value);

}  // namespace ostrel::net
