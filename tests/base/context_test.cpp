/*
 * Checks the cancellation tree behind Context. Background is an inert shared root, and WithCancel,
 * WithTimeout and WithDeadline make children that end when their parent ends. A ManualTimeSource
 * lets deadlines fire on Advance instead of on real time. The tests cover how an end spreads down
 * the tree and which error it records, and how a destroyed context withdraws its parent link and
 * its timer. They also cover the OnCancel contract: callbacks run once, in registration order,
 * inline when the context has already ended, and withdrawal waits for a running callback. Races
 * between concurrent Cancel calls and child creation are checked last.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Long enough that a healthy run never reaches it, short enough that a
// broken wake-up fails the test instead of hanging the suite.
constexpr auto kGenerous = 5s;

// Background returns the same root on every call and ignores Cancel, so a callback registered on
// it never runs and WaitFor returns false after its timeout.
TEST(ContextTest, BackgroundIsNeverCancelled) {
  auto bg = Background();
  EXPECT_EQ(bg, Background());
  bg->Cancel();
  bool ran = false;
  auto reg = bg->OnCancel([&] { ran = true; });
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->WaitFor(1ms));
  EXPECT_FALSE(ran);
  // A child of the root does not subscribe to it: nothing could ever fire.
  auto child = WithCancel(bg);
  // child is still alive here, so the zero count cannot come from it having been destroyed;
  // WithCancel on the root adds no subscription at all.
  EXPECT_EQ(bg->Subscribers(), 0u);
}

TEST(ContextTest, CancelReachesTheWholeSubtreeAndNothingElse) {
  auto root = WithCancel(Background());
  auto parent = WithCancel(root);
  auto sibling = WithCancel(root);
  auto child = WithCancel(parent);
  auto grandchild = WithCancel(child);
  auto timed = WithTimeout(child, 1h);

  // Cancelling the middle node ends it and everything below it, including timed, whose one-hour
  // deadline is far off; root above and sibling beside it stay running.
  parent->Cancel();

  for (const auto& ctx : {parent, child, grandchild, timed}) {
    ASSERT_TRUE(ctx->Done());
    ASSERT_TRUE(ctx->Err());
    // A context ended by Cancel reports "context canceled" with kind kCancelled, and WaitFor(0ms)
    // returns true at once because it is already done.
    EXPECT_EQ(ctx->Err()->message(), "context canceled");
    EXPECT_EQ(ctx->Err()->kind(), ErrorKind::kCancelled);
    EXPECT_TRUE(ctx->WaitFor(0ms));
  }
  for (const auto& ctx : {root, sibling}) {
    EXPECT_FALSE(ctx->Done());
    EXPECT_FALSE(ctx->Err());
  }
}

TEST(ContextTest, ChildOfAnEndedContextEndsAtOnceWithTheSameError) {
  ManualTimeSource clock;
  // With an explicit clock the deadline is clock.Now() plus 1s, and it fires inside Advance when
  // the clock reaches it.
  auto expired = WithTimeout(Background(), 1s, clock);
  clock.Advance(1s);
  ASSERT_TRUE(expired->Done());

  // A child made from an ended parent starts ended and copies the parent's error
  // (kDeadlineExceeded), not a kCancelled of its own.
  auto child = WithCancel(expired);
  ASSERT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message(), "context deadline exceeded");
  EXPECT_EQ(child->Err()->kind(), ErrorKind::kDeadlineExceeded);

  // Cancelling afterwards does not rewrite why it ended.
  child->Cancel();
  EXPECT_EQ(child->Err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(ContextTest, DeadlineFiresFromTheTimerThread) {
  // With no clock given, real time and a timer thread drive the deadline; WaitFor returning true
  // within kGenerous shows it woke on its own after about 30ms.
  auto ctx = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline());
  EXPECT_FALSE(ctx->Done());
  ASSERT_TRUE(ctx->WaitFor(kGenerous));
  // Deadline holds the absolute time point, so the wake-up must come no earlier than it.
  EXPECT_GE(Clock::now(), *ctx->Deadline());
  EXPECT_EQ(ctx->Err()->message(), "context deadline exceeded");
  EXPECT_EQ(ctx->Err()->kind(), ErrorKind::kDeadlineExceeded);
}

TEST(ContextTest, DeadlineOnAManualClockFiresExactlyWhenReached) {
  ManualTimeSource clock;
  auto parent = WithCancel(Background());
  auto ctx = WithTimeout(parent, 10s, clock);
  auto grandchild = WithCancel(WithCancel(ctx));
  // One nanosecond short leaves everything running, and the final 1ns fires it, so the deadline
  // triggers when the clock equals it. The end reaches grandchild through two WithCancel layers
  // but never parent above.
  clock.Advance(10s - 1ns);
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(grandchild->Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_FALSE(parent->Done());
}

// A context's deadline is the nearer of its own and its parent's: a parent at 5s with a child at
// 10s gives 5s, and a WithCancel grandchild inherits that same value.
TEST(ContextTest, DeadlineIsTheNearestOfTheChain) {
  ManualTimeSource clock;
  const TimePoint t0 = clock.Now();
  struct Case {
    const char* name;
    Duration parent;
    Duration child;
    Duration want;
  };
  const Case cases[] = {
      {"child nearer", 10s, 5s, 5s},
      {"parent nearer", 5s, 10s, 5s},
      {"equal", 7s, 7s, 7s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = WithDeadline(Background(), t0 + c.parent, clock);
    auto child = WithDeadline(parent, t0 + c.child, clock);
    auto grandchild = WithCancel(child);
    EXPECT_EQ(child->Deadline(), t0 + c.want);
    EXPECT_EQ(grandchild->Deadline(), t0 + c.want);
  }
  // A chain with no deadline anywhere reports an empty optional.
  EXPECT_FALSE(WithCancel(Background())->Deadline());
}

TEST(ContextTest, DeadlineAlreadyPassedEndsAtOnce) {
  // A deadline already in the past, or a zero timeout, ends the context during construction, so
  // Done is true without any timer firing.
  auto ctx = WithDeadline(Background(), Clock::now() - 1s);
  ASSERT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err()->kind(), ErrorKind::kDeadlineExceeded);
  auto zero = WithTimeout(Background(), 0s);
  EXPECT_TRUE(zero->Done());
}

TEST(ContextTest, DestroyedContextWithdrawsItsTimerAndItsLinkToTheParent) {
  ManualTimeSource clock;
  auto parent = WithCancel(Background());
  {
    std::vector<ContextPtr> children;
    for (int i = 0; i < 100; ++i)
      children.push_back(WithTimeout(parent, 1h, clock));
    children.push_back(WithCancel(WithCancel(parent)));
    // 100 timed children plus one from the nested pair give 101, because the inner WithCancel
    // subscribes to parent and the outer one subscribes only to the inner. Pending counts the 100
    // timers on clock.
    EXPECT_EQ(parent->Subscribers(), 101u);
    EXPECT_EQ(clock.Pending(), 100u);
  }
  // Leaving the scope destroys every child; each removes its subscription from parent and its
  // timer from clock, without parent ever being cancelled.
  EXPECT_EQ(parent->Subscribers(), 0u);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ContextTest, WaitWakesWhenAnotherThreadCancels) {
  auto ctx = WithCancel(Background());
  // On a live context WaitFor returns false once its timeout passes.
  EXPECT_FALSE(ctx->WaitFor(10ms));
  auto waiter = std::async(std::launch::async, [&] {
    ctx->Wait();
    return ctx->Err().has_value();
  });
  std::this_thread::sleep_for(20ms);  // lets the waiter block; the result holds either way
  ctx->Cancel();
  // The wait is bounded by kGenerous, so a missed wake-up fails the test instead of hanging it.
  ASSERT_EQ(waiter.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(ContextTest, CallbacksRunOnceInRegistrationOrder) {
  auto ctx = WithCancel(Background());
  std::vector<int> order;
  auto first = ctx->OnCancel([&] { order.push_back(1); });
  auto second = ctx->OnCancel([&] { order.push_back(2); });
  auto third = ctx->OnCancel([&] { order.push_back(3); });
  EXPECT_EQ(ctx->Subscribers(), 3u);
  ctx->Cancel();
  // The second Cancel adds nothing: each callback ran once, in registration order, and fired
  // registrations leave the subscriber count.
  ctx->Cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ctx->Subscribers(), 0u);
  EXPECT_FALSE(second.Unregister()) << "it already ran";
}

TEST(ContextTest, ConcurrentCancelsRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = WithCancel(Background());
    std::atomic<int> runs{0};
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 5; ++i)
      regs.push_back(ctx->OnCancel([&] { runs++; }));
    // The latch releases all four threads together so their Cancel calls overlap; clearing the
    // jthread vector joins them.
    std::latch start(4);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        ctx->Cancel();
      });
    }
    threads.clear();
    // The first Cancel ran them; the callbacks are done once every
    // registration can be withdrawn (which waits for a running one).
    regs.clear();
    EXPECT_EQ(runs.load(), 5);
  }
}

// OnCancel on an ended context runs the callback on the calling thread before it returns and adds
// no subscriber, so the registration has nothing left to withdraw.
TEST(ContextTest, RegisteringAfterCancelRunsAtOnceOnTheCaller) {
  auto ctx = WithCancel(Background());
  ctx->Cancel();
  std::thread::id ranOn;
  auto reg = ctx->OnCancel([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(ctx->Subscribers(), 0u);
  EXPECT_FALSE(reg.Unregister());
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto ctx = WithCancel(Background());
  bool ran = false;
  auto reg = ctx->OnCancel([&] { ran = true; });
  // Unregister returns true only when it removed a callback that had not yet run.
  EXPECT_TRUE(reg.Unregister());
  EXPECT_FALSE(reg.Unregister()) << "second withdrawal finds nothing";
  ctx->Cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, CallbackCanWithdrawALaterOneAndItself) {
  auto ctx = WithCancel(Background());
  bool laterRan = false;
  CancelRegistration later;
  CancelRegistration self;
  // self is assigned before Cancel runs the callback. Inside it, later can still be withdrawn
  // because it comes after in registration order. self is the running one, so its Unregister
  // returns false instead of waiting on itself.
  self = ctx->OnCancel([&] {
    EXPECT_TRUE(later.Unregister());
    EXPECT_FALSE(self.Unregister());  // must not wait for itself
  });
  later = ctx->OnCancel([&] { laterRan = true; });
  ctx->Cancel();
  EXPECT_FALSE(laterRan);
}

TEST(ContextTest, MovedRegistrationKeepsOneSubscription) {
  auto ctx = WithCancel(Background());
  int runs = 0;
  CancelRegistration a = ctx->OnCancel([&] { runs++; });
  CancelRegistration b = std::move(a);
  EXPECT_FALSE(a.Unregister());
  CancelRegistration c = ctx->OnCancel([&] { runs += 10; });
  // Move-assignment withdraws c's +10 callback before taking b's, so only the +1 remains and runs
  // ends at 1, not 11.
  c = std::move(b);  // withdraws c's own callback first
  EXPECT_EQ(ctx->Subscribers(), 1u);
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
}

// The reason OnCancel exists: a callback closes a socket that another object
// owns. Withdrawing the registration must not return while the callback still
// touches that object.
TEST(ContextTest, WithdrawingWaitsForARunningCallback) {
  auto ctx = WithCancel(Background());
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto reg = ctx->OnCancel([&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Cancel runs on another thread. The callback signals entered and then sleeps, so Unregister
  // here is called mid-run; finished being true proves it blocked until the callback returned.
  std::jthread canceller([&] { ctx->Cancel(); });
  ASSERT_EQ(entered.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_FALSE(reg.Unregister());
  EXPECT_TRUE(finished.load()) << "Unregister returned while the callback was running";
}

TEST(ContextTest, CallbackMayDropTheLastReference) {
  auto ctx = WithCancel(Background());
  auto child = WithCancel(ctx);
  std::weak_ptr<Context> weak = child;
  // The callback drops the only strong reference to child while child's cancellation is in
  // progress; child must then be destroyed and its subscription on ctx removed.
  auto reg = child->OnCancel([&] { child.reset(); });
  ctx->Cancel();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ctx->Subscribers(), 0u);
}

// Children come and go on many threads while the parent is cancelled: every
// child alive after the cancel has ended, with the parent's error.
TEST(ContextTest, StressChildrenCreatedAndDroppedDuringCancel) {
  for (int round = 0; round < 10; ++round) {
    auto parent = WithCancel(Background());
    // The latch counts the four workers plus this thread, so Cancel is issued while children are
    // being made. Grandchildren with odd i are dropped at once, so subscriptions are added and
    // removed during the cancel.
    std::latch start(5);
    std::vector<std::vector<ContextPtr>> kept(4);
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 200; ++i) {
          auto child = WithCancel(parent);
          auto grandchild = WithTimeout(child, 1h);
          if (i % 2 == 0) kept[t].push_back(grandchild);
        }
      });
    }
    start.arrive_and_wait();
    parent->Cancel();
    threads.clear();
    // Every kept grandchild ends with kCancelled: one made before Cancel by propagation, one made
    // after by being born from an ended parent.
    for (const auto& list : kept) {
      for (const auto& ctx : list) {
        ASSERT_TRUE(ctx->Done());
        EXPECT_EQ(ctx->Err()->kind(), ErrorKind::kCancelled);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
