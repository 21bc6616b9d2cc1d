#pragma once

// A multiplexer session over one byte-stream connection: any number of
// flow-controlled streams in both directions, keep-alive pings and the
// round-trip measurement. The framing and window rules live in the I/O-free
// engine; this class adds the threads: one reader that feeds the engine, one
// writer for frames the engine produces (window updates, pings, resets), and
// stream writes that go straight to the connection under the write lock.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "yamux/config.h"
#include "yamux/role.h"

namespace ostrel::yamux {

class Stream;
class SessionImpl;

class Session {
 public:
  // Starts a session over `conn` and its threads. Fails on a config that
  // VerifyConfig refuses.
  static Result<std::shared_ptr<Session>> Create(std::shared_ptr<net::Conn> conn, Role role,
                                                 const Config& config);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (sends its SYN). Fails with kClosed on a closed session,
  // with "remote end is not accepting connections" after the peer's GoAway,
  // or with the context's error.
  Result<std::shared_ptr<Stream>> OpenStream(const ContextPtr& ctx);

  // Waits for the next stream the peer opened. Fails with kClosed when the
  // session ends, or with the context's error.
  Result<std::shared_ptr<Stream>> AcceptStream(const ContextPtr& ctx);

  // Sends a ping and waits for its answer; returns the round trip.
  Result<Duration> Ping();

  // Tells the peer to open no more streams; existing streams go on.
  Status GoAway();

  // Ends the session at once, without a GoAway: every stream fails, the
  // connection is closed, the threads end. Idempotent.
  Status Close();

  // True once the session ended (Close, a connection failure, a missed
  // keep-alive or a protocol error from the peer).
  bool IsClosed() const;
  // The reason the session ended, when it has.
  std::optional<Error> CloseReason() const;
  // Cancelled when the session ends.
  ContextPtr Done() const;

  std::size_t NumStreams() const;
  // The last round trip measured by the session's own pings, if any.
  std::optional<Duration> LastRTT() const;

  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;

 private:
  explicit Session(std::shared_ptr<SessionImpl> impl);
  std::shared_ptr<SessionImpl> impl_;
};

}  // namespace ostrel::yamux
