/*
 * Keeps the I/O-free protocol state. Headers the runtime reads enter through OnHeader, which
 * checks them, updates windows and flags, and tells the caller whether to read, skip or ignore the
 * payload; FinishPayload then applies FIN/RST. Local calls (opening, reading, reserving send
 * window, closing, resetting) change the same StreamState objects and queue replies. The writer
 * drains these through TakeControlFrames: session frames first, then one merged frame per stream.
 * Tick and NextWake drive the keep-alive and measurement pings and the stream time-outs held in
 * timers_, and condition variables are signalled on each change a waiter may need.
 */
#include "yamux/engine.h"

#include <algorithm>
#include <limits>

#include "base/net/errors.h"

namespace ostrel::yamux {
namespace {

// Refusals and pongs wait here while the writer is busy; a peer that keeps
// more than this many of them unsent is flooding us.
constexpr std::size_t kMaxControlBacklog = 4096;

Error ProtocolError(std::string detail) {
  return Error("protocol error: " + detail);
}

// Every stream frame the engine queues itself (SYN, ACK, FIN, RST, window update) is a
// window-update frame whose length carries the window delta.
Header StreamFrame(std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return MakeHeader(FrameType::kWindowUpdate, flags, id, length);
}

}  // namespace

Error StreamResetError() {
  return Error("stream reset", ErrorKind::kClosed);
}

Error RemoteGoAwayError() {
  return Error("remote end is not accepting connections");
}

Error SessionShutdownError() {
  return Error("session shutdown", ErrorKind::kClosed);
}

// Clients number their streams 1, 3, 5, ... and servers 2, 4, 6, ..., so the two sides never pick
// the same id.
Engine::Engine(Role role, const Config& config, TimePoint now)
    : role_(role),
      config_(config),
      nextStreamId_(role == Role::kClient ? 1 : 2),
      nextKeepalive_(now + config.keepalive_interval),
      // The first measurement goes out at once, so that the window tuning
      // has a round trip to work with early.
      nextMeasure_(now) {}

StreamPtr Engine::FindStream(std::uint32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// True when the id has the peer's parity: for a client, id 4 is the peer's and id 3 is ours.
bool Engine::peerParity(std::uint32_t id) const {
  const bool odd = (id % 2) == 1;
  return role_ == Role::kClient ? !odd : odd;
}

// New peer streams are refused after our go-away, while accept_backlog streams wait unaccepted, or
// once max_incoming_streams of the peer's streams are open.
bool Engine::refuseIncoming() const {
  return localGoAway_ || acceptQueue_.size() >= config_.accept_backlog ||
         incoming_ >= config_.max_incoming_streams;
}

Result<Inbound> Engine::OnHeader(const Header& header, TimePoint now) {
  if (header.version != kProtocolVersion) {
    return Fail(ProtocolError(fmt::format("unsupported version {}", header.version)));
  }
  // A type byte outside the enum's values matches no case and falls through to the unknown-type
  // failure.
  switch (static_cast<FrameType>(header.type)) {
    case FrameType::kData:
    case FrameType::kWindowUpdate: return onStreamFrame(header, now);
    case FrameType::kPing: return onPing(header, now);
    case FrameType::kGoAway: return onGoAway(header);
  }
  return Fail(ProtocolError(fmt::format("unknown frame type {}", header.type)));
}

Result<Inbound> Engine::onStreamFrame(const Header& header, TimePoint now) {
  const bool isData = header.type == static_cast<std::uint8_t>(FrameType::kData);
  const std::uint32_t id = header.streamId;
  if (id == 0)
    return Fail(
        ProtocolError(fmt::format("stream frame on stream 0 ({})", DescribeHeader(header))));
  // No window we ever grant is larger, so no legitimate frame is either;
  // checked before anything is reserved or skipped.
  if (isData && header.length > config_.max_stream_window) {
    return Fail(ProtocolError(
        fmt::format("data frame of {} bytes on stream {} exceeds the window", header.length, id)));
  }

  Inbound in;
  in.length = isData ? header.length : 0;
  // Only FIN and RST are kept for later; SYN and ACK take effect here, while the header is seen.
  in.flags = header.flags & (kFlagFIN | kFlagRST);
  StreamPtr stream = FindStream(id);
  if (header.Has(kFlagSYN)) {
    if (stream) return Fail(ProtocolError(fmt::format("SYN for open stream {}", id)));
    if (!peerParity(id)) {
      return Fail(ProtocolError(fmt::format("peer opened stream {} with our parity", id)));
    }
    if (refuseIncoming()) {
      // A refused stream still gets its RST. A full control queue means the peer opens streams
      // faster than refusals go out, so the session ends instead.
      if (control_.size() >= kMaxControlBacklog) {
        return Fail(ProtocolError("too many refused streams waiting for their reset"));
      }
      queueControl(StreamFrame(kFlagRST, id, 0));
      // A refused stream never received a window update, so it may carry at most the protocol's
      // initial window; its payload is skipped with no stream attached.
      if (isData && header.length > kInitialStreamWindow) {
        return Fail(ProtocolError(fmt::format("stream {} opened beyond the initial window", id)));
      }
      in.kind = in.length > 0 ? Inbound::Kind::kDiscard : Inbound::Kind::kNone;
      return in;
    }
    // The stream enters the table and is counted in incoming_ before it is accepted, so its data
    // is buffered and flow-controlled meanwhile.
    stream = std::make_shared<StreamState>(id, true, StreamPhase::kSynReceived,
                                           config_.initial_stream_window, now);
    streams_.emplace(id, stream);
    ++incoming_;
    acceptQueue_.push_back(stream);
    acceptCv.notify_all();
  } else if (!stream) {
    // A stream we already forgot (reset or closed on our side): what the peer
    // sent before it learned that is dropped.
    in.kind = in.length > 0 ? Inbound::Kind::kDiscard : Inbound::Kind::kNone;
    return in;
  }

  StreamState& st = *stream;
  // The peer's ACK confirms an outgoing stream and cancels its open time-out; an ACK in any other
  // phase changes nothing.
  if (header.Has(kFlagACK) && st.phase == StreamPhase::kSynSent) {
    st.phase = StreamPhase::kEstablished;
    setTimer(st, std::nullopt);
  }
  if (isData) {
    if (st.remoteFin && header.length > 0) {
      return Fail(ProtocolError(fmt::format("data after FIN on stream {}", id)));
    }
    // Data is charged against the window granted to the peer; for example, with recvWindow 262144,
    // a 65536-byte frame leaves 196608.
    if (header.length > st.recvWindow) {
      return Fail(ProtocolError(fmt::format("stream {} sent {} bytes beyond its window of {}", id,
                                            header.length, st.recvWindow)));
    }
    st.recvWindow -= header.length;
  } else if (header.length > 0) {
    // The sum is done in 64 bits, so a peer cannot wrap the 32-bit send window round to a small
    // value.
    if (std::uint64_t{st.sendWindow} + header.length > std::numeric_limits<std::uint32_t>::max()) {
      return Fail(ProtocolError(fmt::format("window overflow on stream {}", id)));
    }
    st.sendWindow += header.length;
    st.cv.notify_all();
  }

  in.stream = stream;
  // Without payload the flags take effect at once; otherwise they wait for FinishPayload, so a FIN
  // or RST lands after the data it came with.
  if (in.length == 0) {
    applyFlags(st, in.flags);
    in.kind = Inbound::Kind::kNone;
    return in;
  }
  // The peer may not yet know we closed or reset; its bytes still count against the window but are
  // skipped.
  if (st.localClosed || st.reset) {
    in.kind = Inbound::Kind::kDiscard;
    return in;
  }
  in.kind = Inbound::Kind::kPayload;
  // arriving keeps the reserved bytes inside the window invariant while the caller fills room, so
  // grantable does not offer them again.
  in.room = st.recv.Reserve(in.length, st.windowSize);
  st.arriving = in.length;
  return in;
}

// Follows every kPayload or kDiscard inbound. It commits the bytes unless the stream was reset or
// closed meanwhile, then applies the deferred flags and drops the stream reference.
void Engine::FinishPayload(Inbound& in) {
  if (!in.stream) return;
  StreamState& st = *in.stream;
  if (in.kind == Inbound::Kind::kPayload) {
    st.arriving = 0;
    if (!st.reset && !st.localClosed) {
      st.recv.Commit(in.length);
      st.cv.notify_all();
    }
  }
  applyFlags(st, in.flags);
  in.stream.reset();
}

void Engine::applyFlags(StreamState& st, std::uint16_t flags) {
  if (st.removed) return;
  // RST wins over FIN: the stream fails and leaves the table at once.
  if ((flags & kFlagRST) != 0) {
    markReset(st);
    remove(st);
    return;
  }
  if ((flags & kFlagFIN) != 0 && !st.remoteFin) {
    st.remoteFin = true;
    st.cv.notify_all();
    // With both FINs exchanged the stream is done; without ours it stays until TakeControlFrames
    // sends our FIN.
    if (st.finSent) remove(st);
  }
}

Result<Inbound> Engine::onPing(const Header& header, TimePoint now) {
  if (header.streamId != 0) {
    return Fail(ProtocolError(fmt::format("ping on stream {}", header.streamId)));
  }
  // The pong echoes the peer's opaque value in the length field; pendingPongs_ falls again as
  // TakeControlFrames hands each pong out.
  if (header.Has(kFlagSYN)) {
    // Answers beyond the backlog are dropped: a peer that pings faster than
    // it reads gets no more of them.
    if (pendingPongs_ < config_.ping_backlog) {
      ++pendingPongs_;
      queueControl(MakeHeader(FrameType::kPing, kFlagACK, 0, header.length));
    }
  } else if (header.Has(kFlagACK)) {
    // Answers carrying values not in pings_, such as a ping already forgotten or timed out, are
    // ignored.
    const auto it = pings_.find(header.length);
    if (it != pings_.end()) {
      const Duration rtt = now - it->second.sent;
      // Every answered ping of ours updates lastRtt_, which maybeQueueWindowUpdate uses to decide
      // whether to grow a window.
      lastRtt_ = rtt;
      switch (it->second.purpose) {
        case PingPurpose::kUser:
          // A user ping stays in pings_ with its round trip until TakePingAnswer or ForgetPing
          // removes it.
          it->second.rtt = rtt;
          pingCv.notify_all();
          break;
        case PingPurpose::kKeepalive:
          keepalivePing_.reset();
          pings_.erase(it);
          break;
        case PingPurpose::kMeasure:
          measurePing_.reset();
          pings_.erase(it);
          break;
      }
    }
  }
  return Inbound{};
}

Result<Inbound> Engine::onGoAway(const Header& header) {
  if (header.streamId != 0) {
    return Fail(ProtocolError(fmt::format("go-away on stream {}", header.streamId)));
  }
  // The go-away code travels in the length field. Only a normal one keeps the session running;
  // after it, our new streams fail in OpenStream.
  switch (static_cast<GoAwayCode>(header.length)) {
    case GoAwayCode::kNormal: remoteGoAway_ = true; return Inbound{};
    case GoAwayCode::kProtocolError: return Fail(Error("peer reported a protocol error"));
    case GoAwayCode::kInternalError: return Fail(Error("peer reported an internal error"));
  }
  return Fail(ProtocolError(fmt::format("unknown go-away code {}", header.length)));
}

Result<StreamPtr> Engine::OpenStream(TimePoint now, Header& synHeader) {
  if (closed()) return Fail(SessionShutdownError());
  if (remoteGoAway_) return Fail(RemoteGoAwayError());
  // Ids step by 2 and must stay within 32 bits; for example, after opening 4294967293 the counter
  // holds 4294967295, which is above max-2 and fails.
  if (nextStreamId_ == 0 || nextStreamId_ > std::numeric_limits<std::uint32_t>::max() - 2) {
    return Fail(Error("stream numbers exhausted"));
  }
  const std::uint32_t id = nextStreamId_;
  nextStreamId_ += 2;
  auto stream = std::make_shared<StreamState>(id, false, StreamPhase::kSynSent,
                                              config_.initial_stream_window, now);
  // The SYN tells the peer at once about a window above the initial one.
  const std::uint32_t delta = stream->windowSize - stream->recvWindow;
  stream->recvWindow += delta;
  synHeader = StreamFrame(kFlagSYN, id, delta);
  streams_.emplace(id, stream);
  if (config_.stream_open_timeout > Duration::zero()) {
    setTimer(*stream, now + config_.stream_open_timeout);
  }
  return stream;
}

// Streams reset or removed while they waited are skipped. The ACK grants what the window allows
// beyond what the peer already has, net of bytes already received.
StreamPtr Engine::PopAccepted(Header& ackHeader) {
  while (!acceptQueue_.empty()) {
    StreamPtr stream = std::move(acceptQueue_.front());
    acceptQueue_.pop_front();
    if (stream->removed) continue;
    stream->phase = StreamPhase::kEstablished;
    const std::uint32_t delta = grantable(*stream);
    stream->recvWindow += delta;
    ackHeader = StreamFrame(kFlagACK, stream->id, delta);
    return stream;
  }
  return nullptr;
}

Result<std::size_t> Engine::Read(StreamState& st, std::span<std::uint8_t> out, TimePoint now) {
  // Buffered bytes are handed out before the end-of-stream or reset errors. A read that frees
  // enough of the buffer may queue a window update.
  if (st.localClosed) return Fail(net::ClosedError());
  // What arrived before a reset or the session's end is still handed out,
  // and a stream the peer finished ends normally.
  if (st.recv.size() > 0) {
    const std::size_t n = st.recv.Read(out);
    maybeQueueWindowUpdate(st, now);
    return n;
  }
  if (st.remoteFin) return Fail(net::EndOfStreamError());
  if (st.reset) return Fail(StreamResetError());
  return 0;
}

void Engine::maybeQueueWindowUpdate(StreamState& st, TimePoint now) {
  if (st.remoteFin || st.removed) return;
  // An update goes out only once at least half the window can be granted, for example 131072 bytes
  // of a 262144-byte window, so small reads do not each cost a frame.
  if (grantable(st) < st.windowSize / 2) return;
  // Half the window went by within two round trips: the window, not the
  // reader, is what limits the stream, so it grows.
  if (lastRtt_ && now - st.windowEpoch < 2 * *lastRtt_ &&
      st.windowSize < config_.max_stream_window) {
    st.windowSize = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{st.windowSize} * 2, config_.max_stream_window));
  }
  st.windowEpoch = now;
  st.updateWanted = true;
  queueStreamControl(st);
}

