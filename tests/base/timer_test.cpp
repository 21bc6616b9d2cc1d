/*
 * Tests time sources, Timer, Ticker and Sleep. ManualTimeSource moves time only when Advance or
 * Set is called and runs due callbacks inside that call, so most tests are exact and take no real
 * time. SystemTime and the default-clock constructors are exercised with short real delays bounded
 * by kGenerous. Timers are one-shot and can be stopped, reset or destroyed, even from their own
 * callback. Tickers send their tick times through C(), Sleep ends on time or when its context
 * ends, and the tests also check that no timer entry is left pending afterward.
 */
#include "base/timer.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on real threads, long enough that a slow machine does not fail a correct
// test.
constexpr auto kGenerous = 5s;

// ---- the time sources -------------------------------------------------------

TEST(ManualTimeSourceTest, RunsDueCallbacksInTimeOrderAtTheirOwnTime) {
  ManualTimeSource clock;
  const TimePoint t0 = clock.Now();
  std::vector<std::pair<int, Duration>> ran;
  // Each callback records its tag and the manual clock's time when it ran, measured from t0.
  auto record = [&](int tag) { return [&, tag] { ran.emplace_back(tag, clock.Now() - t0); }; };
  clock.Schedule(t0 + 3s, record(3));
  clock.Schedule(t0 + 1s, record(1));
  clock.Schedule(t0 + 2s, record(2));
  // Shares tag 2's deadline but is cancelled at once, leaving three entries pending.
  auto dropped = clock.Schedule(t0 + 2s, record(99));
  EXPECT_TRUE(clock.Cancel(dropped));
  // The second Cancel returns false because the entry is already gone.
  EXPECT_FALSE(clock.Cancel(dropped));
  EXPECT_EQ(clock.Pending(), 3u);

  clock.Advance(2s);
  ASSERT_EQ(ran.size(), 2u);
  // Advance jumps 2s in one call, yet each callback sees its own time: tag 1 runs at 1s, not 2s.
  EXPECT_EQ(ran[0], std::make_pair(1, Duration(1s)));
  EXPECT_EQ(ran[1], std::make_pair(2, Duration(2s)));
  clock.Advance(10s);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], std::make_pair(3, Duration(3s)));
  // The clock now reads 2s + 10s past t0.
  EXPECT_EQ(clock.Now() - t0, 12s);
  clock.Set(t0);  // never backwards
  EXPECT_EQ(clock.Now() - t0, 12s);
}

TEST(ManualTimeSourceTest, WaitForPendingSeesAnotherThreadArmItsTimer) {
  ManualTimeSource clock;
  // Nothing is scheduled yet, so a 1ms wait for one pending entry fails.
  EXPECT_FALSE(clock.WaitForPending(1, 1ms));
  std::jthread arm([&] { clock.Schedule(clock.Now() + 1s, [] {}); });
  // Returns true once the other thread has scheduled its entry.
  EXPECT_TRUE(clock.WaitForPending(1, kGenerous));
}

TEST(SystemTimeTest, CancelWaitsForARunningCallback) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto id = SystemTime().Schedule(Clock::now(), [&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);
  // Cancel on a callback that is already running returns false, and only after the callback ends,
  // so finished is already true.
  EXPECT_FALSE(SystemTime().Cancel(id));
  EXPECT_TRUE(finished.load());
}

// ---- Timer -------------------------------------------------------------------

TEST(TimerTest, FiresOnceAfterTheDelay) {
  std::promise<TimePoint> fired;
  const TimePoint start = Clock::now();
  Timer timer(20ms, [&] { fired.set_value(Clock::now()); });
  auto when = fired.get_future();
  ASSERT_EQ(when.wait_for(kGenerous), std::future_status::ready);
  // Measured from before construction, so at least the 20ms delay has passed.
  EXPECT_GE(when.get() - start, 20ms);
  // Stop returns false once a one-shot timer has fired.
  EXPECT_FALSE(timer.Stop()) << "already fired";
}

