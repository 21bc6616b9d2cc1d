// A full queue makes the emitter wait: these tests hold a subscriber back and
// watch the emitter's warnings and when it gets going again. Waits are bounded
// and generous; the only durations asserted are the ones the bus prints.

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/duration.h"
#include "bus_test_util.h"
#include "eventbus/basic_bus.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"

namespace ostrel::eventbus {
namespace {

using event::EvtTUNAddressChanged;
using testing::CloseOnExit;
using testing::Eventually;
using testing::NextAs;
using namespace std::chrono_literals;

constexpr char kBlocking[] = "Slow consumer blocking: subscription=";
constexpr char kDetected[] = "Slow consumer detected: subscription=";

EvtTUNAddressChanged numbered(int n) {
  return {.address = "10.0.0." + std::to_string(n), .time = {}};
}

// Fills the subscription's queue of `capacity` through `emitter`.
void fill(TypedEmitter<EvtTUNAddressChanged>& emitter, Subscription& sub, int capacity) {
  for (int i = 1; i <= capacity; ++i)
    ASSERT_TRUE(emitter.Emit(numbered(i)));
  ASSERT_EQ(sub.Out().size(), static_cast<size_t>(capacity));
}

bool ready(const std::future<Status>& future, Duration wait = 0s) {
  return future.wait_for(wait) == std::future_status::ready;
}

// The captured line that contains `text`, or nullopt.
std::optional<std::string> lineWith(const logger::ScopedLogCapture& capture,
                                    const std::string& text) {
  for (const std::string& line : capture.Lines()) {
    if (line.find(text) != std::string::npos) return line;
  }
  return std::nullopt;
}

// How a blocked emitter is released after the one-second warning.
enum class Release { kReadOne, kCloseSubscription, kCloseBus };

struct BlockedCase {
  std::string name;
  Release release;

  friend void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }
};

class BlockedEmitterTest : public ::testing::TestWithParam<BlockedCase> {
 protected:
  logger::ScopedLogCapture capture_;  // before the bus, which takes its logger at birth
};

TEST_P(BlockedEmitterTest, SeventeenthEventWaitsWithAWarningUntilReleased) {
  auto bus = NewEventBus();
  auto sub = bus->Subscribe<EvtTUNAddressChanged>();
  auto emitter = bus->Emitter<EvtTUNAddressChanged>();
  ASSERT_TRUE(sub && emitter);
  fill(*emitter, **sub, 16);

  auto seventeenth = std::async(std::launch::async, [&] { return emitter->Emit(numbered(17)); });
  CloseOnExit guard(*bus);

  ASSERT_TRUE(Eventually([&] { return capture_.Count(kBlocking) == 1; }))
      << "no blocking warning within the patience limit";
  // The subscription has no name, so the line ends right after "=".
  const auto line = lineWith(capture_, kBlocking);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->ends_with(kBlocking)) << *line;
  EXPECT_NE(line->find("WARN"), std::string::npos) << *line;
  EXPECT_FALSE(ready(seventeenth)) << "the emitter gave up on a live subscriber";
  EXPECT_EQ((*sub)->Out().size(), 16u);

  switch (GetParam().release) {
    case Release::kReadOne: ASSERT_EQ(NextAs<EvtTUNAddressChanged>(**sub), numbered(1)); break;
    case Release::kCloseSubscription: (*sub)->Close(); break;
    case Release::kCloseBus: bus->Close(); break;
  }
  ASSERT_TRUE(ready(seventeenth, testing::kPatience)) << "the emitter stayed blocked";
  EXPECT_TRUE(seventeenth.get());
  EXPECT_EQ(capture_.Count(kDetected), 0u);

  // Reading: nothing lost and nothing reordered. Closing: the queued events
  // are still read, and the one that was waiting is not.
  const int last = GetParam().release == Release::kReadOne ? 17 : 16;
  const int first = GetParam().release == Release::kReadOne ? 2 : 1;
  if (GetParam().release == Release::kReadOne) bus->Close();
  for (int i = first; i <= last; ++i)
    EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**sub), numbered(i));
  EXPECT_TRUE(testing::ClosedAndDrained(**sub));
}