std::uint32_t Engine::grantable(const StreamState& st) {
  // Relies on the invariant buffered + arriving + recvWindow <= windowSize, so the result never
  // goes below zero.
  return st.windowSize - static_cast<std::uint32_t>(st.recv.size()) - st.arriving - st.recvWindow;
}

Result<std::uint32_t> Engine::ReserveSend(StreamState& st, std::size_t want) {
  // The local side's own close reports kClosed first; a reset stream or an ended session then
  // reports StreamResetError.
  if (st.localClosed || st.finWanted) return Fail(net::ClosedError());
  if (st.reset) return Fail(StreamResetError());
  if (closed()) return Fail(StreamResetError());
  if (st.sendWindow == 0) return 0;
  // For example, want 100000, sendWindow 262144 and max_message_size 65536 give 65536, leaving
  // 196608 in the window.
  const auto n = static_cast<std::uint32_t>(
      std::min<std::size_t>({want, st.sendWindow, config_.max_message_size}));
  st.sendWindow -= n;
  return n;
}

void Engine::EndWrite(StreamState& st) {
  --st.activeWriters;
  // The last writer to finish queues the FIN that CloseWrite held back, so the FIN cannot overtake
  // data still being written.
  if (st.activeWriters == 0 && st.finWanted && !st.finSent) queueStreamControl(st);
}

