#pragma once

// The multiplexer's protocol state without any I/O: the stream table, the
// flow-control windows of both directions, the accept queue, pings and the
// control frames waiting to be sent. The session runtime feeds it the
// headers it reads (and the payload room it fills), asks it what to send and
// waits on the condition variables it signals; tests and the fuzz target
// drive it directly with hand-built frames and a chosen `now`.
//
// Thread-safety: none of its own. Every call is made with the runtime's
// session mutex held, and the condition variables are meant to be waited on
// with that mutex.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "yamux/config.h"
#include "yamux/frame.h"
#include "yamux/recv_buffer.h"
#include "yamux/role.h"

namespace ostrel::yamux {

// Why a stream's reads and writes fail once the peer reset it or the
// session ended: text "stream reset", kind kClosed.
Error StreamResetError();
// OpenStream after the peer's go-away.
Error RemoteGoAwayError();
// Operations on a session that has ended.
Error SessionShutdownError();

enum class StreamPhase {
  kSynSent,      // we opened it; the peer has not acknowledged yet
  kSynReceived,  // the peer opened it; not accepted yet
  kEstablished,
};

struct StreamState {
  StreamState(std::uint32_t streamId, bool openedByPeer, StreamPhase initialPhase,
              std::uint32_t window, TimePoint now)
      : id(streamId),
        incoming(openedByPeer),
        phase(initialPhase),
        windowSize(window),
        windowEpoch(now) {}

  const std::uint32_t id;
  const bool incoming;
  StreamPhase phase;

  // What the local user did.
  bool localClosed = false;  // Close or Reset: reads and writes fail with kClosed
  bool finWanted = false;    // no more writes; FIN goes out once no write is running
  int activeWriters = 0;     // writes between BeginWrite and EndWrite
  // A Write call is sending this stream's frames. Writes to one stream go out
  // one after another, whole: a message split over several frames must not
  // interleave with another writer's frames.
  bool writerBusy = false;
  // What happened to the stream as a whole.
  bool finSent = false;    // our FIN left with a control frame
  bool remoteFin = false;  // the peer's FIN arrived
  bool reset = false;      // the peer reset it, a timer gave up on it or the session ended
  bool removed = false;    // no longer in the stream table

  // Receiving: buffered + arriving + recvWindow never exceeds windowSize.
  RecvBuffer recv;
  std::uint32_t arriving = 0;                       // payload being read into recv
  std::uint32_t recvWindow = kInitialStreamWindow;  // bytes the peer may still send
  std::uint32_t windowSize;                         // the window granted so far, auto-tuned
  TimePoint windowEpoch;                            // when the window was last refilled

  // Sending.
  std::uint32_t sendWindow = kInitialStreamWindow;

  // Control frames this stream waits for (merged: one entry per stream).
  bool controlQueued = false;
  bool updateWanted = false;
  bool rstWanted = false;

  std::optional<TimePoint> timer;  // open or close time-out, also listed in the engine
  std::optional<TimePoint> readDeadline;
  std::optional<TimePoint> writeDeadline;

  // Signalled on every change a blocked reader or writer may wait for.
  std::condition_variable cv;
};

using StreamPtr = std::shared_ptr<StreamState>;

// What the reading side does with the payload of the header just handed in.
struct Inbound {
  enum class Kind {
    kNone,     // no payload (or an empty one); nothing more to do
    kPayload,  // read `length` bytes into `room`, then call FinishPayload
    kDiscard,  // skip `length` bytes, then call FinishPayload
  };
  Kind kind = Kind::kNone;
  std::uint32_t length = 0;
  std::uint16_t flags = 0;  // FIN/RST applied once the payload is in
  StreamPtr stream;
  std::array<std::span<std::uint8_t>, 2> room;
};

class Engine {
 public:
  enum class PingPurpose { kUser, kKeepalive, kMeasure };

  Engine(Role role, const Config& config, TimePoint now);

  // ---- Frames from the peer.

  // Applies one header. A failure is a protocol error: the session must end
  // (the engine does not end itself, so that the caller can log and say so).
  Result<Inbound> OnHeader(const Header& header, TimePoint now);
  // After a kPayload or kDiscard inbound: the payload is in (or skipped).
  void FinishPayload(Inbound& inbound);

  // ---- Streams of the local user.

  // Registers a new outgoing stream; the caller sends `synHeader` before the
  // stream is used.
  Result<StreamPtr> OpenStream(TimePoint now, Header& synHeader);
  // The next accepted stream, or null. The caller sends `ackHeader` first.
  StreamPtr PopAccepted(Header& ackHeader);

