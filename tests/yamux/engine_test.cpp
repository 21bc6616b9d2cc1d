// The protocol engine driven by hand-built frames and a chosen clock: every
// way a peer's frame is refused, window accounting and its growth, refusals
// by reset, go-away, stream states through half-close and reset, and the
// timers (keep-alive, open and close time-outs).

#include "yamux/engine.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::yamux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A default-constructed time point that every test measures its clock from, so each timer deadline
// reads as a plain offset such as kStart + 7s.
constexpr TimePoint kStart{};
// Window sizes in the tests are written as multiples or fractions of the default initial stream
// window.
constexpr std::uint32_t kWindow = kInitialStreamWindow;

// Keep-alive is off so that Tick and NextWake see only stream timers unless a test turns it on.
// The open, close and write timeouts differ (5s, 7s, 2s), so each test can tell which one fired.
// The maximum of four windows leaves room for exactly two doublings in the growth test.
Config TestConfig() {
  Config config;
  config.enable_keepalive = false;
  config.max_stream_window = 4 * kWindow;
  config.connection_write_timeout = 2s;
  config.stream_open_timeout = 5s;
  config.stream_close_timeout = 7s;
  return config;
}

// A stream opens with a window update carrying SYN; its length field is the extra window granted
// beyond the default, so 0 means the default window.
Header Syn(std::uint32_t id, std::uint32_t delta = 0) {
  return MakeHeader(FrameType::kWindowUpdate, kFlagSYN, id, delta);
}
// For a data frame the length field is the payload size that follows the header.
Header Data(std::uint32_t id, std::uint32_t length, std::uint16_t flags = 0) {
  return MakeHeader(FrameType::kData, flags, id, length);
}
// A window update's length is the credit added to the peer's send window; flags let it also carry
// ACK, FIN or RST.
Header Update(std::uint32_t id, std::uint32_t delta, std::uint16_t flags = 0) {
  return MakeHeader(FrameType::kWindowUpdate, flags, id, delta);
}

// The engine as the server side of a session (the peer opens odd streams).
class EngineTest : public ::testing::Test {
 protected:
  // The server role makes the peer open odd ids and our own OpenStream use even ids, which is why
  // our first stream is 2.
  explicit EngineTest(Config config = TestConfig(), Role role = Role::kServer)
      : engine_(role, config, kStart) {}

  // Applies one frame; a data frame's payload is `fill` repeated.
  Status Feed(const Header& header, TimePoint now = kStart, std::uint8_t fill = 0x5a) {
    // Any error here ends the session; success yields an Inbound telling the caller what to do
    // with the payload bytes.
    auto in = engine_.OnHeader(header, now);
    if (!in) return Fail(in.error());
    // Payload room may come as two spans when the ring wraps; their sizes must add up to exactly
    // the header's length, or the engine reserved the wrong amount.
    if (in->kind == Inbound::Kind::kPayload) {
      std::size_t total = 0;
      for (auto piece : in->room) {
        std::fill(piece.begin(), piece.end(), fill);
        total += piece.size();
      }
      EXPECT_EQ(total, header.length);
    }
    // FinishPayload is called whatever the kind, discard included, to close out the frame the
    // header began.
    engine_.FinishPayload(*in);
    return Ok();
  }

  // TakeControlFrames fills at most the given span and returns the count; 256 slots are more than
  // any single test queues. Taking frames stands in for the writer having sent them.
  std::vector<Header> Control() {
    std::vector<Header> out(256);
    out.resize(engine_.TakeControlFrames(out));
    return out;
  }

  // PopAccepted returns null when no stream is queued; the ACK header it fills is for the caller
  // to send, and lastAck_ changes only when a stream came out.
  StreamPtr Accept() {
    Header ack;
    StreamPtr stream = engine_.PopAccepted(ack);
    if (stream) lastAck_ = ack;
    return stream;
  }

  // Reads everything buffered; returns how many bytes.
  std::size_t Drain(StreamState& stream, TimePoint now = kStart) {
    // One byte more than is buffered lets a single Read return everything at once; a failed Read,
    // such as end of stream, counts as 0 bytes.
    std::vector<std::uint8_t> buf(stream.recv.size() + 1);
    auto n = engine_.Read(stream, buf, now);
    return n ? *n : 0;
  }

