// Ping and pong: the echo of the stamp, RTT samples on the stream's session,
// the high-RTT line, on-demand Ping (answered by a real node, or never
// answered by a RawPeer) and the periodic PingStreams.
//
//   control stream tests:  Manager --- StreamContext over loopback TCP --- test reads the wire
//   linked:                TestNode a --- tcp 127.0.0.1 --- TestNode b   (b answers a's pings)
//   silent:                TestNode   --- tcp 127.0.0.1 --- RawPeer      (records, never answers)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/duration.h"
#include "base/net/net_test_util.h"
#include "connection/streams_fixture.h"
#include "logger/capture.h"
#include "manager_fixture.h"
#include "raw_peer.h"

namespace ostrel::connection::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const WallClock::time_point kNow = WallClock::time_point(seconds(1'700'000'000));

std::uint64_t StampOf(WallClock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// A ping or pong of `size` bytes (at least 1) whose stamp fills bytes 1..8
// as far as they fit; bytes beyond the ninth are 0xEE.
std::vector<std::uint8_t> Message(std::uint8_t type, std::uint64_t stamp, std::size_t size = 9) {
  std::vector<std::uint8_t> full(std::max<std::size_t>(size, 9), 0xEE);
  full[0] = type;
  StoreBE64(full.data() + 1, stamp);
  full.resize(size);
  return full;
}

// The control frame of a 9-byte ping or pong as the writing loop sends it:
// type, body length 8, the stamp, end marker.
std::vector<std::uint8_t> ControlFrame(std::uint8_t type, std::uint64_t stamp) {
  std::vector<std::uint8_t> frame(17, 0);
  frame[0] = type;
  StoreBE32(frame.data() + 1, 8);
  StoreBE64(frame.data() + 5, stamp);
  return frame;
}

ManagerOptions FixedClock(WallClock::time_point now) {
  ManagerOptions options;
  options.wallNow = [now] { return now; };
  return options;
}

// Reads exactly `n` bytes, giving up after a few seconds.
std::vector<std::uint8_t> ReadExactly(net::Conn& conn, std::size_t n) {
  EXPECT_TRUE(conn.SetReadDeadline(Clock::now() + seconds(5)));
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.Read(std::span(out).subspan(got));
    if (!r || *r == 0) {
      ADD_FAILURE() << "read " << got << " of " << n << " bytes";
      break;
    }
    got += *r;
  }
  out.resize(got);
  return out;
}

// A registered control stream whose other end the test holds.
struct WiredControlStream {
  net::testing::TcpPair tcp = net::testing::MakeTcpPair();
  std::shared_ptr<StreamContext> stream;

  WiredControlStream(Manager& manager, const std::string& peer) {
    stream = manager.Streams().CreateStreamContext(
        peer, nullptr, std::shared_ptr<net::Conn>(std::move(tcp.client)), 7, kStreamKindControl);
    stream->StartLoops();
  }
  ~WiredControlStream() { stream->Close(); }
};

// A registered control stream on `session` that nothing reads.
std::shared_ptr<StreamContext> InertControlStream(Manager& manager, const std::string& peer,
                                                  std::shared_ptr<Session> session) {
  return manager.Streams().CreateStreamContext(
      peer, std::move(session), std::make_shared<InertConn>(), 7, kStreamKindControl);
}

TEST(HandlePing, EchoesTheStampAndRefusesShortPings) {
  logger::ScopedLogCapture capture;
  TestNode node;
  WiredControlStream wired(*node.manager, "peer-x");

  const std::uint64_t refused = 0x1111111111111111;
  const std::uint64_t exact = 0x0102030405060708;
  const std::uint64_t longer = 0x7fffffffffffffff;
  node.manager->handlePing(wired.stream, Message(1, refused, 8));
  node.manager->handlePing(wired.stream, Message(1, exact, 9));
  node.manager->handlePing(wired.stream, Message(1, longer, 14));

  // Pongs leave in order, so a pong for the refused ping would come first.
  std::vector<std::uint8_t> expected = ControlFrame(2, exact);
  auto second = ControlFrame(2, longer);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadExactly(*wired.tcp.server, expected.size()), expected);
  EXPECT_EQ(capture.Count("Invalid ping message size: 8, expected 9, peer_id=peer-x"), 1u);
}

TEST(HandlePong, HighRTTLineOnlyAbove500ms) {
  struct Case {
    Duration rtt;
    bool logged;
  };
  for (const Case& c : {Case{milliseconds(499), false}, Case{milliseconds(500), false},
                        Case{milliseconds(501), true}, Case{seconds(3), true}}) {
    SCOPED_TRACE(FormatDuration(c.rtt));
    logger::ScopedLogCapture capture;
    TestNode node({}, FixedClock(kNow));
    auto stream = InertControlStream(*node.manager, "peer-x", nullptr);
    node.manager->handlePong(stream, Message(2, StampOf(kNow - c.rtt)));
    EXPECT_EQ(capture.Count("High RTT detected"), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(capture.Count("High RTT detected: peer_id=peer-x, stream_id=7, rtt=" +
                              FormatDuration(c.rtt)),
                1u);
    }
  }
}

TEST(HandlePong, SamplesAverageOnTheStreamsSession) {
  TestNode node({}, FixedClock(kNow));
  auto pair = MakeSessionPair("peer-x", "tcp");
  ASSERT_TRUE(pair.client);
  auto stream = InertControlStream(*node.manager, "peer-x", pair.client);

  for (auto rtt : {milliseconds(10), milliseconds(20), milliseconds(30)})
    node.manager->handlePong(stream, Message(2, StampOf(kNow - rtt)));

  EXPECT_EQ(pair.client->GetAvgRTT(), milliseconds(20));
  // The samples carry the manager's clock, so they count as recent at it.
  EXPECT_EQ(pair.client->GetRecentRTT(kNow, seconds(30)), milliseconds(20));
}

TEST(HandlePong, FeedsAWaitingPingEvenWithoutAnActiveSession) {
  TestNode node({}, FixedClock(kNow));
  auto pair = MakeSessionPair("peer-x", "tcp");
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.client->Close());
  auto closedSession = InertControlStream(*node.manager, "peer-x", pair.client);

  auto waiting = std::make_shared<Chan<Duration>>(1);
  node.manager->pingChannels().Store("peer-x", waiting);
  node.manager->handlePong(closedSession, Message(2, StampOf(kNow - milliseconds(40))));
  // A second pong finds the queue full and is dropped: the first one counts.
  node.manager->handlePong(closedSession, Message(2, StampOf(kNow - milliseconds(90))));

  EXPECT_EQ(waiting->TryRecv(), milliseconds(40));
  EXPECT_EQ(waiting->TryRecv(), std::nullopt);
  EXPECT_EQ(pair.client->GetAvgRTT(), Duration::zero());
}

