/*
 * Builds the shared closed, timeout and end-of-stream errors and prefixes socket errors with the
 * operation and addresses.
 */
#include "base/net/errors.h"

#include <utility>

namespace ostrel::net {

Error ClosedError() {
  return Error("use of closed network connection", ErrorKind::kClosed);
}

Error TimeoutError() {
  return Error("i/o timeout", ErrorKind::kTimeout);
}

Error EndOfStreamError() {
  return Error("EOF", ErrorKind::kEndOfStream);
}

Error OpError(std::string_view op, const Addr& local, std::string_view remote, Error cause) {
  // Listeners and unconnected datagram sockets pass an empty remote and get only "op network
  // local" before the cause.
  if (remote.empty())
    return Wrapf(std::move(cause), "{} {} {}", op, local.Network(), local.String());
  return Wrapf(std::move(cause), "{} {} {}->{}", op, local.Network(), local.String(), remote);
}

}  // namespace ostrel::net