  // One engine per test, created at kStart with the fixture's config and role.
  Engine engine_;
  // The ACK header from the most recent successful Accept.
  Header lastAck_;
};

// ---- Refused frames

struct MalformedCase {
  std::string name;
  // Frames fed first through Feed, each of which must succeed, to set up the state that makes the
  // bad frame wrong.
  std::vector<Header> before;  // accepted first
  Header bad;
  // Matched as a substring, so only the distinguishing fragment of the message needs to appear.
  std::string reason;  // part of the error text
};

class MalformedFrameTest : public EngineTest,
                           public ::testing::WithParamInterface<MalformedCase> {};

// Setup frames go through Feed, but the bad frame goes straight to OnHeader, because Feed would
// hide the error text being checked.
TEST_P(MalformedFrameTest, EndsTheSessionWithAReason) {
  const MalformedCase& c = GetParam();
  for (const Header& header : c.before)
    ASSERT_TRUE(Feed(header)) << DescribeHeader(header);
  auto result = engine_.OnHeader(c.bad, kStart);
  ASSERT_FALSE(result) << DescribeHeader(c.bad);
  EXPECT_NE(result.error().message().find(c.reason), std::string::npos) << result.error().message();
}

// Builds headers with field values that the MakeHeader helpers cannot produce.
Header WithVersion(Header header, std::uint8_t version) {
  header.version = version;
  return header;
}
Header WithType(Header header, std::uint8_t type) {
  header.type = type;
  return header;
}

// Overflow cases are traced on the sum of window and delta: kWindow + (0xffffffff − kWindow + 1)
// is 2^32, one past the 32-bit range; kWindow + (0xffffffff − kWindow) is exactly 0xffffffff and
// is accepted, so one more byte overflows. After kWindow − 10 bytes only 10 remain, and 11 are
// refused. As server, even ids are ours, so the peer's Syn(2) is refused. Stream 5 was never
// opened, yet a length no window could hold is still refused before any dropping.
INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        MalformedCase{"Version", {}, WithVersion(Syn(1), 1), "unsupported version 1"},
        MalformedCase{"UnknownType", {}, WithType(Syn(1), 4), "unknown frame type 4"},
        MalformedCase{"SynWithOurParity", {}, Syn(2), "with our parity"},
        MalformedCase{"DuplicateSyn", {Syn(1)}, Syn(1), "SYN for open stream 1"},
        MalformedCase{"DataOnSessionStream", {}, Data(0, 1), "on stream 0"},
        MalformedCase{"UpdateOnSessionStream", {}, Update(0, 1), "on stream 0"},
        MalformedCase{
            "PingOnAStream", {}, MakeHeader(FrameType::kPing, kFlagSYN, 1, 0), "ping on stream 1"},
        MalformedCase{
            "GoAwayOnAStream", {}, MakeHeader(FrameType::kGoAway, 0, 3, 0), "go-away on stream 3"},
        MalformedCase{"UnknownGoAwayCode",
                      {},
                      MakeHeader(FrameType::kGoAway, 0, 0, 9),
                      "unknown go-away code 9"},
        MalformedCase{"GoAwayProtocolError",
                      {},
                      MakeHeader(FrameType::kGoAway, 0, 0, 1),
                      "peer reported a protocol error"},
        MalformedCase{"GoAwayInternalError",
                      {},
                      MakeHeader(FrameType::kGoAway, 0, 0, 2),
                      "peer reported an internal error"},
        MalformedCase{"WindowOverflowOnOpen",
                      {},
                      Syn(1, 0xffffffffu - kWindow + 1),
                      "window overflow on stream 1"},
        MalformedCase{"WindowOverflowLater",
                      {Syn(1), Update(1, 0xffffffffu - kWindow)},
                      Update(1, 1),
                      "window overflow on stream 1"},
        MalformedCase{"LongerThanAnyWindow", {}, Data(5, 0xffffffffu), "exceeds the window"},
        MalformedCase{"BeyondTheStreamWindow",
                      {Syn(1), Data(1, kWindow - 10)},
                      Data(1, 11),
                      "stream 1 sent 11 bytes beyond its window of 10"},
        MalformedCase{"SynDataBeyondTheInitialWindow",
                      {},
                      MakeHeader(FrameType::kData, kFlagSYN, 1, kWindow + 1),
                      "beyond its window"},
        MalformedCase{"DataAfterFin",
                      {Syn(1), Data(1, 4, kFlagFIN)},
                      Data(1, 1),
                      "data after FIN on stream 1"}),
    [](const auto& info) { return info.param.name; });

