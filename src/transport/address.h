#pragma once

// Peer address syntax: "<protocol>://<host>:<port>", for example
// "tcp://203.0.113.7:4001", "kcp://[2001:db8::1]:4001" or
// "wss://relay.example.org/link". Every component that picks a transport for
// a peer address parses it here, so they all agree on what is valid.
//
// Pure functions; callable from any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::transport {

struct ParsedAddress {
  // "tcp", "ws", "wss" or "kcp", always lower case.
  std::string protocol;
  // "host:port", with an IPv6 host in brackets: the form a transport's Dial
  // takes (ws and wss get their URL from the whole address instead).
  std::string hostPort;
};

// The protocol is matched without regard to case. For ws and wss the path
// (from the first "/" after "://") is dropped and a missing port defaults to
// 80 or 443; tcp and kcp need a port. Errors are of kind kInvalidArgument.
Result<ParsedAddress> ParseAddress(std::string_view address);

}  // namespace ostrel::transport