TEST(HandlePong, ShortPongIsDroppedWithAWarning) {
  logger::ScopedLogCapture capture;
  TestNode node({}, FixedClock(kNow));
  auto pair = MakeSessionPair("peer-x", "tcp");
  ASSERT_TRUE(pair.client);
  auto stream = InertControlStream(*node.manager, "peer-x", pair.client);
  auto waiting = std::make_shared<Chan<Duration>>(1);
  node.manager->pingChannels().Store("peer-x", waiting);

  node.manager->handlePong(stream, Message(2, StampOf(kNow - milliseconds(10)), 8));

  EXPECT_EQ(capture.Count("Invalid pong message size: 8, expected 9, peer_id=peer-x"), 1u);
  EXPECT_EQ(waiting->TryRecv(), std::nullopt);
  EXPECT_EQ(pair.client->GetAvgRTT(), Duration::zero());
}

TEST(Ping, LinkedPeerAnswersWithAPositiveRTT) {
  logger::ScopedLogCapture capture;
  NodePair nodes;
  std::string addr = nodes.b.ListenTcp();
  auto connected = nodes.a.manager->Connect(nodes.b.id, TestNode::PeerAt(nodes.b, {addr}));
  ASSERT_TRUE(connected) << connected.error().message();
  // Until its first pong a new direct session is not yet the one to use.
  ASSERT_TRUE(
      WaitUntil([&] { return nodes.a.manager->getOrCreateSession(nodes.b.id) != nullptr; }));

  auto rtt = nodes.a.manager->Ping(nodes.b.id, seconds(5));
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GT(*rtt, Duration::zero());
  EXPECT_EQ(capture.Count("Ping success: peer_id=" + nodes.b.id + ", rtt=" + FormatDuration(*rtt) +
                          ", protocol=tcp"),
            1u);
  EXPECT_FALSE(nodes.a.manager->pingChannels().Load(nodes.b.id).has_value());
  // The sample landed on the session that carries the peer.
  auto session = nodes.a.manager->peerSessions().Load(nodes.b.id);
  ASSERT_TRUE(session.has_value());
  EXPECT_GT((*session)->GetAvgRTT(), Duration::zero());
}

