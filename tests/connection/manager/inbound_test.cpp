// The inbound path: an accepted connection is checked against the routed
// ranges, handshaken, turned into a server-role session and made the peer's
// current session.
//
//   TestNode a (dialler, client role)            TestNode b (listener)
//   dialAndHandshake --- tcp|ws 127.0.0.1:<Q> --> accept -> route check ->
//                                                 handshake -> session ->
//                                                 peerSessions[a]
//   TestNode c (not trusted by b) ---- tcp ----> refused by the handshake

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/manager/manager_fixture.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class InboundTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InboundTest, AcceptedSessionBecomesThePeersCurrentOne) {
  const std::string protocol = GetParam();
  logger::ScopedLogCapture logs;
  NodePair pair;
  const std::string addr = pair.b.Listen(protocol);

  auto client = pair.a.manager->dialAndHandshake(pair.b.id, addr);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(WaitUntil([&] { return pair.b.manager->IsConnected(pair.a.id); }));

  auto accepted = pair.b.manager->peerSessions().Load(pair.a.id);
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ((*accepted)->Protocol(), protocol);
  EXPECT_FALSE((*accepted)->IsClient());
  EXPECT_EQ((*accepted)->PeerID(), pair.a.id);
  const auto peers = pair.b.manager->ListConnections();
  EXPECT_NE(std::find(peers.begin(), peers.end(), pair.a.id), peers.end());
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count(fmt::format("Connected to peer (inbound): peer_id={}, protocol={}, "
                                  "remote_addr=127.0.0.1:",
                                  pair.a.id, protocol)) == 1;
  }));

  // The session's accept loop runs: a stream the dialler opens is served.
  auto control =
      pair.a.manager->Streams().GetOrCreateStream(pair.b.id, *client, kStreamKindControl);
  ASSERT_TRUE(control) << control.error().message();
  EXPECT_TRUE(WaitUntil([&] {
    return pair.b.manager->Streams()
        .StreamsOf(pair.a.id, kStreamKindControl)
        .contains((*control)->StreamID());
  }));

  // When the dialler goes away, the acceptor notices and forgets the session.
  (void)(*client)->Close();
  EXPECT_TRUE(WaitUntil([&] { return !pair.b.manager->IsConnected(pair.a.id); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, InboundTest, ::testing::Values("tcp", "ws"));

TEST(InboundRefusalTest, UnknownNodeIsRefusedByTheHandshake) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  TestNode stranger;
  stranger.Trust(pair.b);
  const std::string addr = pair.b.ListenTcp();

  auto client = stranger.manager->dialAndHandshake(pair.b.id, addr);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), HasSubstr("handshake rejected by server"));
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count("Server handshake failed: protocol=tcp, remote_addr=127.0.0.1:") == 1;
  }));
  EXPECT_FALSE(pair.b.manager->IsConnected(stranger.id));
  EXPECT_FALSE(pair.b.manager->peerSessions().Load(stranger.id));
  EXPECT_FALSE(pair.b.manager->directPeerSessions().Load(stranger.id));

  // A trusted node still gets in afterwards.
  auto trusted = pair.a.manager->dialAndHandshake(pair.b.id, addr);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_TRUE(WaitUntil([&] { return pair.b.manager->IsConnected(pair.a.id); }));
  (void)(*trusted)->Close();
}

TEST(InboundRefusalTest, ConnectionFromARoutedRangeIsClosedBeforeTheHandshake) {
  struct Case {
    std::string route;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"127.0.0.0/8", true},
      {"127.0.0.1", true},  // a single address is a /32
      {"10.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    logger::ScopedLogCapture logs;
    NodePair pair;
    pair.b.config->routes = {{c.route, pair.a.id, 0}};
    const std::string addr = pair.b.ListenTcp();

    auto client = pair.a.manager->dialAndHandshake(pair.b.id, addr);
    if (!c.refused) {
      ASSERT_TRUE(client) << client.error().message();
      EXPECT_TRUE(WaitUntil([&] { return pair.b.manager->IsConnected(pair.a.id); }));
      EXPECT_EQ(logs.Count("Rejecting inbound connection"), 0u);
      (void)(*client)->Close();
      continue;
    }
    // The request the dialler sent was never read: no answer byte came back.
    ASSERT_FALSE(client);
    EXPECT_THAT(client.error().message(), StartsWith("handshake failed: failed to "));
    EXPECT_TRUE(WaitUntil([&] {
      return logs.Count(
                 "Rejecting inbound connection from route CIDR: protocol=tcp, "
                 "remote_addr=127.0.0.1:") == 1;
    }));
    EXPECT_EQ(logs.Count("Failed to read handshake request"), 0u);
    EXPECT_EQ(logs.Count("Authentication failed"), 0u);
    EXPECT_EQ(logs.Count("Server handshake failed"), 0u);
    EXPECT_FALSE(pair.b.manager->IsConnected(pair.a.id));
  }
}

}  // namespace
}  // namespace ostrel::connection::testing
