#include "connection/handshake_deadline.h"

namespace ostrel::connection {

Duration HandshakeTimeout(const net::Addr& remote, const HandshakeTimeouts& timeouts) {
  return remote.Network() == "udp" ? timeouts.datagram : timeouts.stream;
}

HandshakeDeadline::HandshakeDeadline(net::Conn& conn, Duration timeout) : conn_(&conn) {
  // A connection that refuses deadlines still gets its handshake; it is only
  // less protected against a silent peer, as the caller's close remains.
  (void)conn_->SetDeadline(Clock::now() + timeout);
}

void HandshakeDeadline::Clear() {
  if (conn_ == nullptr) return;
  (void)conn_->SetDeadline(std::nullopt);
  conn_ = nullptr;
}

}  // namespace ostrel::connection