TEST(Ping, UnansweredPingTimesOutAndLeavesNoQueue) {
  TestNode node;
  RawPeer silent("peer-silent", "tcp");
  ASSERT_TRUE(silent.session());
  silent.RegisterAsRelayed(*node.manager);

  const Duration timeout = milliseconds(200);
  auto rtt = node.manager->Ping(silent.id(), timeout);
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.error().message(), "ping timeout after " + FormatDuration(timeout));
  EXPECT_EQ(rtt.error().message(), "ping timeout after 200ms");
  EXPECT_FALSE(node.manager->pingChannels().Load(silent.id()).has_value());

  // The ping did go out, on a new control stream: kind byte, then the frame.
  ASSERT_TRUE(silent.WaitForBytes(0, 18));
  auto bytes = silent.StreamBytes(0);
  EXPECT_EQ(bytes[0], kStreamKindControl);
  EXPECT_EQ(bytes[1], 1);                      // ping
  EXPECT_EQ(LoadBE32(bytes.data() + 2), 8u);   // body
  EXPECT_EQ(LoadBE32(bytes.data() + 14), 0u);  // end marker
}

TEST(Ping, PeerWithoutSessionFails) {
  TestNode node;
  auto rtt = node.manager->Ping("nobody", seconds(1));
  ASSERT_FALSE(rtt);
  EXPECT_EQ(rtt.error().message(), "no active session for peer nobody");
  EXPECT_FALSE(node.manager->pingChannels().Load("nobody").has_value());
}

TEST(PingStreams, OpensAControlStreamWhenThePeerHasNoneAndReusesIt) {
  logger::ScopedLogCapture capture;
  TestNode node({}, FixedClock(kNow));
  RawPeer peer("peer-p", "tcp");
  ASSERT_TRUE(peer.session());
  peer.RegisterAsCurrent(*node.manager);
  // A peer whose current session has ended is skipped.
  RawPeer gone("peer-gone", "tcp");
  ASSERT_TRUE(gone.session());
  gone.RegisterAsCurrent(*node.manager);
  ASSERT_TRUE(gone.session()->Close());

  node.manager->PingStreams();
  EXPECT_EQ(capture.Count(
                "No active control streams found for periodic ping, creating one: peer_id=peer-p"),
            1u);
  EXPECT_EQ(capture.Count("periodic ping, creating one: peer_id=peer-gone"), 0u);
  EXPECT_TRUE(node.manager->Streams().StreamsOf("peer-gone", kStreamKindControl).empty());
  EXPECT_EQ(node.manager->Streams().StreamsOf("peer-p", kStreamKindControl).size(), 1u);

  std::vector<std::uint8_t> expected{kStreamKindControl};
  auto ping = ControlFrame(1, StampOf(kNow));
  expected.insert(expected.end(), ping.begin(), ping.end());
  ASSERT_TRUE(peer.WaitForBytes(0, expected.size()));
  EXPECT_EQ(peer.StreamBytes(0), expected);

  // The next round pings the stream it opened instead of opening another.
  node.manager->PingStreams();
  expected.insert(expected.end(), ping.begin(), ping.end());
  ASSERT_TRUE(peer.WaitForBytes(0, expected.size()));
  EXPECT_EQ(peer.StreamBytes(0), expected);
  EXPECT_EQ(peer.StreamCount(), 1u);
  EXPECT_EQ(capture.Count("No active control streams found"), 1u);
}

}  // namespace
}  // namespace ostrel::connection::testing
