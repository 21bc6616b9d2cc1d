#pragma once

// Session: one multiplexed link to one peer. The multiplexer runs over the
// link's connection (the secure channel of a direct link, or the plain
// connection to a relay) and carries any number of streams; the dialling side
// takes the multiplexer's client role. The session also keeps the link's
// round-trip statistics, which steer the choice of stream and of direct link.
//
// Thread-safety: every member may be called from any thread. Three locks
// guard disjoint state (link fields, statistics, accept-loop flag) and no two
// are ever held at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "logger/logger.h"
#include "yamux/config.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace ostrel::connection {

class Session {
  struct Passkey {};

 public:
  using StreamHandler = std::function<Status(std::shared_ptr<yamux::Stream>)>;

  // Starts the multiplexer over `conn` in the client role when `is_client`,
  // else the server role. `ctx` may be null (the session then hangs off the
  // never-cancelled root); the session's own token is a child of it. On
  // failure the caller still owns closing `conn`.
  static Result<std::shared_ptr<Session>> NewSession(ContextPtr ctx,
                                                     std::shared_ptr<net::Conn> conn,
                                                     std::string peer_id, std::string protocol,
                                                     bool is_client);

  // The multiplexer settings a session on `protocol` runs with ("kcp" links
  // get a longer write time-out: their writes can stall behind
  // retransmissions).
  static yamux::Config MultiplexerConfigFor(std::string_view protocol);

  Session(Passkey, ContextPtr ctx, std::shared_ptr<net::Conn> conn,
          std::shared_ptr<yamux::Session> mux, std::string peer_id, std::string protocol,
          bool is_client, std::uint64_t id);
  // Closes the multiplexer if the owner never did.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Not closed, and the multiplexer has not shut down underneath (peer
  // closed the link, keep-alive missed, connection failed).
  bool IsActive() const;
  bool IsClient() const;
  std::uint64_t ID() const;
  // Sets the session number only while it is still 0.
  void SetID(std::uint64_t id);
  std::string Protocol() const;
  const std::string& PeerID() const { return peerID_; }

  // Opens an outgoing stream, bounded by the session's token. "session is
  // closed" on a closed session; the multiplexer's error otherwise.
  Result<std::shared_ptr<yamux::Stream>> OpenStream();

  // Runs the accept loop on the calling thread until the session ends: each
  // accepted stream goes to `handler` (may be empty) on a thread of its own,
  // which closes the stream when the handler returns. Returns false at once
  // when another loop is already running on this session, true when this
  // call ran the loop to its end.
  bool AcceptStreamLoopOnce(StreamHandler handler);

  // Adds one round-trip sample to the plain mean of all samples.
  void UpdateRTT(Duration sample);
  // The same with the time of the sample given (tests).
  void UpdateRTTAt(Duration sample, WallClock::time_point now);
  // The mean round trip, 0 before the first sample.
  Duration GetAvgRTT() const;
  // The mean when it is positive and its last sample is at most `max_age`
  // old at `now`.
  std::optional<Duration> GetRecentRTT(WallClock::time_point now, Duration max_age) const;

  // Ends the session without a GoAway: cancels its token (ending the accept
  // loop), closes the multiplexer (ending every stream) and the connection.
  // Idempotent; always succeeds.
  Status Close();

  // The connection's remote address, or empty when there is none.
  std::string SessionRemoteAddr() const;
  // The session's token: cancelled by Close.
  ContextPtr Context() const { return ctx_; }

 private:
  struct Stats {
    mutable std::shared_mutex mu;
    Duration avgRTT{0};                     // guarded by mu
    std::int64_t rttCount = 0;              // guarded by mu
    WallClock::time_point lastRTTUpdateAt;  // guarded by mu; epoch when no sample
    WallClock::time_point lastActive;       // guarded by mu
  };

  // The multiplexer while the session is active, else null.
  std::shared_ptr<yamux::Session> activeMultiplexer() const;
  // One thread per accepted stream.
  void startStreamHandler(std::shared_ptr<yamux::Stream> stream, const StreamHandler& handler);

  const std::string peerID_;
  const ContextPtr ctx_;  // cancelled by Close

  mutable std::shared_mutex mu_;
  std::shared_ptr<yamux::Session> mux_;  // guarded by mu_; null once closed
  std::shared_ptr<net::Conn> conn_;      // guarded by mu_; null once closed
  std::string protocol_;                 // guarded by mu_
  bool isClient_;                        // guarded by mu_
  std::uint64_t id_;                     // guarded by mu_
  bool active_ = true;                   // guarded by mu_

  std::mutex acceptLoopMu_;
  bool acceptLoopRunning_ = false;  // guarded by acceptLoopMu_

  Stats stats_;
  logger::Logger log_;
};

// "protocol=..., session_id=..., remote_addr=..., avg_rtt=..." for log
// lines; "session=nil" for a null session.
std::string DescribeSession(const Session* session);

}  // namespace ostrel::connection