// Stream ids 9 and 11 were never opened here, and the engine treats frames for such ids as
// belonging to forgotten streams rather than as errors.
TEST_F(EngineTest, FramesForForgottenStreamsAreDropped) {
  // Data and updates for a stream reset on our side may still be in flight.
  auto in = engine_.OnHeader(Data(9, 100), kStart);
  ASSERT_TRUE(in);
  // A discard still reports the full length, so the caller can skip exactly those payload bytes
  // and stay aligned on the next header.
  EXPECT_EQ(in->kind, Inbound::Kind::kDiscard);
  EXPECT_EQ(in->length, 100u);
  ASSERT_TRUE(Feed(Update(9, 100, kFlagFIN)));
  // Even a FIN or RST for an unknown stream creates no state and queues no answer.
  ASSERT_TRUE(Feed(Update(11, 0, kFlagRST)));
  EXPECT_EQ(engine_.NumStreams(), 0u);
  EXPECT_TRUE(Control().empty());
}

// ---- Windows

TEST_F(EngineTest, ReadingHalfTheWindowSendsOneMergedUpdate) {
  // This test traces the merging of window updates across three reads.
  ASSERT_TRUE(Feed(Syn(1)));
  StreamPtr stream = Accept();
  ASSERT_TRUE(stream);
  // The accept answer is an ACK window update with zero delta, since the window is the default.
  EXPECT_EQ(lastAck_, Update(1, 0, kFlagACK));
  ASSERT_TRUE(Feed(Data(1, 100 * 1024)));
  EXPECT_EQ(stream->recv.size(), 100u * 1024);
  // Received bytes shrink the receive window at once; it is only given back as the reader consumes
  // them.
  EXPECT_EQ(stream->recvWindow, kWindow - 100 * 1024);
  EXPECT_EQ(Drain(*stream, kStart + 1s), 100u * 1024);
  // The 100 KiB read is below half the window, so no update is due yet.
  EXPECT_TRUE(Control().empty()) << "less than half the window was read";

  // Two more reads before the writer runs: one update covering both.
  ASSERT_TRUE(Feed(Data(1, 50 * 1024)));
  EXPECT_EQ(Drain(*stream, kStart + 2s), 50u * 1024);
  ASSERT_TRUE(Feed(Data(1, 10 * 1024)));
  EXPECT_EQ(Drain(*stream, kStart + 3s), 10u * 1024);
  // Read credit added up to 100 + 50 + 10 = 160 KiB, and the whole of it goes into one frame
  // because the queue was not taken in between.
  const auto frames = Control();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], Update(1, 160 * 1024));
  // Once the update is queued the receive window is back to full, because the peer has now been
  // granted every consumed byte.
  EXPECT_EQ(stream->recvWindow, kWindow);
}

// ReserveSend grants as much as the send window and the message-size cap allow, not the full
// request.
TEST_F(EngineTest, SendWindowLimitsWritesAndUpdatesRefillIt) {
  Header syn;
  auto opened = engine_.OpenStream(kStart, syn);
  ASSERT_TRUE(opened);
  StreamState& stream = **opened;
  // Our first stream as server is id 2, and the default window means zero delta.
  EXPECT_EQ(syn, Syn(2));
  std::size_t sent = 0;
  for (int i = 0; i < 10; ++i) {
    auto n = engine_.ReserveSend(stream, 100 * 1024);
    ASSERT_TRUE(n);
    EXPECT_LE(*n, engine_.config().max_message_size);
    sent += *n;
  }
  // The ten grants together use up exactly one initial window.
  EXPECT_EQ(sent, kWindow);
  auto empty = engine_.ReserveSend(stream, 1);
  ASSERT_TRUE(empty);
  // An empty send window gives a grant of 0, not an error, so the caller can wait for an update.
  EXPECT_EQ(*empty, 0u);
  // An ACK update both establishes the stream and adds 1000 bytes of credit, so a 5000-byte
  // request gets 1000.
  ASSERT_TRUE(Feed(Update(2, 1000, kFlagACK)));
  EXPECT_EQ(stream.phase, StreamPhase::kEstablished);
  auto refilled = engine_.ReserveSend(stream, 5000);
  ASSERT_TRUE(refilled);
  EXPECT_EQ(*refilled, 1000u);
}