void Engine::CloseWrite(StreamState& st) {
  // Repeated calls do nothing, and a stream that was reset or removed has nothing to finish.
  if (st.finWanted || st.reset || st.removed) return;
  st.finWanted = true;
  st.cv.notify_all();
  if (st.activeWriters == 0) queueStreamControl(st);
}

void Engine::CloseStream(StreamState& st, TimePoint now) {
  if (st.localClosed) return;
  st.localClosed = true;
  CloseWrite(st);
  st.cv.notify_all();
  // If the peer never sends its FIN, Tick resets the stream when this timer fires; a stream the
  // peer already finished needs no timer.
  if (!st.removed && !st.remoteFin && config_.stream_close_timeout > Duration::zero()) {
    setTimer(st, now + config_.stream_close_timeout);
  }
}

void Engine::ResetStream(StreamState& st) {
  const bool wasClosed = st.localClosed;
  st.localClosed = true;
  st.cv.notify_all();
  // A stream closed both ways needs no RST. The RST is queued before remove, because
  // queueStreamControl ignores streams no longer in the table.
  if (st.removed || (wasClosed && st.finSent && st.remoteFin)) return;
  st.rstWanted = true;
  queueStreamControl(st);
  remove(st);
}

std::uint32_t Engine::StartPing(PingPurpose purpose, TimePoint now) {
  std::uint32_t id = nextPingId_++;
  // The counter wraps, and values still in pings_ are skipped so two pings never share one.
  while (pings_.contains(id))
    id = nextPingId_++;
  pings_.emplace(id, Ping{purpose, now, std::nullopt});
  queueControl(MakeHeader(FrameType::kPing, kFlagSYN, 0, id));
  return id;
}

