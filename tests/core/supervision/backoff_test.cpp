/*
 * Checks the reconnect back-off: the wait that ReconnectBackoff gives for each attempt count, and
 * the per-peer gate ShouldReconnect builds on it, driven by the fixture's manual clock. An allowed
 * call counts an attempt and starts the next wait from that instant. A refused call leaves the
 * state as it was. State is kept separately for each peer id.
 */
#include <chrono>
#include <climits>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "supervisor_fixture.h"

namespace ostrel::core::supervision_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ReconnectBackoff, DoublesFromFiveSecondsUpToOneMinute) {
  const struct {
    int attempts;
    Duration wait;
  } cases[] = {
      {1, seconds(5)},        {2, seconds(10)},      {3, seconds(20)},  {4, seconds(40)},
      {5, seconds(60)},       {10, seconds(60)},     {11, seconds(60)}, {1000, seconds(60)},
      {INT_MAX, seconds(60)}, {0, Duration::zero()},
  };
  // Each wait doubles from 5 s and is capped at 60 s from the fifth attempt on. INT_MAX still
  // gives 60 s, so a huge count does not overflow into a short wait, and zero attempts means no
  // wait.
  for (const auto& c : cases)
    EXPECT_EQ(ReconnectBackoff(c.attempts), c.wait) << c.attempts;
}

using ShouldReconnectTest = SupervisorTest;

TEST_F(ShouldReconnectTest, AttemptsFollowTheBackoffAndRefusalsChangeNothing) {
  auto& s = Make();
  // Time since the first attempt, and the answer then.
  const struct {
    Duration at;
    bool allowed;
  } steps[] = {
      {seconds(0), true},           {seconds(0), false},          {milliseconds(4999), false},
      {seconds(5), true},           {milliseconds(14999), false}, {seconds(15), true},
      {milliseconds(34999), false}, {seconds(35), true},          {milliseconds(74999), false},
      {seconds(75), true},          {seconds(134), false},        {seconds(135), true},
      {seconds(195), true},         {seconds(254), false},        {seconds(255), true},
  };
  // The steps are cumulative: calls are allowed at 0, 5, 15, 35, 75, 135, 195 and 255 s, because
  // allowed attempt n waits ReconnectBackoff(n) from itself; for example, 35 s plus 40 s is 75 s.
  // The refusals in between must not push these times back.
  const TimePoint start = clock_.Now();
  for (const auto& step : steps) {
    clock_.Set(start + step.at);
    EXPECT_EQ(s->ShouldReconnect("peer"), step.allowed)
        << "at " << std::chrono::duration_cast<milliseconds>(step.at).count() << " ms";
  }
}

TEST_F(ShouldReconnectTest, PeersBackOffIndependently) {
  auto& s = Make();
  EXPECT_TRUE(s->ShouldReconnect("a"));
  EXPECT_TRUE(s->ShouldReconnect("b"));
  EXPECT_FALSE(s->ShouldReconnect("a"));
  EXPECT_FALSE(s->ShouldReconnect("b"));
}

TEST_F(ShouldReconnectTest, ResetLetsTheNextAttemptGoAtOnceAndRestartsTheCount) {
  auto& s = Make();
  s->ResetReconnectState("never-tried");  // nothing to forget
  EXPECT_TRUE(s->ShouldReconnect("never-tried"));

  const TimePoint start = clock_.Now();
  for (int i = 0; i < 4; ++i) {  // at 0, 40, 80 and 120 s: the next wait is 40 s
    clock_.Set(start + seconds(40 * i));
    ASSERT_TRUE(s->ShouldReconnect("peer"));
  }
  // The fourth attempt at 120 s set a 40 s wait, so 121 s is refused.
  clock_.Set(start + seconds(121));
  ASSERT_FALSE(s->ShouldReconnect("peer"));

  // A successful send in between.
  s->ResetReconnectState("peer");
  EXPECT_TRUE(s->ShouldReconnect("peer"));
  // Counting starts over: 5 s, not 60 s, until the next.
  clock_.Advance(seconds(5));
  EXPECT_TRUE(s->ShouldReconnect("peer"));
}

TEST_F(ShouldReconnectTest, RacingCallersAreNeverBothAllowedByOneState) {
  auto& s = Make();
  constexpr int kRounds = 200;
  // A fresh peer, and a peer whose wait has just run out.
  for (bool expired : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string peer = (expired ? "expired-" : "fresh-") + std::to_string(round);
      if (expired) {
        ASSERT_TRUE(s->ShouldReconnect(peer));
        // Past the first attempt's 5 s wait, so the state now allows one more attempt.
        clock_.Advance(seconds(5));
      }
      // The latch releases both threads together so their calls overlap. For a fresh peer, and for
      // one whose wait has just ended, exactly one caller may get through, which needs the check
      // and the update to happen as one step.
      std::latch go(2);
      std::atomic<int> allowed{0};
      auto race = [&] {
        go.arrive_and_wait();
        if (s->ShouldReconnect(peer)) allowed.fetch_add(1);
      };
      std::thread first(race);
      std::thread second(race);
      first.join();
      second.join();
      ASSERT_EQ(allowed.load(), 1) << peer;
    }
  }
}

}  // namespace
}  // namespace ostrel::core::supervision_test