  // Bytes read (> 0); 0 when the reader has to wait; the stream's failure or
  // kEndOfStream otherwise.
  Result<std::size_t> Read(StreamState& stream, std::span<std::uint8_t> out, TimePoint now);

  void BeginWrite(StreamState& stream) { ++stream.activeWriters; }
  void EndWrite(StreamState& stream);
  // Takes up to `want` bytes (and no more than one frame's worth) of the
  // send window; 0 when the writer has to wait for a window update.
  Result<std::uint32_t> ReserveSend(StreamState& stream, std::size_t want);

  void CloseWrite(StreamState& stream);
  void CloseStream(StreamState& stream, TimePoint now);
  void ResetStream(StreamState& stream);

  // ---- The session.

  // Starts a ping of ours; returns its opaque value.
  std::uint32_t StartPing(PingPurpose purpose, TimePoint now);
  // The round trip of an answered user ping (and forgets it), or nullopt.
  std::optional<Duration> TakePingAnswer(std::uint32_t id);
  void ForgetPing(std::uint32_t id) { pings_.erase(id); }

  // Afterwards every new stream of the peer is refused. Returns the frame
  // that tells the peer, which the caller writes itself so that nothing it
  // writes afterwards can overtake it.
  Header GoAway(GoAwayCode code);

  // Runs the timers due at `now`: keep-alive and measurement pings, missing
  // ping answers (a failure ends the session), stream open and close
  // time-outs.
  Status Tick(TimePoint now);
  // When Tick has something to do next, if ever.
  std::optional<TimePoint> NextWake() const;

  // Moves queued control frames (pongs, resets, window updates, FINs,
  // go-aways, pings) to `out`; returns how many.
  std::size_t TakeControlFrames(std::span<Header> out);
  bool HasControlFrames() const { return !control_.empty() || !streamControl_.empty(); }

  // Ends everything: every stream fails with StreamResetError(), waiters wake.
  void Shutdown(Error reason);
  bool closed() const { return closeReason_.has_value(); }
  const std::optional<Error>& closeReason() const { return closeReason_; }

  std::size_t NumStreams() const { return streams_.size(); }
  std::size_t AcceptQueueSize() const { return acceptQueue_.size(); }
  bool remoteGoAway() const { return remoteGoAway_; }
  bool localGoAway() const { return localGoAway_; }
  std::optional<Duration> lastRtt() const { return lastRtt_; }
  const Config& config() const { return config_; }
  StreamPtr FindStream(std::uint32_t id) const;

  // Signalled for AcceptStream, the writer thread and Ping respectively.
  std::condition_variable acceptCv;
  std::condition_variable controlCv;
  std::condition_variable pingCv;

 private:
  struct Ping {
    PingPurpose purpose;
    TimePoint sent;
    std::optional<Duration> rtt;
  };

  Result<Inbound> onStreamFrame(const Header& header, TimePoint now);
  Result<Inbound> onPing(const Header& header, TimePoint now);
  Result<Inbound> onGoAway(const Header& header);
  bool peerParity(std::uint32_t id) const;
  bool refuseIncoming() const;
  void applyFlags(StreamState& stream, std::uint16_t flags);
  void queueStreamControl(StreamState& stream);
  void queueControl(const Header& header);
  void maybeQueueWindowUpdate(StreamState& stream, TimePoint now);
  // Window the peer may be granted on top of what it has.
  static std::uint32_t grantable(const StreamState& stream);
  void setTimer(StreamState& stream, std::optional<TimePoint> at);
  void remove(StreamState& stream);
  void markReset(StreamState& stream);

  const Role role_;
  const Config config_;

  std::unordered_map<std::uint32_t, StreamPtr> streams_;
  std::deque<StreamPtr> acceptQueue_;
  std::size_t incoming_ = 0;  // streams of the peer in streams_
  std::uint32_t nextStreamId_;
  bool localGoAway_ = false;
  bool remoteGoAway_ = false;
  std::optional<Error> closeReason_;

  std::deque<Header> control_;  // session frames and refusals, in order
  std::deque<StreamPtr> streamControl_;
  std::size_t pendingPongs_ = 0;

  std::map<std::uint32_t, Ping> pings_;
  std::uint32_t nextPingId_ = 1;
  std::optional<std::uint32_t> keepalivePing_;
  std::optional<std::uint32_t> measurePing_;
  std::optional<Duration> lastRtt_;
  TimePoint nextKeepalive_;
  TimePoint nextMeasure_;

  std::set<std::pair<TimePoint, std::uint32_t>> timers_;
};

}  // namespace ostrel::yamux