TEST(TimerTest, StopAndResetOnAManualClock) {
  ManualTimeSource clock;
  int runs = 0;
  Timer timer(
      10s, [&] { runs++; }, clock);
  clock.Advance(9s);
  EXPECT_EQ(runs, 0);

  // Reset at 9s moves the deadline to 19s and returns true because the timer was still pending.
  EXPECT_TRUE(timer.Reset(10s)) << "was pending";
  clock.Advance(9s);
  EXPECT_EQ(runs, 0) << "Reset moved the deadline";
  clock.Advance(1s);
  // The clock reaches 19s, the new deadline.
  EXPECT_EQ(runs, 1);
  clock.Advance(1h);
  EXPECT_EQ(runs, 1) << "one-shot";

  // Reset after firing returns false, yet arms the timer for 5s, which the next Stop cancels and
  // so returns true.
  EXPECT_FALSE(timer.Reset(5s)) << "had fired";
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.Stop());
  clock.Advance(1h);
  EXPECT_EQ(runs, 1);
  // The stopped entry is withdrawn from the clock.
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(TimerTest, DestroyedTimerNeverFires) {
  ManualTimeSource clock;
  int runs = 0;
  {
    Timer timer(
        1s, [&] { runs++; }, clock);
  }
  // The timer's destruction at the end of the block withdrew its entry, so it never runs.
  clock.Advance(1h);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(TimerTest, CallbackCanRearmAndStopItself) {
  ManualTimeSource clock;
  int runs = 0;
  std::optional<Timer> timer;
  timer.emplace(
      1s,
      [&] {
        if (++runs < 3) {
          // Re-arms from inside its own callback for another second.
          timer->Reset(1s);
        } else {
          // On the third run the timer has already fired, so Stop returns false; it must return
          // rather than wait for the running callback, which is itself.
          EXPECT_FALSE(timer->Stop());  // must not wait for itself
        }
      },
      clock);
  clock.Advance(10s);
  // The 10s advance runs it at 1s, 2s and 3s only, since the third run does not re-arm.
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.Pending(), 0u);
}

// After Stop returns on another thread, the callback is over: the owner may
// free what the callback touches.
TEST(TimerTest, StopWaitsForARunningCallback) {
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  Timer timer(0ms, [&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);
  // Stop from another thread blocks until the running callback ends, so finished is true right
  // after.
  EXPECT_FALSE(timer.Stop());
  EXPECT_TRUE(finished.load());
}

// A timer that keeps re-arming itself from its callback is destroyed while the
// callback is likely running: the destructor must withdraw the entry that the
// callback re-armed meanwhile, so no callback starts afterwards (and none
// touches the destroyed timer, which ASan would report).
TEST(TimerTest, DestroyWhileCallbackRearms) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto runs = std::make_unique<std::atomic<int>>(0);
    {
      // The callback reaches the timer through self, which is set only once emplace has returned.
      std::atomic<Timer*> self{nullptr};
      std::optional<Timer> timer;
      timer.emplace(0ms, [&] {
        (*runs)++;
        std::this_thread::sleep_for(1ms);
        if (auto* t = self.load()) t->Reset(1ms);
      });
      self = &*timer;
      auto deadline = Clock::now() + kGenerous;
      // Waits for a second run, proving a re-arm happened, so destruction likely overlaps a
      // running callback.
      while (runs->load() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      // Destroys the timer; a running callback must finish, and the entry it re-armed must never
      // run.
      timer.reset();
    }
    int seen = runs->load();
    std::this_thread::sleep_for(10ms);
    // 10ms is ten times the re-arm delay, so a surviving entry would have run within it.
    EXPECT_EQ(runs->load(), seen) << "a callback ran after the timer was destroyed";
  }
}

// ---- Ticker ------------------------------------------------------------------

TEST(TickerTest, TicksOncePerPeriodAndDropsTicksForASlowReader) {
  ManualTimeSource clock;
  const TimePoint t0 = clock.Now();
  // The first tick is due at t0+60s.
  Ticker ticker(60s, clock);
  clock.Advance(59s);
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(1s);
  // Each tick carries its scheduled time.
  EXPECT_EQ(ticker.C().TryRecv(), t0 + 60s);
  EXPECT_FALSE(ticker.C().TryRecv());

  // Three periods pass unread: one tick waits (the first), the rest are
  // dropped, and the phase is kept.
  clock.Advance(180s);
  // Only the tick for t0+120s waits; those for 180s and 240s were dropped.
  EXPECT_EQ(ticker.C().size(), 1u);
  EXPECT_EQ(ticker.C().TryRecv(), t0 + 120s);
  clock.Advance(60s);
  // The clock is now at t0+300s and the tick for that time arrives, so the 60s phase from t0 was
  // kept.
  EXPECT_EQ(ticker.C().TryRecv(), t0 + 300s);
}

