/*
 * Checks the periodic reconnect pass and the connection loop around it. A pass attempts each
 * configured peer that is not connected, gated by the shared back-off. It also clears the back-off
 * of peers it finds connected and starts a hole punch for relay-only ones. The loop runs a pass
 * and then pings streams on each 60 s tick, reacts to disconnect events from the bus, and leaves
 * on cancellation or when a tick finds the running flag false.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor_fixture.h"

namespace ostrel::core::supervision_test {
namespace {

using std::chrono::seconds;

using PeriodicPassTest = SupervisorTest;
using ConnectionLoopTest = SupervisorTest;

TEST_F(PeriodicPassTest, UnreachablePeerIsRetriedOnlyWhenItsWaitIsOver) {
  AddPeer("down");
  connMgr_->SetConnectFails("down", true);
  auto& s = Make();

  // Passes at 0, 1, 5 and 6 s: attempts at 0 and 5.
  for (Duration at : {seconds(0), seconds(1), seconds(4), seconds(1)}) {
    clock_.Advance(at);
    s->CheckAndReconnectPeers();
    s->WaitForTasks();
  }
  EXPECT_EQ(connMgr_->ConnectCalls(), (std::vector<std::string>{"down", "down"}));
  EXPECT_EQ(capture_.Count("Periodic reconnection failed: peer_id=down, error=connect failed"), 2u);
}

TEST_F(PeriodicPassTest, ConnectedPeerLosesItsBackoffAndTheAttemptIsNotReset) {
  AddPeer("flaky");
  auto& s = Make();
  s->CheckAndReconnectPeers();  // not connected: attempt, which succeeds
  s->WaitForTasks();
  ASSERT_EQ(connMgr_->ConnectCalls().size(), 1u);
  EXPECT_EQ(capture_.Count("Periodic reconnection successful: peer_id=flaky"), 1u);
  // A successful periodic attempt leaves the back-off in place...
  connMgr_->SetConnected("flaky", false);
  s->CheckAndReconnectPeers();
  s->WaitForTasks();
  // Still one call: the success left the first attempt's 5 s wait running, and the clock has not
  // moved.
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 1u);

  // ...until a pass finds the peer connected.
  connMgr_->SetConnected("flaky", true);
  // A connected peer gets no attempt, so no WaitForTasks is needed before the peer is marked
  // disconnected again.
  s->CheckAndReconnectPeers();
  connMgr_->SetConnected("flaky", false);
  s->CheckAndReconnectPeers();
  s->WaitForTasks();
  // The pass that saw the peer connected dropped its entry, so the next pass at the same instant
  // attempts it.
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 2u);
}

TEST_F(PeriodicPassTest, RelayOnlyPeerGetsAHolePunchOnEveryPass) {
  AddPeer("relayed");
  AddPeer("direct");
  for (const char* peer : {"relayed", "direct"})
    connMgr_->SetConnected(peer, true);
  connMgr_->SetRelayOnly("relayed", true);
  auto& s = Make();

  for (int pass = 0; pass < 3; ++pass)
    s->CheckAndReconnectPeers();
  s->WaitForTasks();
  EXPECT_EQ(connMgr_->HolePunchCalls(),
            (std::vector<std::string>{"relayed", "relayed", "relayed"}));
  EXPECT_EQ(capture_.Count("Peer relayed is relay-only, attempting hole punch"), 3u);
  // Both peers are connected, so no pass attempts a connect; only the relay-only peer gets a hole
  // punch, once per pass.
  EXPECT_TRUE(connMgr_->ConnectCalls().empty());
}

TEST_F(ConnectionLoopTest, EachTickRunsAPassThenPingsStreams) {
  AddPeer("down");
  connMgr_->SetConnectFails("down", true);
  auto& s = Make();
  StartLoop();

  TickAndWaitForPass();
  s->WaitForTasks();
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 1u);
  TickAndWaitForPass();  // 60 s later the 5 s wait is long over
  EXPECT_TRUE(connMgr_->WaitForConnectCalls(2, kPatience));
  // One stream ping per tick, after that tick's pass.
  EXPECT_EQ(connMgr_->PingStreamsCalls(), 2);
}

TEST_F(ConnectionLoopTest, LeavesWhenCancelledAndStopsTheTicker) {
  Make();
  StartLoop();
  ctx_->Cancel();
  ASSERT_TRUE(LoopEnded());
  // No timer is left pending, so the loop stopped its ticker on leaving.
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(connMgr_->PingStreamsCalls(), 0);
}

TEST_F(ConnectionLoopTest, LeavesWhenATickFindsTheControllerStopped) {
  AddPeer("down");
  Make();
  StartLoop();
  // The supervisor reads this flag through the callback the fixture passed to Create.
  running_ = false;
  clock_.Advance(seconds(60));
  ASSERT_TRUE(LoopEnded());
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(connMgr_->PingStreamsCalls(), 0);
  // The stopped controller is noticed before the pass runs, so the configured peer is not
  // attempted and streams are not pinged.
  EXPECT_TRUE(connMgr_->ConnectCalls().empty());
}

TEST_F(ConnectionLoopTest, DisconnectOfAnUnconfiguredPeerIsOnlyLogged) {
  Make();
  StartLoop();
  EmitDisconnected("stranger");
  ASSERT_TRUE(
      LogEventually("No config found for disconnected peer, skipping reconnect: peer_id=stranger"));
  supervisor_->WaitForTasks();
  EXPECT_TRUE(connMgr_->ConnectCalls().empty());
  EXPECT_TRUE(supervisor_->ShouldReconnect("stranger"));  // no back-off entry either
}

TEST_F(ConnectionLoopTest, DisconnectReconnectsWithinTheSharedBackoff) {
  AddPeer("peer");
  connMgr_->SetConnectFails("peer", true);
  auto& s = Make();
  StartLoop();

  EmitDisconnected("peer");
  ASSERT_TRUE(LogEventually("Event-driven reconnect failed: peer_id=peer, error=connect failed"));
  EXPECT_EQ(capture_.Count("Event-driven reconnect triggered: peer_id=peer"), 1u);

  EmitDisconnected("peer");  // inside the 5 s wait
  ASSERT_TRUE(LogEventually("Reconnect skipped due to backoff: peer_id=peer"));
  // Still one connect call: the skipped event made no attempt.
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 1u);

  // Exactly the first attempt's 5 s wait, so the next event is allowed.
  clock_.Advance(seconds(5));
  connMgr_->SetConnectFails("peer", false);
  EmitDisconnected("peer");
  ASSERT_TRUE(LogEventually("Event-driven reconnect successful: peer_id=peer"));
  s->WaitForTasks();
  EXPECT_EQ(connMgr_->ConnectCalls().size(), 2u);
  // Success forgot the back-off: a new failure is retried at once.
  EXPECT_TRUE(s->ShouldReconnect("peer"));
}

TEST_F(ConnectionLoopTest, KeepsTickingWithoutEvents) {
  // The bus closes before the loop subscribes, or while it listens.
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed before" : "closed while listening");
    const std::string failed =
        "Failed to subscribe to EvtPeerDisconnected: error=eventbus: bus is closed";
    // The capture outlives each round, so counts are taken as differences from the start of the
    // round.
    const size_t failedBefore = capture_.Count(failed);
    // A fresh bus and token are set for each round before Make, so the new supervisor uses them;
    // the previous round's loop has already ended.
    bus_ = eventbus::NewEventBus();
    ctx_ = WithCancel(Background());
    if (closeFirst) bus_->Close();
    Make();
    StartLoop();
    if (!closeFirst) bus_->Close();

    TickAndWaitForPass();
    TickAndWaitForPass();
    // Subscribing to a closed bus fails and is logged once. Closing the bus after the subscription
    // logs nothing. In both cases the two ticks still ran passes.
    EXPECT_EQ(capture_.Count(failed) - failedBefore, closeFirst ? 1u : 0u);
    ctx_->Cancel();
    ASSERT_TRUE(LoopEnded());
  }
}

}  // namespace
}  // namespace ostrel::core::supervision_test