// This test checks that bytes keep their order as the receive ring wraps.
TEST_F(EngineTest, PayloadRoomWrapsAroundTheRing) {
  ASSERT_TRUE(Feed(Syn(1)));
  StreamPtr stream = Accept();
  ASSERT_TRUE(stream);
  // Bytes 0..N-1 in several frames read in odd pieces come out in order.
  std::uint8_t next = 0;
  std::uint8_t expect = 0;
  // Reads of up to 7001 bytes against frames of other sizes keep the read and write positions
  // drifting apart, so reservations and reads both cross the ring's end.
  std::vector<std::uint8_t> buf(7001);
  for (int round = 0; round < 60; ++round) {
    // The modulo binds before the addition, so lengths run from 3000 to 22999; for example, round
    // 21 gives 21*997 = 20937, which is 937 mod 20000, so 3937 bytes.
    const std::uint32_t length = 3000 + static_cast<std::uint32_t>(round) * 997 % 20000;
    auto in = engine_.OnHeader(Data(1, length), kStart);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->kind, Inbound::Kind::kPayload);
    for (auto piece : in->room) {
      for (auto& b : piece)
        b = next++;
    }
    engine_.FinishPayload(*in);
    while (stream->recv.size() > 5000) {
      auto n = engine_.Read(*stream, buf, kStart);
      ASSERT_TRUE(n);
      for (std::size_t i = 0; i < *n; ++i)
        ASSERT_EQ(buf[i], expect++) << "round " << round;
    }
    // The ring never grows beyond the stream's current window, since the peer can never have more
    // than that outstanding.
    ASSERT_LE(stream->recv.capacity(), stream->windowSize);
    (void)Control();
  }
}

// This test checks window doubling while the reader keeps up.
TEST_F(EngineTest, WindowGrowsWhenTheReaderKeepsUpWithinTwoRoundTrips) {
  // A measured round trip of 10 ms.
  const std::uint32_t ping = engine_.StartPing(Engine::PingPurpose::kMeasure, kStart);
  ASSERT_TRUE(Feed(MakeHeader(FrameType::kPing, kFlagACK, 0, ping), kStart + 10ms));
  ASSERT_EQ(engine_.lastRtt(), Duration(10ms));
  (void)Control();

  ASSERT_TRUE(Feed(Syn(1), kStart + 10ms));
  StreamPtr stream = Accept();
  ASSERT_TRUE(stream);
  struct Round {
    Duration readAt;  // after the stream's start
    std::uint32_t expectedWindow;
  };
  // Fast rounds double the window up to the maximum (4 windows); a slow
  // round keeps it.
  const Round rounds[] = {
      {11ms, 2 * kWindow}, {12ms, 4 * kWindow}, {13ms, 4 * kWindow}, {200ms, 4 * kWindow}};
  // Each round sends exactly half the current window and reads it at the given time; reads
  // finishing within two round trips (20 ms) double the window, capped at the configured four
  // windows.
  for (const Round& round : rounds) {
    const std::uint32_t before = stream->windowSize;
    // Half the window is the update threshold, so every round produces exactly one frame.
    const std::uint32_t half = before / 2;
    ASSERT_TRUE(Feed(Data(1, half), kStart + 10ms));
    EXPECT_EQ(Drain(*stream, kStart + round.readAt), half);
    const auto frames = Control();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(stream->windowSize, round.expectedWindow);
    EXPECT_EQ(stream->recvWindow, stream->windowSize);
    // What was read plus the growth: the peer may send a full new window.
    EXPECT_EQ(frames[0].length, round.expectedWindow - (before - half));
  }
}

// With a 10 ms round trip, a read one second after the data is far beyond two round trips, so the
// window keeps its size.
TEST_F(EngineTest, WindowStaysWhenTheReaderIsSlow) {
  const std::uint32_t ping = engine_.StartPing(Engine::PingPurpose::kMeasure, kStart);
  ASSERT_TRUE(Feed(MakeHeader(FrameType::kPing, kFlagACK, 0, ping), kStart + 10ms));
  ASSERT_TRUE(Feed(Syn(1), kStart));
  StreamPtr stream = Accept();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(Feed(Data(1, kWindow / 2), kStart));
  EXPECT_EQ(Drain(*stream, kStart + 1s), kWindow / 2);
  EXPECT_EQ(stream->windowSize, kWindow);
}

