/*
 * Tests SingleFlight, which runs one function per key at a time and gives its result to every
 * caller that arrives while it runs. Do returns the value with a flag saying whether it was
 * shared, and Callers counts the callers currently on a key. The concurrent tests block the
 * running function on a shared future and poll Callers with Eventually until every thread has
 * joined, then release it. Results are not cached, an exception reaches each waiting caller, and
 * the key is free for a new call once the flight ends.
 */
#include "base/single_flight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds, for at most a few seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  // After 5 seconds it gives up and returns false, so a broken grouping fails the test instead of
  // hanging it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SingleFlightTest, LoneCallRunsAndIsNotShared) {
  SingleFlight<std::string, int> group;
  int runs = 0;
  // With no other caller in flight the function runs itself and the result is not marked shared.
  auto [value, shared] = group.Do("k", [&] { return ++runs; });
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(shared);
  // Nothing is cached: the next call runs again.
  EXPECT_EQ(group.Do("k", [&] { return ++runs; }).first, 2);
  // Callers returns to 0 once no call is in flight for the key.
  EXPECT_EQ(group.Callers("k"), 0u);
}

TEST(SingleFlightTest, ConcurrentCallersShareOneExecution) {
  constexpr int kCallers = 8;
  SingleFlight<std::string, std::string> group;
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  auto fn = [&] {
    runs++;
    // The one running fn blocks here, keeping the flight open while the other callers join it.
    released.wait();
    return std::string("result");
  };
  std::vector<std::future<std::pair<std::string, bool>>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return group.Do("peer", fn); }));
  }
  // All eight callers, including the one running fn, count toward Callers.
  ASSERT_TRUE(Eventually([&] { return group.Callers("peer") == kCallers; }))
      << "callers joined: " << group.Callers("peer");
  // Another key is not held up by the one in flight.
  EXPECT_EQ(group.Do("other", [] { return std::string("x"); }).first, "x");
  release.set_value();
  for (auto& call : calls) {
    auto [value, shared] = call.get();
    EXPECT_EQ(value, "result");
    // Every caller, the one that ran fn included, reports shared because others joined its flight.
    EXPECT_TRUE(shared);
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(group.Callers("peer"), 0u);
}

TEST(SingleFlightTest, ExceptionReachesEveryCallerAndTheKeyIsFreed) {
  SingleFlight<int, int> group;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto failing = [&]() -> int {
    released.wait();
    throw std::runtime_error("boom");
  };
  auto first = std::async(std::launch::async, [&] { return group.Do(1, failing); });
  // Waiting until the first caller is registered makes the second join its flight rather than
  // start its own.
  ASSERT_TRUE(Eventually([&] { return group.Callers(1) == 1; }));
  auto second = std::async(std::launch::async, [&] { return group.Do(1, failing); });
  ASSERT_TRUE(Eventually([&] { return group.Callers(1) == 2; }));
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  // No failed flight is left behind, so a new call runs its own function and gets 5.
  EXPECT_EQ(group.Do(1, [] { return 5; }).first, 5);
}

}  // namespace
}  // namespace ostrel
