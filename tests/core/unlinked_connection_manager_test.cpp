/*
 * Checks a connection manager that has no transport. Every peer is reported disconnected and every
 * address list is empty. Each operation that needs a link or a transport fails with a fixed
 * message naming the peer or transport, while teardown calls and empty requests succeed.
 */
#include "core/unlinked_connection_manager.h"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "buffer/buffer.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;

constexpr char kPeer[] = "7Yk3peerNodeId";

TEST(UnlinkedConnectionManagerTest, ReportsEveryPeerDisconnected) {
  auto manager = NewUnlinkedConnectionManager();
  auto status = manager->GetPeerStatus(kPeer);
  ASSERT_TRUE(status.has_value());
  // The expected status has the text Disconnected and empty second and third fields.
  EXPECT_EQ(*status, (types::PeerConnectionStatus{"Disconnected", "", {}}));
  EXPECT_FALSE(manager->IsConnected(kPeer));
  EXPECT_FALSE(manager->IsRelayOnly(kPeer));
  EXPECT_TRUE(manager->ListConnections().empty());
  EXPECT_TRUE(manager->GetListenAddresses().empty());
  EXPECT_TRUE(manager->GetRelayAddresses().empty());
}

TEST(UnlinkedConnectionManagerTest, RefusesWhatNeedsALink) {
  auto manager = NewUnlinkedConnectionManager();
  buffer::Buffer packet;
  buffer::Buffer* batch[] = {&packet};
  // One packet in the batch, with one offset and one length to match it.
  const std::int64_t offsets[] = {17};
  const std::int64_t lengths[] = {20};
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  const Case cases[] = {
      {"Connect", [&] { return manager->Connect(kPeer, config::PeerConfig{}); },
       std::string("no transport available to reach peer ") + kPeer},
      {"SendBatch", [&] { return manager->SendBatch(kPeer, batch, offsets, lengths); },
       std::string("peer not connected: ") + kPeer},
      {"SendZeroCopy", [&] { return manager->SendZeroCopy(kPeer, packet, 17, 20); },
       std::string("peer not connected: ") + kPeer},
      {"Ping",
       [&]() -> Status {
         // Ping returns a result carrying a value rather than a Status, so the lambda maps it to
         // Ok, or to a failure carrying the same error.
         auto rtt = manager->Ping(kPeer, 2s);
         if (rtt) return Ok();
         return Fail(rtt.error());
       },
       std::string("peer not connected: ") + kPeer},
      {"StartHolePunch", [&] { return manager->StartHolePunch(kPeer); },
       std::string("peer not connected: ") + kPeer},
      {"Listen", [&] { return manager->Listen("tcp", "0.0.0.0:51820"); },
       "transport not available: tcp"},
      {"UpdateRelayConnections",
       [&] { return manager->UpdateRelayConnections({"tcp://192.0.2.1:9000"}); },
       "transport not available: relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result.has_value());
    // Only the message is compared, so its exact wording is part of the tested behavior.
    EXPECT_EQ(result.error().message(), c.want);
  }
}

TEST(UnlinkedConnectionManagerTest, TeardownAndEmptyRequestsSucceed) {
  auto manager = NewUnlinkedConnectionManager();
  // AddExternalAddress and PingStreams return nothing; they only need to return normally.
  manager->AddExternalAddress("kcp", "198.51.100.7:4000");
  manager->PingStreams();
  EXPECT_TRUE(manager->Disconnect(kPeer).has_value());
  EXPECT_TRUE(manager->StopListen("tcp").has_value());
  EXPECT_TRUE(manager->StopAllListeners().has_value());
  // An empty relay list succeeds, while a non-empty one is refused.
  EXPECT_TRUE(manager->UpdateRelayConnections({}).has_value());
  EXPECT_TRUE(manager->ListConnections().empty());
}

}  // namespace
}  // namespace ostrel::core