// A client opens odd ids. Both its SYN and its ACK announce only the excess over the default
// (2·kWindow − kWindow = kWindow), while its own receive window is the full 2·kWindow.
TEST_F(EngineTest, BiggerInitialWindowIsAnnouncedWithSynAndAck) {
  Config config = TestConfig();
  config.initial_stream_window = 2 * kWindow;
  Engine engine(Role::kClient, config, kStart);
  Header syn;
  ASSERT_TRUE(engine.OpenStream(kStart, syn));
  EXPECT_EQ(syn, Syn(1, kWindow));
  ASSERT_TRUE(engine.OnHeader(Syn(2), kStart));
  Header ack;
  StreamPtr accepted = engine.PopAccepted(ack);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(ack, Update(2, kWindow, kFlagACK));
  EXPECT_EQ(accepted->recvWindow, 2 * kWindow);
}

// ---- Refusals and go-away

TEST_F(EngineTest, BacklogAndIncomingLimitsRefuseWithReset) {
  // The backlog caps streams waiting for Accept; the incoming limit caps the peer's open streams,
  // accepted or not.
  Config config = TestConfig();
  config.accept_backlog = 2;
  config.max_incoming_streams = 3;
  Engine engine(Role::kServer, config, kStart);
  const auto take = [&engine] {
    std::vector<Header> out(16);
    out.resize(engine.TakeControlFrames(out));
    return out;
  };
  ASSERT_TRUE(engine.OnHeader(Syn(1), kStart));
  ASSERT_TRUE(engine.OnHeader(Syn(3), kStart));
  // The backlog is full: refused, and a payload riding on the SYN is skipped.
  auto refused = engine.OnHeader(MakeHeader(FrameType::kData, kFlagSYN, 5, 10), kStart);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Inbound::Kind::kDiscard);
  EXPECT_EQ(take(), std::vector<Header>{Update(5, 0, kFlagRST)});

  Header ack;
  ASSERT_TRUE(engine.PopAccepted(ack));
  ASSERT_TRUE(engine.OnHeader(Syn(7), kStart));  // room in the backlog again
  ASSERT_TRUE(engine.PopAccepted(ack));
  // Three incoming streams are open: the fourth is refused.
  ASSERT_TRUE(engine.OnHeader(Syn(9), kStart));
  EXPECT_EQ(take(), std::vector<Header>{Update(9, 0, kFlagRST)});
  EXPECT_EQ(engine.NumStreams(), 3u);

  // Once one of them is gone, a new one fits.
  ASSERT_TRUE(engine.OnHeader(Update(1, 0, kFlagRST), kStart));
  ASSERT_TRUE(engine.OnHeader(Syn(11), kStart));
  // A stream that fits queues nothing here, since its ACK is handed out by PopAccepted instead.
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(engine.NumStreams(), 3u);
}

// Our go-away only affects streams the peer opens after it; GoAway returns the frame for the
// caller to send.
TEST_F(EngineTest, OurGoAwayRefusesNewStreams) {
  ASSERT_TRUE(Feed(Syn(1)));
  EXPECT_EQ(engine_.GoAway(GoAwayCode::kNormal), MakeHeader(FrameType::kGoAway, 0, 0, 0));
  ASSERT_TRUE(Feed(Syn(3)));
  EXPECT_EQ(Control(), std::vector<Header>{Update(3, 0, kFlagRST)});
  EXPECT_TRUE(engine_.localGoAway());
  // The stream from before goes on, and we may still open our own.
  EXPECT_TRUE(Accept());
  Header syn;
  EXPECT_TRUE(engine_.OpenStream(kStart, syn));
}

// A peer's normal go-away (code 0) only stops our own opens.
TEST_F(EngineTest, PeersGoAwayStopsOurOpens) {
  ASSERT_TRUE(Feed(MakeHeader(FrameType::kGoAway, 0, 0, 0)));
  EXPECT_TRUE(engine_.remoteGoAway());
  Header syn;
  auto opened = engine_.OpenStream(kStart, syn);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "remote end is not accepting connections");
  // Streams the peer opens are still welcome.
  ASSERT_TRUE(Feed(Syn(1)));
  EXPECT_TRUE(Accept());
}

