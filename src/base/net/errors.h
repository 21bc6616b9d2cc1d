#pragma once

// The errors every connection layer shares, so that a caller can tell a
// time-out, a close and an orderly end apart by kind whatever layer produced
// them (TCP socket, WebSocket, secure channel, stream), and so that their
// texts read the same everywhere.

#include <string_view>

#include "base/error.h"
#include "base/net/addr.h"

namespace ostrel::net {

// "use of closed network connection", kind kClosed: the object was closed
// locally before or during the operation.
Error ClosedError();

// "i/o timeout", kind kTimeout: the operation's deadline passed.
Error TimeoutError();

// "EOF", kind kEndOfStream: the peer ended the byte stream in order.
Error EndOfStreamError();

// Puts the operation and the addresses in front of a socket error:
// "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout". An empty
// `remote` leaves out "->remote" (listeners, unconnected datagram sockets).
Error OpError(std::string_view op, const Addr& local, std::string_view remote, Error cause);

}  // namespace ostrel::net
