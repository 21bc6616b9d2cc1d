/*
 * Tests the bounded channel Chan: order and capacity, what Close does, move-only values, deadline
 * and context behaviour, waking blocked calls, withdrawal of context wake-ups and a many-thread
 * stress run. Blocking cases run the call on std::async. A short wait shows that the call blocks,
 * and a generous one shows that it wakes.
 */
#include "base/chan.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Upper bound for a wake-up that should be near immediate, long enough that a slow machine does
// not fail the test.
constexpr auto kGenerous = 5s;

TEST(ChanTest, KeepsOrderAndRespectsCapacity) {
  // TrySend, Send and SendUntil feed the same queue, and items leave in send order whatever the
  // receive call.
  Chan<int> ch(3);
  EXPECT_EQ(ch.capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.Send(2));
  ASSERT_TRUE(ch.SendUntil(3, Clock::now() + 1s));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  EXPECT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  auto third = ch.RecvUntil(Clock::now() + 1s);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChanTest, ZeroCapacityIsRaisedToOne) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
}

TEST(ChanTest, CloseKeepsQueuedItemsReceivable) {
  Chan<int> ch(4);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  // The second Close shows that a repeat changes nothing.
  ch.Close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.TrySend(3));
  auto sent = ch.Send(3);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(ch.Recv(), 1);
  auto ctx = WithCancel(Background());
  auto second = ch.Recv(*ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 2);
  // Once the queue is drained, plain Recv signals the end with an empty optional, while the
  // deadline and context forms return kClosed.
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.RecvUntil(Clock::now() + 1s).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(ch.Recv(*ctx).error().kind(), ErrorKind::kClosed);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(2);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  auto got = ch.Recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
}

TEST(ChanTest, DeadlinesTimeOutOnlyWhenTheyHaveToWait) {
  Chan<int> ch(1);
  auto empty = ch.RecvUntil(Clock::now() + 20ms);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::kTimeout);

  // A passed deadline does not stop an operation that can proceed.
  ASSERT_TRUE(ch.SendUntil(1, Clock::now() - 1s));
  auto full = ch.SendUntil(2, Clock::now() + 20ms);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ErrorKind::kTimeout);
  auto item = ch.RecvUntil(Clock::now() - 1s);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, 1);
}

TEST(ChanTest, EndedContextFailsAtOnceEvenWhenReady) {
  Chan<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  auto ctx = WithCancel(Background());
  // The context is checked before the queue, so the queued 1 is not taken and no send happens.
  ctx->Cancel();
  auto recv = ch.Recv(*ctx);
  ASSERT_FALSE(recv);
  EXPECT_EQ(recv.error().message(), "context canceled");
  auto sent = ch.Send(2, *ctx);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(ch.size(), 1u) << "nothing was taken or added";
}

