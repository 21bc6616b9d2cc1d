/*
 * Checks the options taken by Emitter and Subscribe. On a BasicBus a Stateful emitter hands its
 * last event to single-type subscriptions made later, but not to list or wildcard subscriptions,
 * and hands nothing before its first emit. BasicBus applies WithName and WithBufferSize,
 * defaulting to an empty name and a 16-slot queue and refusing a size of zero, while the bus from
 * NewEventBus ignores every option. GetAllEventTypes lists each type named by a subscription or
 * emitter once, whatever the count of mentions, and leaves out the wildcard.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "eventbus/basic_bus.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"

namespace ostrel::eventbus {
namespace {

using event::EvtExternalAddressDiscovered;
using event::EvtPeerConnected;
using event::EvtTUNAddressChanged;
using event::EvtUPnPMappingEstablished;
using testing::NextAs;

TEST(StatefulEmitterTest, HandsTheLastEventToLaterSingleTypeSubscribersOnly) {
  auto bus = BasicBus::New();
  auto early = bus->Subscribe<EvtTUNAddressChanged>();
  auto emitter = bus->Emitter(TypeOf<EvtTUNAddressChanged>(), {Stateful()});
  ASSERT_TRUE(early && emitter);
  ASSERT_TRUE((*emitter)->Emit(EvtTUNAddressChanged{.address = "10.0.0.1/24", .time = {}}));
  ASSERT_TRUE((*emitter)->Emit(EvtTUNAddressChanged{.address = "10.0.0.2/24", .time = {}}));

  auto late = bus->Subscribe<EvtTUNAddressChanged>();
  auto lateList = bus->Subscribe<EvtTUNAddressChanged, EvtPeerConnected>();
  auto lateAll = bus->Subscribe(AnyEventType);
  ASSERT_TRUE(late && lateList && lateAll);

  // Exactly one queued entry, so the replay holds only the last event, not a history.
  ASSERT_EQ((*late)->Out().size(), 1u);
  EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**late)->address, "10.0.0.2/24");
  // The list and wildcard subscriptions name the type too, yet get no replay.
  EXPECT_EQ((*lateList)->Out().size(), 0u);
  EXPECT_EQ((*lateAll)->Out().size(), 0u);
  // The early subscriber saw both, not a replay on top.
  EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**early)->address, "10.0.0.1/24");
  EXPECT_EQ(NextAs<EvtTUNAddressChanged>(**early)->address, "10.0.0.2/24");
  EXPECT_EQ((*early)->Out().size(), 0u);
}

TEST(StatefulEmitterTest, ReplaysNothingBeforeTheFirstEmit) {
  auto bus = BasicBus::New();
  auto emitter = bus->Emitter(TypeOf<EvtTUNAddressChanged>(), {Stateful()});
  auto sub = bus->Subscribe<EvtTUNAddressChanged>();
  ASSERT_TRUE(emitter && sub);
  EXPECT_EQ((*sub)->Out().size(), 0u);
}

// A named subscription with a 2-slot queue, set against a plain one with the defaults.
TEST(SubscriptionOptionsTest, BasicBusAppliesNameAndCapacity) {
  auto bus = BasicBus::New();
  auto sub = bus->Subscribe(TypeOf<EvtPeerConnected>(), {WithName("metrics"), WithBufferSize(2)});
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Name(), "metrics");
  EXPECT_EQ((*sub)->Out().capacity(), 2u);

  auto plain = bus->Subscribe<EvtPeerConnected>();
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Name(), "");
  EXPECT_EQ((*plain)->Out().capacity(), 16u);

  // A buffer size of zero makes Subscribe fail instead of yielding a queue that could never hold
  // an event.
  auto zero = bus->Subscribe(TypeOf<EvtPeerConnected>(), {WithBufferSize(0)});
  EXPECT_FALSE(zero);
}

TEST(CompatBusTest, IgnoresEveryOption) {
  auto bus = NewEventBus();
  auto sub =
      bus->Subscribe(TypeOf<EvtUPnPMappingEstablished>(), {WithName("metrics"), WithBufferSize(2)});
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)->Name(), "");
  EXPECT_EQ((*sub)->Out().capacity(), 16u);
  // A rejected option is not even looked at.
  EXPECT_TRUE(bus->Subscribe(TypeOf<EvtUPnPMappingEstablished>(), {WithBufferSize(0)}));

  // Stateful is ignored here, so a subscriber arriving after the emit gets nothing.
  auto emitter = bus->Emitter(TypeOf<EvtExternalAddressDiscovered>(), {Stateful()});
  ASSERT_TRUE(emitter);
  ASSERT_TRUE((*emitter)->Emit(EvtExternalAddressDiscovered{
      .source = "auto_port", .address = "tcp://0.0.0.0:4002", .time = {}}));
  auto late = bus->Subscribe<EvtExternalAddressDiscovered>();
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->Out().size(), 0u) << "the emitter was made stateful";
}

// EvtPeerConnected is named by two subscriptions and must still appear once; the wildcard adds no
// entry. Names are sorted so the check doesn't depend on the order the bus returns them in.
TEST(GetAllEventTypesTest, ListsEachTypeSeenBySubscribeOrEmitterOnce) {
  auto bus = NewEventBus();
  auto single = bus->Subscribe<EvtPeerConnected>();
  auto list = bus->Subscribe<EvtPeerConnected, EvtTUNAddressChanged>();
  auto all = bus->Subscribe(AnyEventType);
  auto emitter = bus->Emitter<EvtUPnPMappingEstablished>();
  ASSERT_TRUE(single && list && all && emitter);

  std::vector<std::string> names;
  for (const EventType& type : bus->GetAllEventTypes())
    names.push_back(type.Name());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ostrel::event::EvtPeerConnected",
                                             "ostrel::event::EvtTUNAddressChanged",
                                             "ostrel::event::EvtUPnPMappingEstablished"}));
}

}  // namespace
}  // namespace ostrel::eventbus
