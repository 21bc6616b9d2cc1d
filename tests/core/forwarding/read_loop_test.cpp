// The read loop against an in-memory TUN device, the real route table and a
// recording connection manager: grouping of consecutive packets per peer,
// broadcasts, dropped packets, reconnection after failed sends, and how the
// loop ends. Every rig also checks, when it goes, that all buffers went back
// to the r.pool.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_fixture.h"

namespace ostrel::core::forwarding_test {
namespace {

using Tags = std::vector<std::pair<std::string, std::vector<std::uint8_t>>>;

TEST(ReadLoopTest, ConsecutivePacketsForOnePeerTravelInOneBatch) {
  Rig r;
  r.Build();
  r.ReadAll({IPv4Packet(kAddrA, 1), IPv4Packet(kAddrA, 2, 1400), IPv4Packet(kAddrB, 3),
             IPv6Packet(IPv6({0xfd, 0x00, 0x00, 0x0a}, 9))});
  // The IPv6 packet is for A too, but B stands between.
  Tags expected = {{kPeerA, {1, 2}}, {kPeerB, {3}}, {kPeerA, {0}}};
  EXPECT_EQ(r.SentTags(), expected);

  auto sends = r.conn->Sends();
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_TRUE(sends[0].batch);
  EXPECT_EQ(sends[0].packets[1], IPv4Packet(kAddrA, 2, 1400));
  EXPECT_EQ(sends[2].packets[0], IPv6Packet(IPv6({0xfd, 0x00, 0x00, 0x0a}, 9)));
  EXPECT_EQ(r.reconnector.resets(), (std::vector<std::string>{kPeerA, kPeerB, kPeerA}));
  EXPECT_EQ(r.capture.Count("Starting packet read loop with batch mode"), 1u);
  EXPECT_EQ(r.capture.Count("Using batch size from device: 8"), 1u);
}

TEST(ReadLoopTest, UnroutablePacketSplitsTheGroupAndIsLoggedOnce) {
  Rig r;
  r.Build();
  r.ReadAll({IPv4Packet(kAddrA, 1), IPv4Packet(kUnrouted, 2), IPv4Packet(kAddrA, 3)});
  Tags expected = {{kPeerA, {1}}, {kPeerA, {3}}};
  EXPECT_EQ(r.SentTags(), expected);
  ASSERT_EQ(r.capture.Count("Dropping outbound TUN packet after route resolution failed"), 1u);
  EXPECT_EQ(r.capture.Count("packet={ip=4, proto=udp, src=172.16.0.1, dst=192.168.77.1, len=28}, "
                            "error=no route found for 192.168.77.1"),
            1u);
}

TEST(ReadLoopTest, MalformedPacketsAreDroppedAndTheLoopGoesOn) {
  Rig r;
  r.Build();
  auto shortV4 = IPv4Packet(kAddrA, 1);
  shortV4.resize(19);
  auto version5 = IPv4Packet(kAddrA, 2);
  version5[0] = 0x55;
  auto shortV6 = IPv6Packet(IPv6({0xfd, 0x00, 0x00, 0x0a}, 1), 39);
  // Moved in one by one, not copied from a list, so that the empty packet
  // keeps its storage.
  std::vector<std::vector<std::uint8_t>> packets;
  packets.push_back(std::move(shortV4));
  packets.push_back(IPv4Packet(kAddrA, 3));
  packets.push_back(EmptyPacket());
  packets.push_back(std::move(version5));
  packets.push_back(IPv4Packet(kAddrA, 4));
  packets.push_back(std::move(shortV6));
  packets.push_back(IPv4Packet(kAddrA, 5));
  r.ReadAll(std::move(packets));

  // Each bad packet (the empty one too) ends the group before it.
  Tags expected = {{kPeerA, {3}}, {kPeerA, {4}}, {kPeerA, {5}}};
  EXPECT_EQ(r.SentTags(), expected);
  // The empty read is dropped without a word.
  EXPECT_EQ(r.capture.Count("Dropping outbound TUN packet"), 3u);
  EXPECT_EQ(r.capture.Count("error=packet too short"), 1u);
  EXPECT_EQ(r.capture.Count("error=unsupported protocol version: 5"), 1u);
  EXPECT_EQ(r.capture.Count("packet={ipv6(truncated,len=39)}, error=ipv6 packet too short"), 1u);
}

TEST(ReadLoopTest, BroadcastsGoToEveryConnectedPeerWhenEnabled) {
  struct Case {
    std::string name;
    bool enable;
    std::vector<std::string> connected;
    Tags expected;
  };
  const std::vector<Case> cases = {
      {"disabled", false, {kPeerA, kPeerB}, {{kPeerB, {4}}}},
      {"enabled",
       true,
       {kPeerA, kPeerB},
       {{kPeerA, {1, 2, 0}}, {kPeerB, {1, 2, 0}}, {kPeerB, {4}}}},
      {"enabled, nobody connected", true, {}, {{kPeerB, {4}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    for (const auto& peer : c.connected)
      r.conn->SetConnected(peer, true);
    r.Build(8, BroadcastSection(c.enable));

    r.ReadAll({IPv4Packet({255, 255, 255, 255}, 1), IPv4Packet({239, 1, 2, 3}, 2),
               IPv6Packet(IPv6({0xff, 0x02}, 1)), IPv4Packet(kAddrB, 4)});
    EXPECT_EQ(r.SentTags(), c.expected);
    // A disabled broadcast is dropped silently.
    EXPECT_EQ(r.capture.Count("Dropping outbound TUN packet"), 0u);
  }
}

TEST(ReadLoopTest, BroadcastFailureToOnePeerStillReachesTheOthers) {
  Rig r;
  r.conn->SetConnected(kPeerA, true);
  r.conn->SetConnected(kPeerB, true);
  r.conn->SetSendFails(kPeerA, true);
  r.Build(8, BroadcastSection(true));
  r.ReadAll({IPv4Packet({224, 0, 0, 251}, 1)});
  Tags expected = {{kPeerA, {1}}, {kPeerB, {1}}};
  EXPECT_EQ(r.SentTags(), expected);
  EXPECT_EQ(r.capture.Count("Error broadcasting batch to peer: peer_id=peer-a, error=send failed"),
            1u);
  // Broadcasts leave the back-off alone.
  EXPECT_TRUE(r.reconnector.askedFor().empty());
  EXPECT_TRUE(r.reconnector.resets().empty());
}

// One packet per read, so that each makes its own SendBatch.
TEST(ReadLoopTest, FailedSendsReconnectAsTheBackOffAllowsAndSuccessResetsIt) {
  Rig r;
  const std::string kUnconfigured = "peer-c";
  r.Build(1);
  ASSERT_TRUE(r.router->AddRoute(*net::IpNet::ParseCIDR("10.3.0.0/16"), kUnconfigured));
  r.conn->SetSendFails(kPeerA, true);
  r.conn->SetSendFails(kUnconfigured, true);
  std::thread loop([&] { r.forwarder->ReadLoop(); });
  // Every send ends in a reset (success) or a question to the back-off
  // (failure); waiting for that answer orders the test after the loop's work.
  auto answers = [&] { return r.reconnector.askedFor().size() + r.reconnector.resets().size(); };
  auto inject = [&](std::vector<std::vector<std::uint8_t>> packets) {
    size_t before = answers();
    for (auto& p : packets)
      r.tun->InjectPacket(std::move(p));
    EXPECT_TRUE(Eventually([&] { return answers() >= before + packets.size(); }));
  };

  inject({IPv4Packet(kAddrA, 1), IPv4Packet(kAddrA, 2), IPv4Packet(kAddrA, 3)});
  EXPECT_EQ(r.reconnector.askedFor().size(), 3u);
  EXPECT_EQ(r.reconnector.connects(), std::vector<std::string>{kPeerA});
  EXPECT_EQ(r.capture.Count("Error sending batch to peer (triggering reconnect): peer_id=peer-a, "
                            "count=1, error=send failed"),
            1u);

  r.conn->SetSendFails(kPeerA, false);
  inject({IPv4Packet(kAddrA, 4)});
  r.conn->SetSendFails(kPeerA, true);
  inject({IPv4Packet(kAddrA, 5)});
  // A peer the configuration does not know gets no connection attempt.
  inject({IPv4Packet({10, 3, 0, 1}, 6)});

  ASSERT_TRUE(r.tun->Close());
  loop.join();
  EXPECT_EQ(r.reconnector.resets(), std::vector<std::string>{kPeerA});
  EXPECT_EQ(r.reconnector.connects(), (std::vector<std::string>{kPeerA, kPeerA}));
  EXPECT_EQ(r.reconnector.askedFor().back(), kUnconfigured);
  EXPECT_EQ(r.capture.Count("Attempting to reconnect"), 0u);
}

TEST(ReadLoopTest, ReadErrorEndsTheLoopAndIsLoggedOnlyWhileRunning) {
  struct Case {
    int batchSize;
    bool running;
    std::string line;
    size_t count;
  };
  const std::vector<Case> cases = {
      {8, false, "Error batch reading from TUN", 0},
      {8, true,
       "Error batch reading from TUN: error=failed to batch read from TUN: file already "
       "closed",
       1},
      {0, false, "Error reading from TUN", 0},
      {0, true, "Error reading from TUN: error=failed to batch read from TUN", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + (c.running ? " (running)" : ""));
    Rig r;
    r.running = c.running;
    r.Build(c.batchSize);
    r.ReadAll({IPv4Packet(kAddrA, 1)});
    EXPECT_EQ(r.conn->Sends().size(), 1u);
    EXPECT_EQ(r.capture.Count(c.line), c.count);
  }
}

TEST(ReadLoopTest, SingleModeSendsEachPacketByItself) {
  Rig r;
  r.conn->SetConnected(kPeerA, true);
  r.conn->SetConnected(kPeerB, true);
  r.conn->SetSendFails(kPeerB, true);
  r.Build(0, BroadcastSection(true));
  r.ReadAll({IPv4Packet(kAddrA, 1), IPv4Packet(kAddrA, 2), IPv4Packet(kUnrouted, 3),
             IPv4Packet({255, 255, 255, 255}, 4), IPv4Packet(kAddrB, 5), IPv4Packet(kAddrB, 6)});

  Tags expected = {{kPeerA, {1}}, {kPeerA, {2}}, {kPeerA, {4}},
                   {kPeerB, {4}}, {kPeerB, {5}}, {kPeerB, {6}}};
  EXPECT_EQ(r.SentTags(), expected);
  for (const auto& send : r.conn->Sends())
    EXPECT_FALSE(send.batch);
  EXPECT_EQ(r.capture.Count("Starting packet read loop with single mode"), 1u);
  // Unroutable packets are dropped silently in this form.
  EXPECT_EQ(r.capture.Count("Dropping outbound TUN packet"), 0u);
  EXPECT_EQ(r.capture.Count("Error broadcasting packet to peer: peer_id=peer-b, error=send failed"),
            1u);
  EXPECT_EQ(r.capture.Count("Error sending packet to peer: peer_id=peer-b, error=send failed"), 2u);
  // The back-off allows one attempt of the two failures.
  EXPECT_EQ(r.capture.Count("Attempting to reconnect to peer: peer_id=peer-b"), 1u);
  EXPECT_EQ(r.reconnector.connects(), std::vector<std::string>{kPeerB});
  EXPECT_EQ(r.reconnector.resets(), (std::vector<std::string>{kPeerA, kPeerA}));
}

}  // namespace
}  // namespace ostrel::core::forwarding_test
