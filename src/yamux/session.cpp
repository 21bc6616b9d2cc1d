/*
 * Implements the public Session as a thin forwarder to a shared SessionImpl, and the SessionImpl
 * operations that run on callers' threads: opening and accepting streams, pings, go-away, and
 * stream reads and writes. Each operation holds mu_ only around engine calls and condition waits,
 * and writes frames after releasing it through writeToConn, which holds writeMu_. Any write
 * failure ends the session through fail, which cancels the done context and closes the connection.
 * Stream writes are split into data frames sized by the engine's send reservation, and each frame
 * leaves as one gathered write.
 */
#include "yamux/session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/net/errors.h"
#include "logger/setup.h"
#include "yamux/session_impl.h"
#include "yamux/stream.h"

namespace ostrel::yamux {
namespace {

// Payload pieces one data frame gathers from a WriteV.
constexpr std::size_t kMaxSlices = 15;

// Timeouts get their own message so a log line tells a stalled peer from a broken connection.
Error WriteError(Error cause) {
  if (cause.Is(ErrorKind::kTimeout)) return Wrap(std::move(cause), "connection write timeout");
  return Wrap(std::move(cause), "write to connection");
}

}  // namespace

// ---- Session

Result<std::shared_ptr<Session>> Session::Create(std::shared_ptr<net::Conn> conn, Role role,
                                                 const Config& config) {
  // Both checks run before any thread starts, so a refused call leaves nothing to close.
  if (!conn) return Fail(Error("yamux session needs a connection", ErrorKind::kInvalidArgument));
  if (auto ok = VerifyConfig(config); !ok) return Fail(ok.error());
  auto impl = std::make_shared<SessionImpl>(std::move(conn), role, config);
  impl->Start();
  // A local subclass with a public constructor lets make_shared reach Session's private one.
  struct Enabler : Session {
    explicit Enabler(std::shared_ptr<SessionImpl> i) : Session(std::move(i)) {}
  };
  return std::make_shared<Enabler>(std::move(impl));
}

Session::Session(std::shared_ptr<SessionImpl> impl) : impl_(std::move(impl)) {}

// Dropping the last Session ends the session, even while Streams still hold the SessionImpl.
Session::~Session() {
  (void)impl_->Close();
}

Result<std::shared_ptr<Stream>> Session::OpenStream(const ContextPtr& ctx) {
  return impl_->OpenStream(ctx);
}

Result<std::shared_ptr<Stream>> Session::AcceptStream(const ContextPtr& ctx) {
  return impl_->AcceptStream(ctx);
}

Result<Duration> Session::Ping() {
  return impl_->Ping();
}

Status Session::GoAway() {
  return impl_->GoAway();
}

Status Session::Close() {
  return impl_->Close();
}

bool Session::IsClosed() const {
  return impl_->IsClosed();
}

std::optional<Error> Session::CloseReason() const {
  return impl_->CloseReason();
}

ContextPtr Session::Done() const {
  return impl_->Done();
}

std::size_t Session::NumStreams() const {
  return impl_->NumStreams();
}

std::optional<Duration> Session::LastRTT() const {
  return impl_->LastRTT();
}

net::Addr Session::LocalAddr() const {
  return impl_->LocalAddr();
}

net::Addr Session::RemoteAddr() const {
  return impl_->RemoteAddr();
}

// ---- SessionImpl

SessionImpl::SessionImpl(std::shared_ptr<net::Conn> conn, Role role, const Config& config)
    : conn_(std::move(conn)),
      config_(config),
      log_(logger::NewLogger("yamux")),
      done_(WithCancel(Background())),
      engine_(role, config, Clock::now()) {}

// Both thread bodies use this, so they are joined here before the members are destroyed.
SessionImpl::~SessionImpl() {
  (void)Close();
}

void SessionImpl::Start() {
  // Called once, from Create, after the object is fully built; the threads capture a raw this.
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

// Always returns Ok; repeated calls do nothing more, since fail returns once the engine is closed
// and only joinable threads are joined.
Status SessionImpl::Close() {
  fail(SessionShutdownError(), false);
  joinThreads();
  return Ok();
}

void SessionImpl::joinThreads() {
  std::lock_guard lock(threadsMu_);
  // A thread that ends the session from inside itself skips joining itself, which std::thread
  // would reject; threadsMu_ keeps two closers from joining the same thread.
  for (std::thread* t : {&reader_, &writer_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void SessionImpl::fail(Error reason, bool goAway) {
  {
    std::lock_guard lock(mu_);
    // Only the first reason is kept; later failures find the engine closed and return.
    if (engine_.closed()) return;
    engine_.Shutdown(std::move(reason));
    finalGoAway_ = goAway;
  }
  // Cancelled after mu_ is released: cancel callbacks such as AcceptStream's take mu_ themselves.
  done_->Cancel();
  // With a go-away to send, the writer thread closes the connection after it.
  if (!goAway) (void)conn_->Close();
}

bool SessionImpl::IsClosed() const {
  std::lock_guard lock(mu_);
  return engine_.closed();
}

std::optional<Error> SessionImpl::CloseReason() const {
  std::lock_guard lock(mu_);
  return engine_.closeReason();
}

std::size_t SessionImpl::NumStreams() const {
  std::lock_guard lock(mu_);
  return engine_.NumStreams();
}

std::optional<Duration> SessionImpl::LastRTT() const {
  std::lock_guard lock(mu_);
  return engine_.lastRtt();
}

Status SessionImpl::writeToConn(std::span<const std::span<const std::uint8_t>> parts) {
  Status result;
  {
    std::lock_guard lock(writeMu_);
    (void)conn_->SetWriteDeadline(Clock::now() + config_.connection_write_timeout);
    auto written = conn_->WriteV(parts);
    if (!written) result = Fail(WriteError(written.error()));
  }
  // The failure is logged and the session ended only after writeMu_ is released.
  if (!result) {
    log_.Debugf("Session write failed: remote={}, error={}", conn_->RemoteAddr().String(),
                result.error());
    fail(result.error(), false);
  }
  return result;
}

Status SessionImpl::writeHeader(const Header& header) {
  const HeaderBytes bytes = EncodeHeader(header);
  const std::span<const std::uint8_t> parts[] = {bytes};
  return writeToConn(parts);
}

Result<std::shared_ptr<Stream>> SessionImpl::OpenStream(const ContextPtr& ctx) {
  if (ctx && ctx->Done()) return Fail(*ctx->Err());
  Header syn;
  Result<StreamPtr> opened;
  {
    std::lock_guard lock(mu_);
    // The engine picks the stream id and fills in the SYN header under mu_.
    opened = engine_.OpenStream(Clock::now(), syn);
  }
  if (!opened) return Fail(opened.error());
  // Written before the stream is handed out, so no data can overtake it.
  if (auto sent = writeHeader(syn); !sent) return Fail(sent.error());
  return std::make_shared<Stream>(std::make_shared<StreamImpl>(shared_from_this(), *opened));
}

Result<std::shared_ptr<Stream>> SessionImpl::AcceptStream(const ContextPtr& ctx) {
  const ContextPtr context = ctx ? ctx : Background();
  // The callback takes mu_ before notifying, so a cancel cannot slip between the loop's Done check
  // and its wait and be missed.
  const CancelRegistration wake = context->OnCancel([this] {
    std::lock_guard lock(mu_);
    engine_.acceptCv.notify_all();
  });
  StreamPtr accepted;
  Header ack;
  {
    std::unique_lock lock(mu_);
    while (true) {
      // Checked again after every wake, so spurious wake-ups only loop; a closed session wins over
      // a cancelled context.
      if (engine_.closed()) return Fail(SessionShutdownError());
      if (context->Done()) return Fail(*context->Err());
      accepted = engine_.PopAccepted(ack);
      if (accepted) break;
      engine_.acceptCv.wait(lock);
    }
  }
  // If the ACK cannot be written, the popped stream is not handed out.
  if (auto sent = writeHeader(ack); !sent) return Fail(sent.error());
  return std::make_shared<Stream>(std::make_shared<StreamImpl>(shared_from_this(), accepted));
}

Result<Duration> SessionImpl::Ping() {
  std::unique_lock lock(mu_);
  if (engine_.closed()) return Fail(SessionShutdownError());
  const TimePoint start = Clock::now();
  const TimePoint deadline = start + config_.connection_write_timeout;
  // StartPing only registers the ping in the engine; this thread sends nothing itself. The wait is
  // bounded by the connection write timeout.
  const std::uint32_t id = engine_.StartPing(Engine::PingPurpose::kUser, start);
  while (true) {
    if (auto rtt = engine_.TakePingAnswer(id)) return *rtt;
    if (engine_.closed()) return Fail(SessionShutdownError());
    if (Clock::now() >= deadline) {
      // The id is dropped from the engine before the timeout is reported.
      engine_.ForgetPing(id);
      return Fail(Error("ping timeout", ErrorKind::kTimeout));
    }
    engine_.pingCv.wait_until(lock, deadline);
  }
}

Status SessionImpl::GoAway() {
  Header goAway;
  {
    std::lock_guard lock(mu_);
    if (engine_.closed()) return Fail(SessionShutdownError());
    goAway = engine_.GoAway(GoAwayCode::kNormal);
  }
  // Written before returning: whatever the caller sends next arrives after it.
  return writeHeader(goAway);
}

Result<std::size_t> SessionImpl::StreamRead(StreamState& stream, std::span<std::uint8_t> buf) {
  // An empty buffer returns 0 at once instead of waiting for data.
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  while (true) {
    auto n = engine_.Read(stream, buf, Clock::now());
    // A result of 0 means nothing is buffered yet; errors and positive counts return. After each
    // wake the deadline is read again, so a deadline changed through SetStreamDeadline applies at
    // once.
    if (!n || *n > 0) return n;
    if (stream.readDeadline) {
      if (Clock::now() >= *stream.readDeadline) return Fail(net::TimeoutError());
      stream.cv.wait_until(lock, *stream.readDeadline);
    } else {
      stream.cv.wait(lock);
    }
  }
}

Result<std::size_t> SessionImpl::StreamWriteV(
    StreamState& stream, std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts)
    total += part.size();
  std::size_t partIndex = 0;  // where the next frame's payload starts
  std::size_t partOffset = 0;
  std::size_t written = 0;
  std::optional<Error> failure;

  std::unique_lock lock(mu_);
  // Only one writer per stream at a time, so frames of two WriteV calls never interleave.
  while (stream.writerBusy) {
    // A reservation of nothing only checks that the stream still takes writes.
    if (auto open = engine_.ReserveSend(stream, 0); !open) return Fail(open.error());
    if (stream.writeDeadline) {
      if (Clock::now() >= *stream.writeDeadline) return Fail(net::TimeoutError());
      stream.cv.wait_until(lock, *stream.writeDeadline);
    } else {
      stream.cv.wait(lock);
    }
  }
  stream.writerBusy = true;
  engine_.BeginWrite(stream);
  // With nothing to write, the loop still runs once so that ReserveSend reports a stream that no
  // longer takes writes, then leaves.
  while (written < total || total == 0) {
    // What the next frame could carry from at most kMaxSlices pieces.
    std::size_t reachable = 0;
    for (std::size_t i = partIndex, offset = partOffset;
         i < parts.size() && i - partIndex < kMaxSlices; ++i, offset = 0) {
      reachable += parts[i].size() - offset;
    }
    auto reserved = engine_.ReserveSend(stream, reachable);
    if (!reserved) {
      failure = reserved.error();
      break;
    }
    if (total == 0) break;
    // Nothing reserved means the send window is used up; wait for a wake or the deadline.
    if (*reserved == 0) {
      if (stream.writeDeadline) {
        if (Clock::now() >= *stream.writeDeadline) {
          failure = net::TimeoutError();
          break;
        }
        stream.cv.wait_until(lock, *stream.writeDeadline);
      } else {
        stream.cv.wait(lock);
      }
      continue;
    }
    lock.unlock();

    // The reservation never exceeds reachable, so the gathering loop stays within parts, and empty
    // parts are skipped, so header plus slices fit in kMaxSlices + 1.
    const std::uint32_t length = *reserved;
    const HeaderBytes header = EncodeHeader(MakeHeader(FrameType::kData, 0, stream.id, length));
    std::array<std::span<const std::uint8_t>, kMaxSlices + 1> slices;
    std::size_t count = 0;
    slices[count++] = header;
    // Example: parts of sizes 3 and 5, offset 0, length 6 take all of part 0 and 3 bytes of part
    // 1, leaving partIndex 1 and partOffset 3.
    for (std::size_t left = length; left > 0;) {
      const auto& part = parts[partIndex];
      const std::size_t take = std::min(left, part.size() - partOffset);
      if (take > 0) slices[count++] = part.subspan(partOffset, take);
      left -= take;
      partOffset += take;
      if (partOffset == part.size()) {
        ++partIndex;
        partOffset = 0;
      }
    }
    // Header and payload go out in one write under writeMu_, so no other frame can come between
    // them.
    auto sent = writeToConn(std::span(slices).first(count));
    lock.lock();
    if (!sent) {
      failure = sent.error();
      break;
    }
    written += length;
  }
  // Runs on every exit from the loop, failure included, so the next queued writer is released.
  engine_.EndWrite(stream);
  stream.writerBusy = false;
  stream.cv.notify_all();
  if (failure) return Fail(*failure);
  // On failure the bytes already sent are not reported; on success the full total is.
  return total;
}

Status SessionImpl::StreamClose(StreamState& stream) {
  std::lock_guard lock(mu_);
  engine_.CloseStream(stream, Clock::now());
  return Ok();
}

Status SessionImpl::StreamCloseWrite(StreamState& stream) {
  std::lock_guard lock(mu_);
  engine_.CloseWrite(stream);
  return Ok();
}

Status SessionImpl::StreamReset(StreamState& stream) {
  std::lock_guard lock(mu_);
  engine_.ResetStream(stream);
  return Ok();
}

Status SessionImpl::SetStreamDeadline(StreamState& stream, bool read, net::Deadline deadline) {
  std::lock_guard lock(mu_);
  (read ? stream.readDeadline : stream.writeDeadline) = deadline;
  // Wakes blocked reads and writes so they re-check against the new deadline.
  stream.cv.notify_all();
  return Ok();
}

}  // namespace ostrel::yamux