// ---- Stream states

TEST_F(EngineTest, RemoteFinEndsReadsAfterTheBufferedBytes) {
  // This test traces a half-close started by the peer.
  ASSERT_TRUE(Feed(Syn(1)));
  StreamPtr stream = Accept();
  // Five bytes arrive together with the peer's FIN, so reads end only after those bytes.
  ASSERT_TRUE(Feed(Data(1, 5, kFlagFIN)));
  std::uint8_t buf[16];
  auto n = engine_.Read(*stream, buf, kStart);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  auto end = engine_.Read(*stream, buf, kStart);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
  // Our direction is still open, and closing it forgets the stream.
  auto reserved = engine_.ReserveSend(*stream, 10);
  ASSERT_TRUE(reserved);
  EXPECT_EQ(*reserved, 10u);
  // With both directions finished, our FIN removes the stream from the engine.
  engine_.CloseWrite(*stream);
  EXPECT_EQ(Control(), std::vector<Header>{Update(1, 0, kFlagFIN)});
  EXPECT_EQ(engine_.NumStreams(), 0u);
}

// BeginWrite and EndWrite bracket a write in progress; a CloseWrite in between is deferred until
// EndWrite, and further reservations fail with kClosed.
TEST_F(EngineTest, FinWaitsForTheRunningWrite) {
  Header syn;
  auto opened = engine_.OpenStream(kStart, syn);
  ASSERT_TRUE(opened);
  StreamState& stream = **opened;
  engine_.BeginWrite(stream);
  engine_.CloseWrite(stream);
  EXPECT_TRUE(Control().empty()) << "FIN must not overtake the data being written";
  auto refused = engine_.ReserveSend(stream, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kClosed));
  engine_.EndWrite(stream);
  EXPECT_EQ(Control(), std::vector<Header>{Update(2, 0, kFlagFIN)});
  // Reading goes on until the peer's FIN, which removes the stream.
  ASSERT_TRUE(Feed(Data(2, 3, kFlagACK)));
  EXPECT_EQ(Drain(stream), 3u);
  EXPECT_EQ(engine_.NumStreams(), 1u);
  ASSERT_TRUE(Feed(Update(2, 0, kFlagFIN)));
  EXPECT_EQ(engine_.NumStreams(), 0u);
}

TEST_F(EngineTest, ResetsFromEitherSide) {
  struct Case {
    const char* name;
    bool local;
    const char* readError;
  };
  // Each case builds its own engine so the two resets cannot affect each other. A peer reset reads
  // as "stream reset" and a local one as "closed", both with kind kClosed; only the local reset
  // queues an RST.
  for (const Case& c : {Case{"peer", false, "stream reset"}, Case{"local", true, "closed"}}) {
    Engine engine(Role::kServer, TestConfig(), kStart);
    ASSERT_TRUE(engine.OnHeader(Syn(1), kStart));
    Header ack;
    StreamPtr stream = engine.PopAccepted(ack);
    ASSERT_TRUE(stream);
    if (c.local) {
      engine.ResetStream(*stream);
    } else {
      ASSERT_TRUE(engine.OnHeader(Update(1, 0, kFlagRST), kStart));
    }
    EXPECT_EQ(engine.NumStreams(), 0u) << c.name;
    std::uint8_t buf[4];
    auto read = engine.Read(*stream, buf, kStart);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().Is(ErrorKind::kClosed)) << c.name;
    EXPECT_NE(read.error().message().find(c.readError), std::string::npos)
        << c.name << ": " << read.error().message();
    std::vector<Header> out(4);
    out.resize(engine.TakeControlFrames(out));
    if (c.local) {
      EXPECT_EQ(out, std::vector<Header>{Update(1, 0, kFlagRST)});
    } else {
      EXPECT_TRUE(out.empty()) << "a reset is not answered";
    }
  }
}