std::optional<Duration> Engine::TakePingAnswer(std::uint32_t id) {
  const auto it = pings_.find(id);
  if (it == pings_.end() || !it->second.rtt) return std::nullopt;
  const Duration rtt = *it->second.rtt;
  pings_.erase(it);
  return rtt;
}

Header Engine::GoAway(GoAwayCode code) {
  localGoAway_ = true;
  return MakeHeader(FrameType::kGoAway, 0, 0, static_cast<std::uint32_t>(code));
}

Status Engine::Tick(TimePoint now) {
  if (closed()) return Ok();
  if (config_.enable_keepalive && now >= nextKeepalive_) {
    // An unanswered keep-alive is not doubled; the schedule moves on either way.
    if (!keepalivePing_) keepalivePing_ = StartPing(PingPurpose::kKeepalive, now);
    nextKeepalive_ = now + config_.keepalive_interval;
  }
  if (config_.measure_rtt_interval > Duration::zero() && now >= nextMeasure_) {
    if (!measurePing_) measurePing_ = StartPing(PingPurpose::kMeasure, now);
    nextMeasure_ = now + config_.measure_rtt_interval;
  }
  // Our own pings time out after connection_write_timeout: a missing keep-alive answer ends the
  // session, while a missing measurement answer is just dropped.
  for (const std::optional<std::uint32_t>* own : {&keepalivePing_, &measurePing_}) {
    if (!*own) continue;
    const auto it = pings_.find(**own);
    if (it == pings_.end() || now - it->second.sent < config_.connection_write_timeout) continue;
    if (it->second.purpose == PingPurpose::kKeepalive) {
      return Fail(Error("keepalive timeout", ErrorKind::kTimeout));
    }
    pings_.erase(it);
    measurePing_.reset();
  }
  // timers_ is ordered by time, so the due entries sit at its front.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const std::uint32_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    const StreamPtr stream = FindStream(id);
    if (!stream) continue;
    stream->timer.reset();
    // Either the peer never acknowledged the stream or never finished it
    // after our FIN: give it up.
    markReset(*stream);
    // As in ResetStream, the RST is queued before remove takes the stream out of the table.
    stream->rstWanted = true;
    queueStreamControl(*stream);
    remove(*stream);
  }
  return Ok();
}

