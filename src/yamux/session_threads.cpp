// The session's two threads: the reader that takes frames off the
// connection and hands them to the engine, and the writer that sends the
// control frames the engine queues and runs its timers.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "yamux/session_impl.h"

namespace ostrel::yamux {
namespace {

// Control frames the writer sends in one write.
constexpr std::size_t kControlBatch = 64;
// How long the last go-away after a protocol error may take to leave.
constexpr Duration kFinalGoAwayTimeout = std::chrono::seconds(1);

}  // namespace

void SessionImpl::readLoop() {
  std::vector<std::uint8_t> buffer(config_.read_buffer_size);
  std::size_t begin = 0;  // unread bytes are buffer[begin, end)
  std::size_t end = 0;
  // Makes at least `need` unread bytes available in the buffer.
  const auto fill = [&](std::size_t need) -> Status {
    if (buffer.size() - begin < need) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    while (end - begin < need) {
      auto n = conn_->Read(std::span(buffer).subspan(end));
      if (!n) return Fail(n.error());
      end += *n;
    }
    return Ok();
  };
  // Refills an empty buffer with whatever the connection has.
  const auto refill = [&]() -> Status {
    begin = end = 0;
    return fill(1);
  };
  // The next piece.size() payload bytes into `piece`: what the buffer holds
  // first; a small remainder through the buffer (with whatever follows it),
  // a large one straight into place.
  const auto receive = [&](std::span<std::uint8_t> piece) -> Status {
    std::size_t at = 0;
    while (at < piece.size()) {
      if (begin == end && piece.size() - at >= buffer.size() / 2) {
        auto n = conn_->Read(piece.subspan(at));
        if (!n) return Fail(n.error());
        at += *n;
        continue;
      }
      if (begin == end) {
        if (Status filled = refill(); !filled) return filled;
      }
      const std::size_t take = std::min(end - begin, piece.size() - at);
      std::memcpy(piece.data() + at, buffer.data() + begin, take);
      begin += take;
      at += take;
    }
    return Ok();
  };
  const auto skip = [&](std::size_t length) -> Status {
    while (length > 0) {
      if (begin == end) {
        if (Status filled = refill(); !filled) return filled;
      }
      const std::size_t take = std::min(end - begin, length);
      begin += take;
      length -= take;
    }
    return Ok();
  };
  const auto payload = [&](const Inbound& in) -> Status {
    if (in.kind == Inbound::Kind::kDiscard) return skip(in.length);
    for (const std::span<std::uint8_t> piece : in.room) {
      if (Status got = receive(piece); !got) return got;
    }
    return Ok();
  };

  while (true) {
    Status got = fill(kHeaderSize);
    Header header;
    Result<Inbound> in;
    if (got) {
      header = DecodeHeader(std::span(buffer).subspan(begin).first<kHeaderSize>());
      begin += kHeaderSize;
      std::lock_guard lock(mu_);
      if (engine_.closed()) return;
      in = engine_.OnHeader(header, Clock::now());
    }
    if (got && !in) {
      log_.Warnf("Protocol error, closing session: remote={}, error={}, frame={}",
                 conn_->RemoteAddr().String(), in.error(), DescribeHeader(header));
      fail(in.error(), true);
      return;
    }
    if (got && in->kind != Inbound::Kind::kNone) {
      got = payload(*in);
      std::lock_guard lock(mu_);
      engine_.FinishPayload(*in);
    }
    if (!got) {
      if (!IsClosed()) {
        log_.Debugf("Session read failed: remote={}, error={}", conn_->RemoteAddr().String(),
                    got.error());
      }
      fail(got.error(), false);
      return;
    }
  }
}

void SessionImpl::writeLoop() {
  std::array<Header, kControlBatch> batch;
  std::array<std::uint8_t, kControlBatch * kHeaderSize> bytes;
  std::unique_lock lock(mu_);
  while (!engine_.closed()) {
    if (Status ticked = engine_.Tick(Clock::now()); !ticked) {
      lock.unlock();
      log_.Warnf("Keep-alive failed, closing session: remote={}, error={}",
                 conn_->RemoteAddr().String(), ticked.error());
      fail(ticked.error(), false);
      lock.lock();
      break;
    }
    std::size_t n = engine_.TakeControlFrames(batch);
    if (n == 0) {
      if (const auto wake = engine_.NextWake()) {
        engine_.controlCv.wait_until(lock, *wake);
      } else {
        engine_.controlCv.wait(lock);
      }
      continue;
    }
    if (n < batch.size() && config_.write_coalesce_delay > Duration::zero()) {
      // Let frames queued right behind these leave in the same write.
      const TimePoint until = Clock::now() + config_.write_coalesce_delay;
      engine_.controlCv.wait_until(lock, until, [this] { return engine_.closed(); });
      n += engine_.TakeControlFrames(std::span(batch).subspan(n));
    }
    lock.unlock();
    for (std::size_t i = 0; i < n; ++i) {
      EncodeHeader(batch[i], std::span(bytes).subspan(i * kHeaderSize).first<kHeaderSize>());
    }
    const std::span<const std::uint8_t> parts[] = {std::span(bytes).first(n * kHeaderSize)};
    const Status sent = writeToConn(parts);
    lock.lock();
    if (!sent) break;
  }
  const bool goAway = finalGoAway_;
  lock.unlock();
  if (goAway) {
    // Best effort: a stream write holding the connection is not waited for.
    std::unique_lock writeLock(writeMu_, std::try_to_lock);
    if (writeLock.owns_lock()) {
      const HeaderBytes frame = EncodeHeader(MakeHeader(
          FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(GoAwayCode::kProtocolError)));
      (void)conn_->SetWriteDeadline(
          Clock::now() + std::min(config_.connection_write_timeout, kFinalGoAwayTimeout));
      (void)conn_->Write(frame);
    }
  }
  (void)conn_->Close();
}

}  // namespace ostrel::yamux
