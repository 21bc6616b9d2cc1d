/*
 * Implements Session. NewSession builds the yamux multiplexer over a connection, gives the session
 * a process-wide number and a cancellation token of its own. While active_ is set, the multiplexer
 * is reachable through activeMultiplexer, which OpenStream, IsActive and each pass of the accept
 * loop consult. Close clears active_ under mu_, then cancels the token and closes the multiplexer
 * and the connection after releasing the lock. Round-trip samples live under the separate
 * statistics lock as a running mean.
 */
#include "connection/session.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/duration.h"
#include "logger/peer_id.h"
#include "logger/setup.h"

namespace ostrel::connection {

using namespace std::chrono_literals;

namespace {

// Every session of the process gets a distinct non-zero number, the relay
// server's included, so that log lines and tables can tell links apart.
std::atomic<std::uint64_t> sessionCounter{0};

Error SessionClosedError() {
  return Error("session is closed", ErrorKind::kClosed);
}

}  // namespace

yamux::Config Session::MultiplexerConfigFor(std::string_view protocol) {
  yamux::Config config;
  config.accept_backlog = 256;
  config.ping_backlog = 32;
  config.enable_keepalive = true;
  config.keepalive_interval = 10s;
  config.measure_rtt_interval = 30s;
  config.connection_write_timeout = protocol == "kcp" ? 120s : 90s;
  config.max_incoming_streams = 1000;
  config.initial_stream_window = 256 * 1024;
  config.max_stream_window = 4 * 1024 * 1024;
  config.read_buffer_size = 4096;
  config.max_message_size = 65536;
  config.write_coalesce_delay = 100us;
  return config;
}

Result<std::shared_ptr<Session>> Session::NewSession(ContextPtr ctx,
                                                     std::shared_ptr<net::Conn> conn,
                                                     std::string peer_id, std::string protocol,
                                                     bool is_client) {
  auto mux = yamux::Session::Create(conn, is_client ? yamux::Role::kClient : yamux::Role::kServer,
                                    MultiplexerConfigFor(protocol));
  if (!mux) {
    logger::NewLogger("session").Errorf(
        "Failed to create session: peer_id={}, protocol={}, role={}, error={}",
        logger::FormatPeerID(peer_id), protocol, is_client ? "client" : "server", mux.error());
    return Fail(Wrap(std::move(mux.error()), "failed to create session"));
  }
  // fetch_add returns the prior value, so adding 1 makes the first session number 1. SetID treats
  // 0 as unset, and this keeps 0 free for that.
  const std::uint64_t id = sessionCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  // WithCancel gives the session its own child token, so Close can cancel it without cancelling
  // the caller's ctx.
  return std::make_shared<Session>(Passkey{}, WithCancel(ctx ? ctx : Background()), std::move(conn),
                                   std::move(*mux), std::move(peer_id), std::move(protocol),
                                   is_client, id);
}

Session::Session(Passkey, ContextPtr ctx, std::shared_ptr<net::Conn> conn,
                 std::shared_ptr<yamux::Session> mux, std::string peer_id, std::string protocol,
                 bool is_client, std::uint64_t id)
    : peerID_(std::move(peer_id)),
      ctx_(std::move(ctx)),
      mux_(std::move(mux)),
      conn_(std::move(conn)),
      protocol_(std::move(protocol)),
      isClient_(is_client),
      id_(id),
      log_(logger::NewLogger("session")) {
  // lastActive starts at creation time. lastRTTUpdateAt stays at the epoch until the first sample.
  const auto now = WallClock::now();
  stats_.lastActive = now;
}

Session::~Session() {
  (void)Close();
}

bool Session::IsActive() const {
  std::shared_ptr<yamux::Session> mux = activeMultiplexer();
  return mux && !mux->IsClosed();
}

bool Session::IsClient() const {
  std::shared_lock lock(mu_);
  return isClient_;
}

std::uint64_t Session::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}

void Session::SetID(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (id_ == 0) id_ = id;
}

std::string Session::Protocol() const {
  std::shared_lock lock(mu_);
  return protocol_;
}

std::shared_ptr<yamux::Session> Session::activeMultiplexer() const {
  std::shared_lock lock(mu_);
  // The shared pointer is copied under the shared lock. The caller can then use the multiplexer
  // after the lock is released, even if Close runs meanwhile and drops mux_.
  return active_ ? mux_ : nullptr;
}

Result<std::shared_ptr<yamux::Stream>> Session::OpenStream() {
  std::shared_ptr<yamux::Session> mux = activeMultiplexer();
  if (!mux) {
    log_.Warnf("Cannot open stream, session is closed: peer_id={}", logger::FormatPeerID(peerID_));
    return Fail(SessionClosedError());
  }
  auto stream = mux->OpenStream(ctx_);
  if (!stream) {
    log_.Warnf("Failed to open stream: peer_id={}, error={}", logger::FormatPeerID(peerID_),
               stream.error());
    return Fail(std::move(stream.error()));
  }
  return std::move(*stream);
}