TEST(TickerTest, StopAndResetLeaveNoStaleTick) {
  ManualTimeSource clock;
  Ticker ticker(10s, clock);
  clock.Advance(10s);
  // Stop also discards the delivered but unread tick for t0+10s.
  ticker.Stop();
  EXPECT_FALSE(ticker.C().TryRecv()) << "tick from before Stop";
  clock.Advance(1h);
  EXPECT_FALSE(ticker.C().TryRecv());
  EXPECT_EQ(clock.Pending(), 0u);

  const TimePoint restart = clock.Now();
  // Reset starts a new period counted from now, not from the old phase.
  ticker.Reset(5s);
  clock.Advance(5s);
  EXPECT_EQ(ticker.C().TryRecv(), restart + 5s);
  clock.Advance(5s);
  // At restart+10s a tick is waiting; Reset discards it and counts the 20s period from
  // restart+10s.
  ticker.Reset(20s);
  EXPECT_FALSE(ticker.C().TryRecv()) << "tick from before Reset";
  clock.Advance(19s);
  EXPECT_FALSE(ticker.C().TryRecv());
  clock.Advance(1s);
  // 10s + 20s gives the tick at restart+30s.
  EXPECT_EQ(ticker.C().TryRecv(), restart + 30s);
}

TEST(TickerTest, DeliversRealTicksToABlockedReader) {
  Ticker ticker(5ms);
  TimePoint last{};
  for (int i = 0; i < 3; ++i) {
    // Real 5ms ticks; RecvUntil waits at most kGenerous for each one.
    auto tick = ticker.C().RecvUntil(Clock::now() + kGenerous);
    ASSERT_TRUE(tick);
    // Each tick's time is later than the one before.
    EXPECT_GT(*tick, last);
    last = *tick;
  }
}

// The pattern for testing a supervision loop without waiting for it: the loop
// runs on its own thread against a manual clock, the test moves time.
TEST(TickerTest, DrivesALoopOnAnotherThread) {
  ManualTimeSource clock;
  auto ctx = WithCancel(Background());
  Ticker ticker(60s, clock);
  // Capacity 16 exceeds the three rounds, so no round number is dropped.
  Chan<int> rounds(16);
  std::jthread loop([&] {
    // Recv ends the loop once ctx is cancelled, letting the jthread join.
    for (int n = 1; ticker.C().Recv(*ctx); ++n)
      rounds.TrySend(n);
  });
  for (int n = 1; n <= 3; ++n) {
    clock.Advance(60s);
    // Waiting for the round number ensures the loop handled this tick before time moves again.
    auto got = rounds.RecvUntil(Clock::now() + kGenerous);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, n);
  }
  // Ending the context stops the loop; without it the jthread's join at scope end would never
  // return.
  ctx->Cancel();
}

// ---- Sleep -------------------------------------------------------------------

TEST(SleepTest, EndsWhenTheTimePassesOrTheContextEnds) {
  ManualTimeSource clock;
  auto ctx = WithCancel(Background());
  auto slept = std::async(std::launch::async, [&] { return Sleep(*ctx, 30s, clock); });
  // Until Sleep has armed its timer, an Advance would pass before the timer exists and never wake
  // it.
  ASSERT_TRUE(clock.WaitForPending(1, kGenerous));
  clock.Advance(29s);
  // At 29s of 30 the sleep must still be blocked.
  EXPECT_EQ(slept.wait_for(10ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(slept.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(slept.get());

  auto interrupted = std::async(std::launch::async, [&] { return Sleep(*ctx, 30s, clock); });
  ASSERT_TRUE(clock.WaitForPending(1, kGenerous));
  ctx->Cancel();
  ASSERT_EQ(interrupted.wait_for(kGenerous), std::future_status::ready);
  auto st = interrupted.get();
  ASSERT_FALSE(st);
  // A sleep ended by its context fails with kCancelled.
  EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(clock.Pending(), 0u) << "the interrupted sleep withdrew its timer";
  // The interrupted sleep also unsubscribed from the context.
  EXPECT_EQ(ctx->Subscribers(), 0u);
  // With the context already cancelled, Sleep fails at once.
  EXPECT_FALSE(Sleep(*ctx, 1s, clock)) << "an ended context does not sleep";
}

TEST(SleepTest, RealTimeSleep) {
  const TimePoint start = Clock::now();
  ASSERT_TRUE(Sleep(*Background(), 10ms));
  EXPECT_GE(Clock::now() - start, 10ms);
}

}  // namespace
}  // namespace ostrel
