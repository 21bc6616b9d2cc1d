// What the manager does when one of a peer's sessions ends: another live
// direct session or the relayed standby takes over quietly, and the peer is
// reported gone only when the ended session was the current one and nothing
// alive remains.
//
//   TestNode a                                   TestNode b
//   Connect --- tcp 127.0.0.1:<P> (session 1) -->  tcp listener
//           --- ws  127.0.0.1:<Q> (session 2) -->  ws listener
//   a closes its end of one session, then of the other.
//
// The single-manager cases use session pairs linked over loopback TCP; the
// test closes the manager's end.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/manager/manager_fixture.h"
#include "connection/streams_fixture.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

using std::chrono::milliseconds;

TEST(SessionEndTest, SecondDirectSessionTakesOverThenTheLastEndReportsThePeerGone) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  auto bus = eventbus::NewEventBus();
  auto gone = bus->Subscribe<event::EvtPeerDisconnected>();
  ASSERT_TRUE(gone);
  Manager& a = *pair.a.manager;
  a.SetEventBus(bus);
  const std::string& peer = pair.b.id;
  ASSERT_TRUE(
      a.Connect(peer, TestNode::PeerAt(pair.b, {pair.b.Listen("tcp"), pair.b.Listen("ws")})));
  auto sessions = DirectSessionsOf(a, peer);
  ASSERT_EQ(sessions.size(), 2u);
  // Each probe's first pong measures its session, and the probe then
  // activates it, which may change the current session; only after both
  // activations is the current one settled.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& s : sessions) {
      if (!a.recentDirectSessionRTT(s, a.wallNow())) return false;
    }
    for (const char* protocol : {"tcp", "ws"}) {
      if (logs.Count(fmt::format("Direct data stream ready: peer={}, protocol={},", peer,
                                 protocol)) == 0) {
        return false;
      }
    }
    return true;
  }));

  auto first = CurrentSession(a, peer);
  ASSERT_TRUE(first);
  auto second = first == sessions[0] ? sessions[1] : sessions[0];
  (void)first->Close();
  const std::string closedLine = fmt::format("Peer session closed: peer_id={}", peer);
  ASSERT_TRUE(WaitUntil([&] { return logs.Count(closedLine) == 1; }));
  EXPECT_EQ(CurrentSession(a, peer), second);
  EXPECT_EQ(DirectSessionsOf(a, peer), std::vector<std::shared_ptr<Session>>{second});
  EXPECT_EQ(logs.Count(fmt::format(
                "Active session closed ({}), switching to another direct session ({}): peer_id={}",
                first->Protocol(), second->Protocol(), peer)),
            1u);
  EXPECT_TRUE(a.IsConnected(peer));
  EXPECT_FALSE((*gone)->Out().TryRecv().has_value());

  (void)second->Close();
  auto event = (*gone)->Out().RecvUntil(Clock::now() + kWait);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(std::any_cast<event::EvtPeerDisconnected>(*event).peerId, peer);
  EXPECT_EQ(logs.Count(fmt::format("Peer disconnected: peer_id={}, protocol={}, "
                                   "reason=session_closed",
                                   peer, second->Protocol())),
            1u);
  EXPECT_FALSE(a.IsConnected(peer));
  EXPECT_FALSE(a.directPeerSessions().Load(peer).has_value());
  EXPECT_EQ(logs.Count(closedLine), 1u);
}

TEST(SessionEndTest, EndedDirectPrimaryFallsBackToTheRelayedStandby) {
  const std::string peer = "fallback-peer";
  logger::ScopedLogCapture logs;
  TestNode node;
  Manager& m = *node.manager;
  auto direct = MakeSessionPair(peer, "tcp");
  direct.client->UpdateRTT(milliseconds(4));
  m.setActiveSession(peer, direct.client);
  auto relay = MakeSessionPair(peer, "relay");
  m.registerRelaySession(peer, relay.client);
  ASSERT_EQ(CurrentSession(m, peer), direct.client);
  m.runAcceptStreamLoop(peer, direct.client);

  (void)direct.client->Close();
  ASSERT_TRUE(WaitUntil(
      [&] { return logs.Count(fmt::format("Peer session closed: peer_id={}", peer)) == 1; }));
  EXPECT_EQ(CurrentSession(m, peer), relay.client);
  EXPECT_EQ(logs.Count(fmt::format(
                "Active session closed (tcp), falling back to relay session: peer_id={}", peer)),
            1u);
  EXPECT_EQ(logs.Count("Peer disconnected"), 0u);
  EXPECT_TRUE(m.Streams().StreamsOf(peer, kStreamKindData).empty());
  EXPECT_FALSE(m.directPeerSessions().Load(peer).has_value());
}

TEST(SessionEndTest, SessionThatWasNotCurrentEndsWithTheDebugLineOnly) {
  const std::string peer = "side-peer";
  logger::ScopedLogCapture logs;
  TestNode node;
  Manager& m = *node.manager;
  auto primary = MakeSessionPair(peer, "tcp");
  primary.client->UpdateRTT(milliseconds(1));
  m.setActiveSession(peer, primary.client);
  auto side = MakeSessionPair(peer, "tcp");
  m.addDirectSession(peer, side.client);
  m.runAcceptStreamLoop(peer, side.client);

  // The peer closes its end: the loop notices on its own.
  (void)side.server->Close();
  ASSERT_TRUE(WaitUntil(
      [&] { return logs.Count(fmt::format("Peer session closed: peer_id={}", peer)) == 1; }));
  EXPECT_FALSE(side.client->IsActive());
  EXPECT_EQ(CurrentSession(m, peer), primary.client);
  EXPECT_EQ(DirectSessionsOf(m, peer), std::vector<std::shared_ptr<Session>>{primary.client});
  EXPECT_EQ(logs.Count("Active session closed"), 0u);
  EXPECT_EQ(logs.Count("Peer disconnected"), 0u);
}

TEST(SessionEndTest, LastRelayedSessionEndingReportsThePeerGone) {
  const std::string peer = "relayed-peer";
  logger::ScopedLogCapture logs;
  TestNode node;
  Manager& m = *node.manager;
  auto relay = MakeSessionPair(peer, "relay");
  m.registerRelaySession(peer, relay.client);
  m.runAcceptStreamLoop(peer, relay.client);

  (void)relay.client->Close();
  ASSERT_TRUE(WaitUntil([&] {
    return logs.Count(fmt::format(
               "Peer disconnected: peer_id={}, protocol=relay, reason=session_closed", peer)) == 1;
  }));
  EXPECT_FALSE(m.relayPeerSessions().Load(peer).has_value());
  EXPECT_FALSE(m.peerSessions().Load(peer).has_value());
  EXPECT_FALSE(m.IsConnected(peer));
}

}  // namespace
}  // namespace ostrel::connection::testing