bool Session::AcceptStreamLoopOnce(StreamHandler handler) {
  {
    std::lock_guard lock(acceptLoopMu_);
    // The flag is claimed under acceptLoopMu_, so a second concurrent caller returns false at once
    // and never starts a parallel accept loop.
    if (acceptLoopRunning_) return false;
    acceptLoopRunning_ = true;
  }
  while (!ctx_->Done()) {
    // The multiplexer is fetched again on every pass, so a Close between passes ends the loop at
    // the null check.
    std::shared_ptr<yamux::Session> mux = activeMultiplexer();
    if (!mux) break;
    auto stream = mux->AcceptStream(ctx_);
    if (stream) {
      startStreamHandler(std::move(*stream), handler);
      continue;
    }
    if (ctx_->Done()) break;
    // A session that died underneath ends the loop quietly: its owner
    // notices through IsActive and reports the link itself.
    if (!IsActive()) break;
    // Time-outs are retried. Any other error on a live, uncancelled session is logged and ends the
    // loop.
    if (stream.error().Is(ErrorKind::kTimeout)) continue;
    log_.Warnf("AcceptStream error: peer_id={}, error={}", logger::FormatPeerID(peerID_),
               stream.error());
    break;
  }
  std::lock_guard lock(acceptLoopMu_);
  // Clearing the flag lets a later call run the loop again. Reaching this point always returns
  // true, even when the loop stopped on an error.
  acceptLoopRunning_ = false;
  return true;
}

void Session::startStreamHandler(std::shared_ptr<yamux::Stream> stream,
                                 const StreamHandler& handler) {
  // The thread owns everything it touches, so it may outlive the session.
  std::thread([stream = std::move(stream), handler, log = log_, peer = peerID_] {
    if (handler) {
      Status status = handler(stream);
      if (!status) {
        log.Warnf("Stream handler error: peer_id={}, stream_id={}, error={}",
                  logger::FormatPeerID(peer), stream->StreamID(), status.error());
      }
    }
    (void)stream->Close();
  }).detach();
}

void Session::UpdateRTT(Duration sample) {
  UpdateRTTAt(sample, WallClock::now());
}

void Session::UpdateRTTAt(Duration sample, WallClock::time_point now) {
  std::unique_lock lock(stats_.mu);
  const std::int64_t n = stats_.rttCount;
  if (n == 0) {
    stats_.avgRTT = sample;
  } else {
    // This is a running mean. With 2 samples averaging 30 ms and a new 60 ms sample, it becomes
    // (60 + 2 * 30) / 3 = 40 ms; the integer division truncates in Duration's tick.
    stats_.avgRTT = Duration((sample.count() + n * stats_.avgRTT.count()) / (n + 1));
  }
  ++stats_.rttCount;
  stats_.lastRTTUpdateAt = now;
  stats_.lastActive = now;
}

Duration Session::GetAvgRTT() const {
  std::shared_lock lock(stats_.mu);
  return stats_.avgRTT;
}

std::optional<Duration> Session::GetRecentRTT(WallClock::time_point now, Duration max_age) const {
  std::shared_lock lock(stats_.mu);
  // Without samples, or with a non-positive mean, there is no answer. Otherwise the mean counts
  // only if the last sample is no older than max_age at now.
  if (stats_.avgRTT <= Duration::zero() || stats_.rttCount == 0) return std::nullopt;
  if (now - stats_.lastRTTUpdateAt > max_age) return std::nullopt;
  return stats_.avgRTT;
}

Status Session::Close() {
  std::shared_ptr<yamux::Session> mux;
  std::shared_ptr<net::Conn> conn;
  {
    std::unique_lock lock(mu_);
    // The first Close flips active_ and takes the multiplexer and the connection. Later calls, the
    // destructor's included, find active_ false and return at once.
    if (!active_) return Ok();
    active_ = false;
    mux = std::move(mux_);
    conn = std::move(conn_);
  }
  // Cancelling the token ends the accept loop's wait and bounds any OpenStream still running.
  // These calls come after mu_ is released, so readers of the link fields are not blocked while
  // the multiplexer and connection close.
  ctx_->Cancel();
  // Closing the multiplexer sends no GoAway: the peer learns of the end from
  // the connection, and every stream fails at once.
  if (mux) (void)mux->Close();
  if (conn) (void)conn->Close();
  log_.Debugf("Session closed: peer_id={}", logger::FormatPeerID(peerID_));
  return Ok();
}

std::string Session::SessionRemoteAddr() const {
  std::shared_ptr<net::Conn> conn;
  {
    std::shared_lock lock(mu_);
    // The pointer is copied under the shared lock, and RemoteAddr is then called without holding
    // mu_.
    conn = conn_;
  }
  // Close nulls conn_, so a closed session reports an empty address.
  if (!conn) return "";
  return conn->RemoteAddr().String();
}

std::string DescribeSession(const Session* session) {
  if (session == nullptr) return "session=nil";
  return fmt::format("protocol={}, session_id={}, remote_addr={}, avg_rtt={}", session->Protocol(),
                     session->ID(), session->SessionRemoteAddr(),
                     FormatDuration(session->GetAvgRTT()));
}

}  // namespace ostrel::connection