// Takes the earliest of the keep-alive and measurement schedules, our outstanding ping deadlines
// and the first stream timer; nullopt means nothing is pending.
std::optional<TimePoint> Engine::NextWake() const {
  std::optional<TimePoint> next;
  const auto consider = [&next](TimePoint at) {
    if (!next || at < *next) next = at;
  };
  if (config_.enable_keepalive) consider(nextKeepalive_);
  if (config_.measure_rtt_interval > Duration::zero()) consider(nextMeasure_);
  for (const std::optional<std::uint32_t>* own : {&keepalivePing_, &measurePing_}) {
    if (!*own) continue;
    const auto it = pings_.find(**own);
    if (it != pings_.end()) consider(it->second.sent + config_.connection_write_timeout);
  }
  if (!timers_.empty()) consider(timers_.begin()->first);
  return next;
}

// Frames in control_ leave first and in order, then one merged frame per queued stream; whatever
// does not fit in out stays queued.
std::size_t Engine::TakeControlFrames(std::span<Header> out) {
  std::size_t n = 0;
  while (n < out.size() && !control_.empty()) {
    const Header& header = control_.front();
    if (header.type == static_cast<std::uint8_t>(FrameType::kPing) && header.Has(kFlagACK)) {
      --pendingPongs_;
    }
    out[n++] = header;
    control_.pop_front();
  }
  while (n < out.size() && !streamControl_.empty()) {
    StreamPtr stream = std::move(streamControl_.front());
    streamControl_.pop_front();
    StreamState& st = *stream;
    st.controlQueued = false;
    // A pending RST replaces any window update or FIN for the stream.
    if (st.rstWanted) {
      st.rstWanted = false;
      st.updateWanted = false;
      out[n++] = StreamFrame(kFlagRST, st.id, 0);
      continue;
    }
    if (st.reset) continue;
    std::uint16_t flags = 0;
    std::uint32_t delta = 0;
    // The delta is computed at send time, so it covers every read since the update was requested.
    if (st.updateWanted && !st.remoteFin) {
      delta = grantable(st);
      st.recvWindow += delta;
    }
    st.updateWanted = false;
    // The FIN waits while a write is running; EndWrite queues the stream again when the last write
    // ends.
    if (st.finWanted && !st.finSent && st.activeWriters == 0) {
      flags |= kFlagFIN;
      st.finSent = true;
    }
    if (delta == 0 && flags == 0) continue;
    out[n++] = StreamFrame(flags, st.id, delta);
    // Our FIN came after the peer's, so the stream is done and leaves the table.
    if (st.finSent && st.remoteFin) remove(st);
  }
  return n;
}