INSTANTIATE_TEST_SUITE_P(Releases, BlockedEmitterTest,
                         ::testing::Values(BlockedCase{"ReaderReads", Release::kReadOne},
                                           BlockedCase{"SubscriptionCloses",
                                                       Release::kCloseSubscription},
                                           BlockedCase{"BusCloses", Release::kCloseBus}),
                         [](const auto& info) { return info.param.name; });

struct SlowReaderCase {
  std::string name;
  Duration readAfter;
  bool warned;

  friend void PrintTo(const SlowReaderCase& c, std::ostream* os) { *os << c.name; }
};

class SlowReaderTest : public ::testing::TestWithParam<SlowReaderCase> {
 protected:
  logger::ScopedLogCapture capture_;
};

TEST_P(SlowReaderTest, WarnsOnlyWhenTheWaitExceedsHalfASecond) {
  auto bus = BasicBus::New();
  auto sub =
      bus->Subscribe(TypeOf<EvtTUNAddressChanged>(), {WithName("slow-reader"), WithBufferSize(1)});
  auto emitter = bus->Emitter<EvtTUNAddressChanged>();
  ASSERT_TRUE(sub && emitter);
  fill(*emitter, **sub, 1);

  auto second = std::async(std::launch::async, [&] { return emitter->Emit(numbered(2)); });
  CloseOnExit guard(*bus);
  std::this_thread::sleep_for(GetParam().readAfter);
  ASSERT_EQ(NextAs<EvtTUNAddressChanged>(**sub), numbered(1));
  ASSERT_TRUE(ready(second, testing::kPatience));
  EXPECT_TRUE(second.get());
  EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**sub), numbered(2));
  EXPECT_EQ(capture_.Count(kBlocking), 0u);

  if (!GetParam().warned) {
    EXPECT_EQ(capture_.Count("Slow consumer"), 0u);
    return;
  }
  ASSERT_EQ(capture_.Count(kDetected), 1u);
  const std::string prefix = std::string(kDetected) + "slow-reader, delay=";
  const auto line = lineWith(capture_, prefix);
  ASSERT_TRUE(line) << "warning without the subscription name";
  const auto delay = ParseDuration(line->substr(line->find(prefix) + prefix.size()));
  ASSERT_TRUE(delay) << *line;
  // Over the threshold and under the point where it would have been a
  // blocking warning instead; the reader's own sleep is the rest.
  EXPECT_GT(*delay, 500ms) << *line;
  EXPECT_LT(*delay, 1s) << *line;
}

INSTANTIATE_TEST_SUITE_P(Delays, SlowReaderTest,
                         ::testing::Values(SlowReaderCase{"After700ms", 700ms, true},
                                           SlowReaderCase{"After300ms", 300ms, false}),
                         [](const auto& info) { return info.param.name; });

TEST(ClosedWhileWaitingTest, EmitterMovesOnToLaterSubscribers) {
  auto bus = NewEventBus();
  auto stuck = bus->Subscribe<EvtTUNAddressChanged>();
  auto reader = bus->Subscribe<EvtTUNAddressChanged>();
  auto emitter = bus->Emitter<EvtTUNAddressChanged>();
  ASSERT_TRUE(stuck && reader && emitter);
  fill(*emitter, **stuck, 16);
  for (int i = 1; i <= 16; ++i)
    ASSERT_EQ(NextAs<EvtTUNAddressChanged>(**reader), numbered(i));

  auto seventeenth = std::async(std::launch::async, [&] { return emitter->Emit(numbered(17)); });
  CloseOnExit guard(*bus);
  // The later subscriber is held up behind the stuck one...
  EXPECT_FALSE(NextAs<EvtTUNAddressChanged>(**reader, 100ms));
  // ...until the stuck one goes away, inside the first second of waiting.
  (*stuck)->Close();
  EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**reader), numbered(17));
  ASSERT_TRUE(ready(seventeenth, testing::kPatience));
  EXPECT_TRUE(seventeenth.get());
}

}  // namespace
}  // namespace ostrel::eventbus
