/*
 * Checks the initial connection phase. ConnectPeers starts one background attempt per configured
 * peer except the node's own id, limits how many run at once by a slot count, logs each outcome
 * and a closing line, and stops waiting once the token is cancelled. WaitForTasks lets a test read
 * calls and logs only after every started attempt has ended.
 */
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor_fixture.h"

namespace ostrel::core::supervision_test {
namespace {

using ConnectPeersTest = SupervisorTest;

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST_F(ConnectPeersTest, WithoutPeersReturnsAtOnceAndLogsNothing) {
  auto& s = Make();
  ASSERT_TRUE(s->ConnectPeers().has_value());
  s->WaitForTasks();
  EXPECT_TRUE(connMgr_->ConnectCalls().empty());
  EXPECT_EQ(capture_.Count("Connecting to peers"), 0u);
  EXPECT_EQ(capture_.Count("Peer connection phase completed"), 0u);
}

TEST_F(ConnectPeersTest, RunsAtMostTenAtOnceAndReturnsOnceTheLastHasASlot) {
  constexpr int kPeers = 25;
  for (int i = 0; i < kPeers; ++i)
    AddPeer("peer-" + std::to_string(i));
  AddPeer(SelfId());
  auto& s = Make();
  connMgr_->HoldConnects(true);

  // Runs on another thread, because with connects held the call blocks while it waits for a slot
  // for the remaining peers.
  auto connecting = std::async(std::launch::async, [s] { return s->ConnectPeers(); });
  ASSERT_TRUE(connMgr_->WaitForConnectCalls(10, kPatience));
  // Every slot is held by an attempt that cannot end yet.
  EXPECT_NE(connecting.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // Ten held attempts and no eleventh call, so the default slot count here is 10.
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 10u);

  connMgr_->HoldConnects(false);
  ASSERT_EQ(connecting.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(connecting.get().has_value());
  s->WaitForTasks();

  const auto calls = connMgr_->ConnectCalls();
  EXPECT_EQ(calls.size(), static_cast<size_t>(kPeers));
  EXPECT_FALSE(Contains(calls, SelfId()));
  EXPECT_EQ(connMgr_->MaxConnectsInFlight(), 10);
  // The count of 26 includes the own id, which is counted as a peer but never connected, so 25
  // connect calls and 25 success lines follow.
  EXPECT_EQ(capture_.Count("Connecting to peers: count=26"), 1u);
  // Count matches the prefix, so this counts one success line per numbered peer.
  EXPECT_EQ(capture_.Count("Connected to peer: peer_id=peer-"), static_cast<size_t>(kPeers));
  EXPECT_EQ(capture_.Count("Peer connection phase completed"), 1u);
}

TEST_F(ConnectPeersTest, EachOutcomeIsLoggedAndCompletionComesLast) {
  AddPeer("good");
  AddPeer("bad");
  connMgr_->SetConnectFails("bad", true);
  auto& s = Make();
  ASSERT_TRUE(s->ConnectPeers().has_value());
  s->WaitForTasks();

  const auto lines = capture_.Lines();
  auto indexOf = [&](const std::string& text) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(text) != line.npos; });
    // Index of the first captured line holding the text, or -1 when no line does.
    return it == lines.end() ? -1 : static_cast<int>(it - lines.begin());
  };
  const int failed = indexOf("Failed to connect to peer: peer_id=bad, error=connect failed");
  const int connected = indexOf("Connected to peer: peer_id=good");
  const int completed = indexOf("Peer connection phase completed");
  ASSERT_GE(failed, 0);
  ASSERT_GE(connected, 0);
  EXPECT_GT(completed, failed);
  EXPECT_GT(completed, connected);
  // A failed attempt is logged at warning level.
  EXPECT_NE(lines[static_cast<size_t>(failed)].find("WARN"), std::string::npos);
}

TEST_F(ConnectPeersTest, CancellationEndsTheWaitForASlot) {
  for (int i = 0; i < 5; ++i)
    AddPeer("peer-" + std::to_string(i));
  PeerSupervisorOptions options;
  // With two slots and connects held, the third peer waits for a slot, and only cancellation can
  // end ConnectPeers.
  options.connectSlots = 2;
  auto& s = Make(options);
  connMgr_->HoldConnects(true);

  auto connecting = std::async(std::launch::async, [s] { return s->ConnectPeers(); });
  ASSERT_TRUE(connMgr_->WaitForConnectCalls(2, kPatience));
  ctx_->Cancel();
  ASSERT_EQ(connecting.wait_for(kPatience), std::future_status::ready);

  connMgr_->HoldConnects(false);
  s->WaitForTasks();
  // The three peers still waiting for a slot were never tried, yet the closing line is still
  // logged once.
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 2u);
  EXPECT_EQ(capture_.Count("Peer connection phase completed"), 1u);
}

TEST_F(ConnectPeersTest, OwnIdIsNeverConnectedNorBackedOff) {
  AddPeer(SelfId());
  AddPeer("other");
  connMgr_->SetConnectFails("other", true);
  auto& s = Make();
  ASSERT_TRUE(s->ConnectPeers().has_value());
  s->CheckAndReconnectPeers();
  s->WaitForTasks();

  // Two calls for other at one clock instant: the initial phase left no back-off entry that
  // refused the periodic pass that followed. The own id got no call from either step.
  EXPECT_EQ(connMgr_->ConnectCalls(), (std::vector<std::string>{"other", "other"}));
  // An entry made by either step would refuse this at the same instant.
  EXPECT_TRUE(s->ShouldReconnect(SelfId()));
  // The periodic pass recorded an attempt for other, so a call at the same instant is refused.
  EXPECT_FALSE(s->ShouldReconnect("other"));
}

TEST_F(ConnectPeersTest, ABackgroundAttemptMayOutliveEveryOtherHolder) {
  AddPeer("peer");
  // The weak pointer watches the supervisor without keeping it alive.
  std::weak_ptr<PeerSupervisor> watch = Make();
  connMgr_->HoldConnects(true);
  supervisor_->ConnectInBackground("peer", *config_->GetPeerConfig("peer"));
  ASSERT_TRUE(connMgr_->WaitForConnectCalls(1, kPatience));

  // The attempt holds the supervisor; its end releases it on the task's own
  // thread, whose destructor must not wait for that thread.
  supervisor_.reset();
  // The supervisor is still alive after the fixture dropped its pointer, so the held background
  // attempt keeps a reference to it.
  EXPECT_FALSE(watch.expired());
  connMgr_->HoldConnects(false);
  // Releasing the attempt lets it end and drop the last reference.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace ostrel::core::supervision_test
