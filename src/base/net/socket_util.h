#pragma once

// Socket set-up shared by the TCP and UDP forms: creating non-blocking
// sockets, choosing what a listener binds to, and reading socket names.
// Internal to this library.

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/net/endpoint.h"
#include "base/net/net_fd.h"

namespace ostrel::net {

// A non-blocking, close-on-exec socket.
Result<UniqueFd> NewSocket(int family, int type);

// What the socket is bound to (getsockname).
Result<Endpoint> SocketName(int fd);

// A socket of `type` bound for a listener on "host:port", with SO_REUSEADDR
// and listening when given a backlog (TCP). An empty host means every
// address (IPv6 and IPv4 on one socket where the system allows), a host name
// its first IPv4 address if it has one, else its first. Errors are not yet
// wrapped with the operation.
struct OpenSocket {
  std::unique_ptr<NetFd> fd;
  Endpoint local;  // with the port the system chose for port 0
};
Result<OpenSocket> OpenBound(std::string_view address, int type, std::optional<int> backlog);

// Sets one int socket option.
Status SetIntOption(int fd, int level, int name, int value);

}  // namespace ostrel::net
