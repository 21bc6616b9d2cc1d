#pragma once

// The accepting side of the WebSocket transport: a bound TCP listener whose
// connections are upgraded to WebSocket and handed to Accept.
//
// Nothing is served until the first Accept. It starts a serving thread that
// accepts TCP connections and runs each one's opening handshake on a thread
// of its own, bounded by the handshake time-out. Any path and any origin are
// accepted. A request that is not a valid upgrade is answered with an HTTP
// error, and its error is offered to Accept through a queue of one (dropped
// when one is already waiting there). A connection that fails by itself
// before a whole request arrived is closed without an answer or an error.
//
// Hand-over works like a channel without a buffer: an upgraded connection
// goes to an Accept that is waiting at that moment, or is closed.
//
// Accept returns a handed-over connection or the queued error; it fails with
// kTimeout when the listener's deadline passes and kClosed after Close.
// Close closes the TCP listener and every connection still in its
// handshake, wakes Accept, and waits for the serving threads to end.
// Addr is the bound TCP address (network "tcp").
//
// Thread-safety: one thread accepts at a time; Close, SetDeadline and Addr
// may be called from any thread.

#include <memory>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/tcp.h"
#include "base/time.h"

namespace ostrel::transport::websocket {

class Listener final : public net::Listener {
 public:
  Listener(std::unique_ptr<net::TcpListener> tcp, Duration handshakeTimeout);
  ~Listener() override;

  Result<std::unique_ptr<net::Conn>> Accept() override;
  Status Close() override;
  net::Addr Addr() const override;
  Status SetDeadline(net::Deadline deadline) override;

 private:
  struct State;
  // Shared with the serving threads, which may finish after this object's
  // Close has returned from its wait.
  const std::shared_ptr<State> state_;
};

}  // namespace ostrel::transport::websocket