// This test traces the close timeout.
TEST_F(EngineTest, ClosedStreamWithoutThePeersFinIsResetAtItsTimeout) {
  ASSERT_TRUE(Feed(Syn(1)));
  StreamPtr stream = Accept();
  // CloseStream sends our FIN and arms the 7-second close timeout while we wait for the peer's
  // FIN.
  engine_.CloseStream(*stream, kStart);
  EXPECT_EQ(Control(), std::vector<Header>{Update(1, 0, kFlagFIN)});
  ASSERT_EQ(engine_.NextWake(), kStart + 7s);
  ASSERT_TRUE(engine_.Tick(kStart + 6s));
  EXPECT_EQ(engine_.NumStreams(), 1u);
  // Data that still arrives is dropped, within the window.
  auto late = engine_.OnHeader(Data(1, 100), kStart + 6s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, Inbound::Kind::kDiscard);
  engine_.FinishPayload(*late);
  // With no peer FIN by the deadline, the stream is reset and forgotten.
  ASSERT_TRUE(engine_.Tick(kStart + 7s));
  EXPECT_EQ(Control(), std::vector<Header>{Update(1, 0, kFlagRST)});
  EXPECT_EQ(engine_.NumStreams(), 0u);
}

// This test traces the open timeout.
TEST_F(EngineTest, UnacknowledgedOpenIsResetAtItsTimeout) {
  Header syn;
  auto opened = engine_.OpenStream(kStart, syn);
  ASSERT_TRUE(opened);
  // A stream not acknowledged within the 5-second open timeout is reset, and its reader sees the
  // reset.
  ASSERT_TRUE(engine_.Tick(kStart + 5s));
  EXPECT_EQ(Control(), std::vector<Header>{Update(2, 0, kFlagRST)});
  std::uint8_t buf[4];
  auto read = engine_.Read(**opened, buf, kStart + 5s);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "stream reset");

  // An acknowledged one has no timer left.
  auto acked = engine_.OpenStream(kStart, syn);
  ASSERT_TRUE(acked);
  ASSERT_TRUE(Feed(Update(4, 0, kFlagACK)));
  // With keep-alive off and the only timed stream gone, no wake-up remains.
  EXPECT_FALSE(engine_.NextWake().has_value());
}

// ---- Pings

TEST_F(EngineTest, PingsAreAnsweredUpToTheBacklog) {
  Config config = TestConfig();
  // At most two ping answers may wait unsent; the third ping (id 12) is dropped, not queued.
  config.ping_backlog = 2;
  Engine engine(Role::kServer, config, kStart);
  for (std::uint32_t id = 10; id < 13; ++id) {
    ASSERT_TRUE(engine.OnHeader(MakeHeader(FrameType::kPing, kFlagSYN, 0, id), kStart));
  }
  std::vector<Header> out(8);
  out.resize(engine.TakeControlFrames(out));
  EXPECT_EQ(out, (std::vector<Header>{MakeHeader(FrameType::kPing, kFlagACK, 0, 10),
                                      MakeHeader(FrameType::kPing, kFlagACK, 0, 11)}));
  // Sent answers free the backlog again.
  ASSERT_TRUE(engine.OnHeader(MakeHeader(FrameType::kPing, kFlagSYN, 0, 13), kStart));
  out.resize(8);
  out.resize(engine.TakeControlFrames(out));
  EXPECT_EQ(out, std::vector<Header>{MakeHeader(FrameType::kPing, kFlagACK, 0, 13)});
}

// This test traces the keep-alive timer and its failure.
TEST_F(EngineTest, KeepaliveFailsWhenTheAnswerIsLate) {
  Config config = TestConfig();
  config.enable_keepalive = true;
  config.keepalive_interval = 1s;
  Engine engine(Role::kClient, config, kStart);
  std::vector<Header> out(8);
  // No ping goes out before the 1-second interval.
  ASSERT_TRUE(engine.Tick(kStart + 999ms));
  EXPECT_EQ(engine.TakeControlFrames(out), 0u);

  // First ping answered in time: no failure.
  ASSERT_TRUE(engine.Tick(kStart + 1s));
  ASSERT_EQ(engine.TakeControlFrames(out), 1u);
  EXPECT_EQ(out[0].type, static_cast<std::uint8_t>(FrameType::kPing));
  EXPECT_TRUE(out[0].Has(kFlagSYN));
  ASSERT_TRUE(
      engine.OnHeader(MakeHeader(FrameType::kPing, kFlagACK, 0, out[0].length), kStart + 2s));
  // The round trip runs from the ping sent at 1s to the answer at 2s.
  EXPECT_EQ(engine.lastRtt(), Duration(1s));
  ASSERT_TRUE(engine.Tick(kStart + 2s));

  // Second ping unanswered: the failure comes write-timeout after it.
  ASSERT_EQ(engine.TakeControlFrames(out), 1u);
  // The Tick at 2s sent the second ping; the next wake-up is 3s, and after that 4s, which is the
  // 2-second write timeout after that ping. When the 4s Tick finds no answer, the session fails
  // with kTimeout.
  EXPECT_EQ(engine.NextWake(), kStart + 3s);
  ASSERT_TRUE(engine.Tick(kStart + 3s));
  EXPECT_EQ(engine.NextWake(), kStart + 4s);
  auto failed = engine.Tick(kStart + 4s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "keepalive timeout");
  EXPECT_TRUE(failed.error().Is(ErrorKind::kTimeout));
}

