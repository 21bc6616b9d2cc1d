// Many threads at once on one bus: emitters, steady readers of each kind of
// subscription, subscriptions coming and going, and the bus closing under
// them. Run under ThreadSanitizer as well; what is asserted here is that no
// event is lost or reordered for a subscriber that stays, and that nothing
// hangs.

#include <any>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"

namespace ostrel::eventbus {
namespace {

using event::EvtPeerConnected;
using event::EvtStreamDisconnected;
using namespace std::chrono_literals;

constexpr int kEmitters = 4;
constexpr int kEventsEach = 400;

// Reads until the queue closes, checking that each emitter's events arrive
// in the order it sent them.
struct OrderedReader {
  explicit OrderedReader(SubscriptionPtr subscription) : sub(std::move(subscription)) {}

  void Run() {
    std::vector<uint32_t> next(kEmitters, 0);
    // Bounded, so that a queue the bus failed to close shows up as missing
    // events rather than as a hang.
    while (auto event = sub->Out().RecvUntil(Clock::now() + testing::kPatience)) {
      if (const auto* e = std::any_cast<EvtStreamDisconnected>(&*event)) {
        const int emitter = std::stoi(e->peerId);
        if (emitter < 0 || emitter >= kEmitters || e->streamId != next[emitter]) {
          ++disorders;
        } else {
          ++next[emitter];
        }
        ++streamEvents;
      } else if (std::any_cast<EvtPeerConnected>(&*event) != nullptr) {
        ++peerEvents;
      } else {
        ++disorders;
      }
    }
    closed = sub->Out().closed();
  }

  SubscriptionPtr sub;
  int streamEvents = 0;
  int peerEvents = 0;
  int disorders = 0;
  bool closed = false;  // whether the loop ended on a closed queue
};

TEST(ConcurrencyTest, EmittersReadersAndChurnShareOneBus) {
  auto bus = NewEventBus();
  std::vector<OrderedReader> readers;
  for (auto designation :
       {TypeDesignation(TypeOf<EvtStreamDisconnected>()),
        TypesOf<EvtStreamDisconnected, EvtPeerConnected>(), TypeDesignation(AnyEventType)}) {
    auto sub = bus->Subscribe(designation);
    ASSERT_TRUE(sub);
    readers.emplace_back(std::move(*sub));
  }
  std::vector<std::thread> readerThreads;
  for (auto& reader : readers)
    readerThreads.emplace_back([&reader] { reader.Run(); });

  // Subscriptions that come and go, some never read (the emitters wait on
  // them until they close), until the bus refuses new ones.
  std::atomic<int> churned = 0;
  std::thread churn([&] {
    for (int round = 0;; ++round) {
      auto sub = round % 3 == 0 ? bus->Subscribe(AnyEventType)
                                : bus->Subscribe<EvtStreamDisconnected, EvtPeerConnected>();
      if (!sub) return;
      if (round % 2 == 0) (void)(*sub)->Out().RecvUntil(Clock::now() + 1ms);
      (*sub)->Close();
      ++churned;
    }
  });

  std::vector<std::thread> emitters;
  for (int id = 0; id < kEmitters; ++id) {
    emitters.emplace_back([&bus, id] {
      auto streams = bus->Emitter<EvtStreamDisconnected>();
      auto peers = bus->Emitter<EvtPeerConnected>();
      ASSERT_TRUE(streams && peers);
      for (uint32_t n = 0; n < kEventsEach; ++n) {
        ASSERT_TRUE(
            streams->Emit({.peerId = std::to_string(id), .streamId = n, .kind = 2, .time = {}}));
        if (n % 10 == 0) {
          ASSERT_TRUE(peers->Emit({.peerId = std::to_string(id), .time = {}}));
        }
      }
      streams->Close();
    });
  }
  for (auto& thread : emitters)
    thread.join();
  ASSERT_TRUE(testing::Eventually([&] { return churned.load() > 0; }));

  bus->Close();
  churn.join();
  for (auto& thread : readerThreads)
    thread.join();

  const int peerEventsEach = (kEventsEach + 9) / 10;
  const std::vector<int> expectedPeerEvents = {0, kEmitters * peerEventsEach,
                                               kEmitters * peerEventsEach};
  for (size_t i = 0; i < readers.size(); ++i) {
    EXPECT_EQ(readers[i].streamEvents, kEmitters * kEventsEach) << "reader " << i;
    EXPECT_EQ(readers[i].peerEvents, expectedPeerEvents[i]) << "reader " << i;
    EXPECT_EQ(readers[i].disorders, 0) << "reader " << i;
    EXPECT_TRUE(readers[i].closed) << "reader " << i;
  }
}

// Closing subscriptions from one thread while an emitter waits on them from
// another must always let the emitter through.
TEST(ConcurrencyTest, ClosingFullSubscriptionsReleasesTheEmitter) {
  auto bus = NewEventBus();
  constexpr int kSubs = 8;
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto sub = bus->Subscribe<EvtPeerConnected>();
    ASSERT_TRUE(sub);
    subs.push_back(std::move(*sub));
  }
  auto emitter = bus->Emitter<EvtPeerConnected>();
  ASSERT_TRUE(emitter);

  std::atomic<int> emitted = 0;
  std::thread emitting([&] {
    for (int i = 0; i < 40; ++i) {
      if (emitter->Emit({.peerId = "QmLoad", .time = {}})) ++emitted;
    }
  });
  // None of them reads; they close one after another while the emitter is
  // stuck on whichever comes first in the list.
  for (auto& sub : subs) {
    std::this_thread::sleep_for(2ms);
    sub->Close();
  }
  emitting.join();
  EXPECT_EQ(emitted.load(), 40);
  bus->Close();
}

}  // namespace
}  // namespace ostrel::eventbus
