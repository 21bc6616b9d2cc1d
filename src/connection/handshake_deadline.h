#pragma once

// The one deadline a link handshake runs under. A handshake must not hang on
// a peer that stops talking, yet the session that follows sets its own
// deadlines, so the handshake's is set at its start and cleared on every way
// out; a guard object makes the clearing impossible to forget.
//
// Not thread-safe: one guard per handshake, on the handshake's thread.

#include "base/net/addr.h"
#include "base/net/conn.h"
#include "base/time.h"

namespace ostrel::connection {

struct HandshakeTimeouts {
  Duration stream = std::chrono::seconds(10);
  // KCP links (remote network "udp") retransmit through loss, so they get
  // longer.
  Duration datagram = std::chrono::seconds(30);
};

// The time a handshake with `remote` may take. A connection that reports no
// remote address counts as a stream.
Duration HandshakeTimeout(const net::Addr& remote, const HandshakeTimeouts& timeouts);

class HandshakeDeadline {
 public:
  // Sets one absolute deadline for reads and writes on `conn`, replacing any
  // the caller set. `conn` must outlive the guard or Clear must come first.
  HandshakeDeadline(net::Conn& conn, Duration timeout);
  ~HandshakeDeadline() { Clear(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  // Removes the deadline now (before the connection changes hands); later
  // calls do nothing.
  void Clear();

 private:
  net::Conn* conn_;  // not owned; null once cleared
};

}  // namespace ostrel::connection