// This test checks that a user ping answer reports the round trip.
TEST_F(EngineTest, UserPingAnswerCarriesTheRoundTrip) {
  const std::uint32_t id = engine_.StartPing(Engine::PingPurpose::kUser, kStart);
  EXPECT_EQ(Control(), std::vector<Header>{MakeHeader(FrameType::kPing, kFlagSYN, 0, id)});
  // No answer has arrived, so there is nothing to take.
  EXPECT_FALSE(engine_.TakePingAnswer(id));
  // An answer nobody asked for changes nothing.
  ASSERT_TRUE(Feed(MakeHeader(FrameType::kPing, kFlagACK, 0, id + 100), kStart + 1ms));
  ASSERT_TRUE(Feed(MakeHeader(FrameType::kPing, kFlagACK, 0, id), kStart + 3ms));
  // The answer is the time from sending at kStart to the ACK at 3 ms, and it can be taken only
  // once.
  EXPECT_EQ(engine_.TakePingAnswer(id), Duration(3ms));
  EXPECT_FALSE(engine_.TakePingAnswer(id));
}

// ---- Shutdown

TEST_F(EngineTest, ShutdownFailsEveryStreamAndRefusesOpens) {
  // This test checks that shutdown fails every stream and refuses opens.
  ASSERT_TRUE(Feed(Syn(1)));
  ASSERT_TRUE(Feed(Syn(3)));
  ASSERT_TRUE(Feed(Syn(5)));
  StreamPtr accepted = Accept();
  ASSERT_TRUE(accepted);
  // Two streams with bytes waiting, one of them finished by the peer.
  StreamPtr pending = Accept();
  StreamPtr finished = Accept();
  ASSERT_TRUE(pending && finished);
  ASSERT_TRUE(Feed(Data(3, 4)));
  ASSERT_TRUE(Feed(Data(5, 6, kFlagFIN)));
  // Shutdown keeps already-buffered bytes readable. Afterwards a stream ends with "stream reset",
  // unless the peer had already sent FIN, in which case it ends with end-of-stream.
  engine_.Shutdown(Error("connection lost"));
  EXPECT_EQ(Drain(*pending), 4u);
  EXPECT_EQ(Drain(*finished), 6u);
  std::uint8_t tail[4];
  auto pendingEnd = engine_.Read(*pending, tail, kStart);
  ASSERT_FALSE(pendingEnd);
  EXPECT_EQ(pendingEnd.error().message(), "stream reset");
  auto finishedEnd = engine_.Read(*finished, tail, kStart);
  ASSERT_FALSE(finishedEnd);
  EXPECT_TRUE(finishedEnd.error().Is(ErrorKind::kEndOfStream));
  EXPECT_TRUE(engine_.closed());
  EXPECT_EQ(engine_.closeReason()->message(), "connection lost");
  EXPECT_EQ(engine_.NumStreams(), 0u);
  // The session's close also clears the accept queue, so Accept returns nothing.
  EXPECT_FALSE(Accept()) << "queued streams are gone with the session";
  std::uint8_t buf[4];
  auto read = engine_.Read(*accepted, buf, kStart);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "stream reset");
  Header syn;
  // Once the session is closed, opening a stream fails with kClosed.
  auto opened = engine_.OpenStream(kStart, syn);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace ostrel::yamux