void Engine::queueControl(const Header& header) {
  control_.push_back(header);
  controlCv.notify_all();
}

void Engine::queueStreamControl(StreamState& st) {
  if (st.controlQueued) return;
  // Only streams still in the table have anything left to say.
  StreamPtr stream = FindStream(st.id);
  // Each stream is queued at most once, and the pointer check keeps a removed stream out of the
  // queue.
  if (!stream || stream.get() != &st) return;
  st.controlQueued = true;
  streamControl_.push_back(std::move(stream));
  controlCv.notify_all();
}

void Engine::setTimer(StreamState& st, std::optional<TimePoint> at) {
  // timers_ is keyed by (time, id), so the old entry must go before a new time is stored.
  if (st.timer) timers_.erase({*st.timer, st.id});
  st.timer = at;
  if (at) timers_.emplace(*at, st.id);
}

void Engine::markReset(StreamState& st) {
  st.reset = true;
  st.cv.notify_all();
}

void Engine::remove(StreamState& st) {
  if (st.removed) return;
  setTimer(st, std::nullopt);
  st.removed = true;
  st.cv.notify_all();
  const auto it = streams_.find(st.id);
  // The entry is erased only if the table holds this very object, which keeps incoming_ counting
  // the peer's streams still in the table.
  if (it != streams_.end() && it->second.get() == &st) {
    streams_.erase(it);
    if (st.incoming) --incoming_;
  }
}

void Engine::Shutdown(Error reason) {
  // Only the first reason is kept. Streams are marked reset and removed directly, without any RST
  // frames, and every waiter wakes to see closed().
  if (closed()) return;
  closeReason_ = std::move(reason);
  for (auto& [id, stream] : streams_) {
    stream->reset = true;
    stream->removed = true;
    stream->timer.reset();
    stream->cv.notify_all();
  }
  streams_.clear();
  acceptQueue_.clear();
  streamControl_.clear();
  timers_.clear();
  incoming_ = 0;
  acceptCv.notify_all();
  controlCv.notify_all();
  pingCv.notify_all();
}

}  // namespace ostrel::yamux