// Each way of ending a blocked operation, against a blocked sender (channel
// full) and a blocked receiver (channel empty).
struct WakeCase {
  const char* name;
  // When set, the capacity-1 channel is filled first so Send blocks; otherwise it stays empty so
  // Recv blocks.
  bool sender;
  // Ends the wait; runs while the operation is (very likely) blocked.
  std::function<void(Chan<int>&, Context&)> end;
  ErrorKind want;
  // When the plain receiver does not take the context, it uses RecvUntil with an hour so that it
  // still yields an Error to compare.
  bool useContext;
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

class ChanWakeTest : public ::testing::TestWithParam<WakeCase> {};

TEST_P(ChanWakeTest, BlockedOperationEndsWithTheRightError) {
  const auto& c = GetParam();
  Chan<int> ch(1);
  if (c.sender) {
    ASSERT_TRUE(ch.Send(0));
  }
  auto ctx = WithCancel(Background());
  auto op = std::async(std::launch::async, [&]() -> std::optional<Error> {
    if (c.sender) {
      auto st = c.useContext ? ch.Send(1, *ctx) : ch.Send(1);
      if (st) return std::nullopt;
      return st.error();
    }
    if (c.useContext) {
      auto r = ch.Recv(*ctx);
      if (r) return std::nullopt;
      return r.error();
    }
    auto r = ch.RecvUntil(Clock::now() + 1h);
    if (r) return std::nullopt;
    return r.error();
  });
  // A ready future this early would mean the call returned without waiting.
  EXPECT_EQ(op.wait_for(20ms), std::future_status::timeout) << "the operation must block";
  c.end(ch, *ctx);
  const bool woken = op.wait_for(kGenerous) == std::future_status::ready;
  if (!woken) ch.Close();  // release the thread so that the failure is reported, not hung
  ASSERT_TRUE(woken) << "not woken";
  auto err = op.get();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind(), c.want) << err->message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChanWakeTest,
    ::testing::Values(
        WakeCase{"CloseWakesSender", true, [](Chan<int>& ch, Context&) { ch.Close(); },
                 ErrorKind::kClosed, false},
        WakeCase{"CloseWakesReceiver", false, [](Chan<int>& ch, Context&) { ch.Close(); },
                 ErrorKind::kClosed, false},
        WakeCase{"CloseWakesContextSender", true, [](Chan<int>& ch, Context&) { ch.Close(); },
                 ErrorKind::kClosed, true},
        WakeCase{"CancelWakesSender", true, [](Chan<int>&, Context& ctx) { ctx.Cancel(); },
                 ErrorKind::kCancelled, true},
        WakeCase{"CancelWakesReceiver", false, [](Chan<int>&, Context& ctx) { ctx.Cancel(); },
                 ErrorKind::kCancelled, true}),
    [](const auto& info) { return info.param.name; });

TEST(ChanTest, ContextDeadlineWakesReceiver) {
  Chan<int> ch(1);
  auto ctx = WithTimeout(Background(), 30ms);
  // Nothing is ever sent, so only the 30 ms context deadline can end this wait.
  auto op = std::async(std::launch::async, [&] { return ch.Recv(*ctx); });
  const bool woken = op.wait_for(kGenerous) == std::future_status::ready;
  if (!woken) ch.Close();
  ASSERT_TRUE(woken) << "not woken";
  auto r = op.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_EQ(ctx->Subscribers(), 0u) << "the wait withdrew its wake-up";
}

TEST(ChanTest, SuccessfulContextWaitWithdrawsItsWakeUp) {
  Chan<int> ch(1);
  auto ctx = WithCancel(Background());
  auto producer = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    return ch.Send(5).has_value();
  });
  // This blocks until the producer sends 20 ms later, and it must then leave no subscription on
  // its context.
  auto r = ch.Recv(*ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_TRUE(producer.get());
  EXPECT_EQ(ctx->Subscribers(), 0u);
}

// Many senders and receivers through a small channel: each item arrives
// exactly once, and closing after the senders finish ends every receiver.
TEST(ChanTest, StressManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 2000;
  Chan<int> ch(8);
  auto ctx = WithCancel(Background());
  // One counter per value p * kPerProducer + i, so both duplicates and losses show as a count
  // other than 1.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        std::optional<int> item;
        // Consumer 0 takes the context path and the others the plain one. The context is never
        // cancelled, so all of them stop only when Close makes Recv fail.
        if (c == 0) {
          auto r = ch.Recv(*ctx);
          if (r) item = *r;
        } else {
          item = ch.Recv();
        }
        if (!item) return;
        seen[*item]++;
      }
    });
  }
  {
    // The producers are jthreads scoped to this block, so every send has finished before Close
    // runs.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          auto st = (i % 2 == 0) ? ch.Send(v) : ch.Send(v, *ctx);
          ASSERT_TRUE(st);
        }
      });
    }
  }
  ch.Close();
  // Clearing the vector joins the consumers, which return once Close is called and the queue is
  // drained.
  consumers.clear();
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  }
}

}  // namespace
}  // namespace ostrel
