// The rate limiter of the send path's fallback lines: once per situation,
// then at most once per interval while the situation stays the same.

#include "connection/manager/fallback_log.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::connection {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed wall-clock base far from zero, so each call's time is kT0 plus its offset and the cases
// can move time forward or backward without sleeping.
const WallClock::time_point kT0 = WallClock::time_point(seconds(1'700'000'000));

// One call to the limiter and the answer it must give.
struct Call {
  std::string key;
  std::string fingerprint;
  // An offset may be smaller than the one before it, which is how a clock that went back is
  // simulated.
  Duration at;  // after kT0
  bool logs;
};

struct Case {
  const char* name;
  std::vector<Call> calls;
};

// The cases imply that kFallbackLogInterval is five seconds: a line written at 0 keeps calls at 4
// and 4.999 quiet, and the call at 5 writes again. The call at 9 is then quiet because it is only
// 4 seconds after that last write.
TEST(ShouldLogFallbackEvent, WritesEachSituationOncePerInterval) {
  const std::vector<Case> cases = {
      {"same situation within the interval is written once",
       {{"k", "a", seconds(0), true},
        {"k", "a", seconds(1), false},
        {"k", "a", seconds(4), false}}},
      {"same situation again after the interval",
       {{"k", "a", seconds(0), true}, {"k", "a", seconds(6), true}, {"k", "a", seconds(7), false}}},
      {"the interval is measured from the last written line, not the last call",
       {{"k", "a", seconds(0), true},
        {"k", "a", seconds(4), false},
        {"k", "a", milliseconds(4999), false},
        {"k", "a", seconds(5), true},
        {"k", "a", seconds(9), false}}},
      {"a new fingerprint is written at once",
       {{"k", "a", seconds(0), true},
        {"k", "b", milliseconds(1), true},
        {"k", "b", seconds(1), false}}},
      {"going back to an earlier fingerprint is a new situation",
       {{"k", "a", seconds(0), true}, {"k", "b", seconds(1), true}, {"k", "a", seconds(2), true}}},
      {"keys are limited separately",
       {{"k1", "a", seconds(0), true},
        {"k2", "a", seconds(0), true},
        {"k1", "a", seconds(1), false}}},
      {"an empty fingerprint is a situation like any other",
       {{"k", "", seconds(0), true}, {"k", "", seconds(1), false}}},
      {"a clock that went back keeps the line quiet",
       {{"k", "a", seconds(10), true}, {"k", "a", seconds(3), false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh map, so no earlier case's key or fingerprint can silence its first
    // call.
    FallbackLogs logs;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Call& call = c.calls[i];
      // The index is streamed into the failure message so a mismatch names the exact call within
      // its case.
      EXPECT_EQ(ShouldLogFallbackEvent(&logs, call.key, call.fingerprint, kT0 + call.at,
                                       kFallbackLogInterval),
                call.logs)
          << "call " << i;
    }
  }
}

// A null map, a zero interval or a negative interval each bypass the limiter, so repeated
// identical calls all return true.
TEST(ShouldLogFallbackEvent, WithoutMapOrPositiveIntervalAlwaysWrites) {
  FallbackLogs logs;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(ShouldLogFallbackEvent(nullptr, "k", "a", kT0, kFallbackLogInterval));
    EXPECT_TRUE(ShouldLogFallbackEvent(&logs, "k", "a", kT0, Duration::zero()));
    EXPECT_TRUE(ShouldLogFallbackEvent(&logs, "k", "a", kT0, -seconds(1)));
  }
  // Those calls left no state behind that would silence the first limited
  // call.
  EXPECT_TRUE(ShouldLogFallbackEvent(&logs, "k", "a", kT0, kFallbackLogInterval));
}

// Eight threads make 200 identical calls each, all at the same instant. Exactly one true result
// means the check and the record happen as one step, with no window in which two callers both see
// the situation as new.
TEST(ShouldLogFallbackEvent, ConcurrentCallersWriteTheLineOnce) {
  FallbackLogs logs;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (ShouldLogFallbackEvent(&logs, "sendzerocopy:missing:peer", "session_id=1 protocol=tcp",
                                   kT0, kFallbackLogInterval)) {
          // The counter is atomic because all threads may increment it at the same time.
          written.fetch_add(1);
        }
      }
    });
  }
  // All threads are joined before the count is read, so every increment is included.
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(written.load(), 1);
}

}  // namespace
}  // namespace ostrel::connection
