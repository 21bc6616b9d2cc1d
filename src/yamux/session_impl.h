#pragma once

// The runtime around the engine: the threads and the locking behind Session
// and Stream.
//
// Locks: mu_ guards the engine (and so every stream's state); it is held
// only for engine calls and condition waits, never across I/O. writeMu_
// serialises writes to the connection so that a frame's header and payload
// leave together; it is taken without mu_ held. The reader thread never
// takes writeMu_: what it must answer (pongs, refusals, window updates) is
// queued in the engine and written by the writer thread, so two sessions
// that both stop reading cannot hold each other's reader hostage.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "logger/logger.h"
#include "yamux/config.h"
#include "yamux/engine.h"
#include "yamux/role.h"

namespace ostrel::yamux {

class Stream;

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<net::Conn> conn, Role role, const Config& config);
  ~SessionImpl();
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  void Start();

  Result<std::shared_ptr<Stream>> OpenStream(const ContextPtr& ctx);
  Result<std::shared_ptr<Stream>> AcceptStream(const ContextPtr& ctx);
  Result<Duration> Ping();
  Status GoAway();
  Status Close();
  bool IsClosed() const;
  std::optional<Error> CloseReason() const;
  ContextPtr Done() const { return done_; }
  std::size_t NumStreams() const;
  std::optional<Duration> LastRTT() const;
  net::Addr LocalAddr() const { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const { return conn_->RemoteAddr(); }

  // What a Stream does, on its state.
  Result<std::size_t> StreamRead(StreamState& stream, std::span<std::uint8_t> buf);
  Result<std::size_t> StreamWriteV(StreamState& stream,
                                   std::span<const std::span<const std::uint8_t>> parts);
  Status StreamClose(StreamState& stream);
  Status StreamCloseWrite(StreamState& stream);
  Status StreamReset(StreamState& stream);
  Status SetStreamDeadline(StreamState& stream, bool read, net::Deadline deadline);

 private:
  void readLoop();
  void writeLoop();
  // Writes one frame (or a batch of control frames) under writeMu_, bounded
  // by the connection write time-out; a failure ends the session.
  Status writeToConn(std::span<const std::span<const std::uint8_t>> parts);
  Status writeHeader(const Header& header);
  // Ends the session with `reason`. With `goAway` the writer thread tries to
  // tell the peer about its protocol error before closing the connection.
  void fail(Error reason, bool goAway);
  void joinThreads();

  const std::shared_ptr<net::Conn> conn_;
  const Config config_;
  const logger::Logger log_;
  const ContextPtr done_;

  mutable std::mutex mu_;
  Engine engine_;             // guarded by mu_
  bool finalGoAway_ = false;  // guarded by mu_

  std::mutex writeMu_;  // held for each write to conn_

  std::mutex threadsMu_;  // guards joining
  std::thread reader_;
  std::thread writer_;
};

class StreamImpl {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> session, StreamPtr state)
      : session_(std::move(session)), state_(std::move(state)) {}

  SessionImpl& session() const { return *session_; }
  StreamState& state() const { return *state_; }

 private:
  const std::shared_ptr<SessionImpl> session_;
  const StreamPtr state_;
};

}  // namespace ostrel::yamux
