/*
 * Tests WaitGroup, a counter raised by Add and lowered by Done. Wait blocks until the counter
 * reaches zero, and WaitFor does the same within a timeout and returns whether zero was reached.
 * The tests cover an empty group, several threads finishing at staggered times, reuse after the
 * count reaches zero, and the abort when Done drives the count below zero.
 */
#include "base/wait_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, EmptyGroupDoesNotBlock) {
  WaitGroup wg;
  wg.Wait();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(WaitGroupTest, WaitReturnsOnlyAfterTheLastDone) {
  WaitGroup wg;
  constexpr int kTasks = 8;
  std::atomic<int> finished{0};
  wg.Add(kTasks);
  EXPECT_EQ(wg.count(), kTasks);
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      // Delays of 0 to 14ms make the Done calls arrive one at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * i));
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_EQ(wg.count(), 0);
}

TEST(WaitGroupTest, WaitForTimesOutWhileWorkRemains) {
  WaitGroup wg;
  wg.Add(2);
  wg.Done();
  // One of the two tasks is still counted, so a short WaitFor fails.
  EXPECT_FALSE(wg.WaitFor(10ms));
  auto waiter = std::async(std::launch::async, [&] { return wg.WaitFor(5s); });
  wg.Done();
  EXPECT_TRUE(waiter.get());
  // The group is reusable once it reaches zero.
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(0ms));
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  // The shared timer thread may already exist: re-execute rather than fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  wg.Add(1);
  wg.Done();
  // A Done after the count has reached zero aborts with a message containing "negative counter".
  EXPECT_DEATH(wg.Done(), "negative counter");
}

}  // namespace
}  // namespace ostrel
