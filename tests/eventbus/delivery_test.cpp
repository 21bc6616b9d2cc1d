/*
 * Checks how records reach subscribers. Every way of naming one type reaches the same
 * subscription, and handing a typed emitter a value of another type stops the process with a
 * message naming both types. List and wildcard subscriptions get events in emission order and
 * leave every type's sink on close, dropping the last handle unsubscribes, and closing the bus
 * closes each queue and turns later calls into "bus is closed" errors. The tests that read sink
 * counts build a BasicBus directly; the rest use NewEventBus.
 */
#include <any>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "eventbus/basic_bus.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"

namespace ostrel::eventbus {
namespace {

using event::EvtPeerConnected;
using event::EvtPeerDisconnected;
using event::EvtRelayConnectionLost;
using event::EvtStreamDisconnected;
using event::EvtSTUNAddressChanged;
using event::EvtUPnPMappingFailed;
using testing::NextAs;

// The ways a caller can name one type to Subscribe; all must reach the same
// subscribers.
struct DesignationCase {
  std::string name;
  // Given a fresh bus, makes the subscription in one of the forms; the test body treats every form
  // the same way.
  std::function<Result<SubscriptionPtr>(EventBus&)> subscribe;

  // gtest prints the parameter through this in failure messages, so a case shows up by its name.
  friend void PrintTo(const DesignationCase& c, std::ostream* os) { *os << c.name; }
};

class DesignationTest : public ::testing::TestWithParam<DesignationCase> {};

// Records are emitted as first, other, second, so a subscriber to EvtPeerDisconnected must read
// first then second with nothing in between or after.
TEST_P(DesignationTest, DeliversRecordsOfTheNamedTypeOnly) {
  auto bus = NewEventBus();
  auto sub = GetParam().subscribe(*bus);
  ASSERT_TRUE(sub) << sub.error().message();

  // One emitter named by type token, one by a pointer to a zero record.
  auto typed = bus->Emitter<EvtPeerDisconnected>();
  ASSERT_TRUE(typed);
  // Only names the type for the emitter; its contents are never emitted.
  const EvtPeerDisconnected zero{};
  auto byPointer = bus->Emitter(TypeOf(&zero));
  ASSERT_TRUE(byPointer);
  auto other = bus->Emitter<EvtPeerConnected>();
  ASSERT_TRUE(other);

  const auto now = WallClock::now();
  const EvtPeerDisconnected first{.peerId = "QmFirst", .reason = "", .time = now};
  const EvtPeerDisconnected second{.peerId = "QmSecond", .reason = "gone", .time = now};
  ASSERT_TRUE(typed->Emit(first));
  ASSERT_TRUE(other->Emit(EvtPeerConnected{.peerId = "QmOther", .time = now}));
  // The emitter made from a type token comes back as a Result, hence the double dereference; its
  // record reaching the subscriber shows that a pointer to a record designates the record's own
  // type.
  ASSERT_TRUE((*byPointer)->Emit(second));

  EXPECT_EQ(NextAs<EvtPeerDisconnected>(**sub), first);
  EXPECT_EQ(NextAs<EvtPeerDisconnected>(**sub), second);
  // Two reads have already taken both records, so any remaining entry can only be the
  // EvtPeerConnected record emitted between them.
  EXPECT_EQ((*sub)->Out().size(), 0u) << "a record of another type was delivered";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DesignationTest,
    ::testing::Values(
        DesignationCase{"TypeToken",
                        [](EventBus& bus) { return bus.Subscribe(TypeOf<EvtPeerDisconnected>()); }},
        DesignationCase{"ZeroValue",
                        [](EventBus& bus) { return bus.Subscribe(TypeOf(EvtPeerDisconnected{})); }},
        DesignationCase{"PointerToZeroValue",
                        [](EventBus& bus) {
                          const EvtPeerDisconnected zero{};
                          return bus.Subscribe(TypeOf(&zero));
                        }},
        DesignationCase{"TypedTemplate",
                        [](EventBus& bus) { return bus.Subscribe<EvtPeerDisconnected>(); }},
        DesignationCase{
            "OneElementList",
            [](EventBus& bus) { return bus.Subscribe({TypeOf<EvtPeerDisconnected>()}); }}),
    [](const auto& info) { return info.param.name; });

// What an emitter bound to EvtPeerDisconnected is handed by mistake.
struct MismatchCase {
  std::string name;
  std::function<std::any()> make;
  // The second case ends with a newline so that a longer type name starting with EvtPeerConnected,
  // such as a const pointer, does not match.
  std::string pattern;  // regular expression over stderr

  friend void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.name; }
};

class EmitMismatchDeathTest : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(EmitMismatchDeathTest, StopsTheProcessNamingBothTypes) {
  // The threadsafe style re-runs the test binary in the child instead of forking the current
  // process, which gtest recommends when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The emitter is made from a runtime type token and fed a std::any, so the wrong type can only
  // be caught when Emit runs.
  EXPECT_DEATH(
      {
        auto bus = NewEventBus();
        auto sub = bus->Subscribe<EvtPeerDisconnected>();
        auto emitter = bus->Emitter(TypeOf<EvtPeerDisconnected>());
        if (sub && emitter) (void)(*emitter)->Emit(GetParam().make());
      },
      GetParam().pattern);
}

// Static storage keeps the pointer put into the std::any valid when make() runs inside the death
// test child.
const EvtPeerDisconnected kZeroDisconnected{};

INSTANTIATE_TEST_SUITE_P(
    Cases, EmitMismatchDeathTest,
    ::testing::Values(
        MismatchCase{"PointerToTheRecord", [] { return std::any(&kZeroDisconnected); },
                     "eventbus: emit type mismatch: expected ostrel::event::EvtPeerDisconnected, "
                     "got ostrel::event::EvtPeerDisconnected const\\*"},
        MismatchCase{"AnotherRecord", [] { return std::any(EvtPeerConnected{}); },
                     "eventbus: emit type mismatch: expected ostrel::event::EvtPeerDisconnected, "
                     "got ostrel::event::EvtPeerConnected\n"}),
    [](const auto& info) { return info.param.name; });

// A list subscription registers one sink on each listed type, so each covered type counts exactly
// one.
TEST(ListSubscriptionTest, ReceivesEveryListedTypeInEmissionOrderAndLeavesAllNodesOnClose) {
  auto bus = BasicBus::New();
  auto sub = bus->Subscribe<EvtPeerConnected, EvtPeerDisconnected, EvtStreamDisconnected>();
  ASSERT_TRUE(sub);
  auto connected = bus->Emitter<EvtPeerConnected>();
  auto disconnected = bus->Emitter<EvtPeerDisconnected>();
  auto stream = bus->Emitter<EvtStreamDisconnected>();
  ASSERT_TRUE(connected && disconnected && stream);
  const std::vector<EventType> covered = {TypeOf<EvtPeerConnected>(), TypeOf<EvtPeerDisconnected>(),
                                          TypeOf<EvtStreamDisconnected>()};
  for (const EventType& type : covered)
    EXPECT_EQ(bus->SinkCount(type), 1u) << type.Name();

  // Types are interleaved: stream, connected, disconnected, stream; a single queue must keep that
  // order across types.
  ASSERT_TRUE(stream->Emit({.peerId = "QmA", .streamId = 7, .kind = 2, .time = {}}));
  ASSERT_TRUE(connected->Emit({.peerId = "QmB", .time = {}}));
  ASSERT_TRUE(disconnected->Emit({.peerId = "QmB", .reason = "", .time = {}}));
  ASSERT_TRUE(stream->Emit({.peerId = "QmB", .streamId = 9, .kind = 1, .time = {}}));

  // One queue, in the order the events were emitted across the three types.
  std::vector<std::string> seen;
  // Four reads match the four emits above.
  for (int i = 0; i < 4; ++i) {
    auto event = (*sub)->Out().RecvUntil(Clock::now() + testing::kPatience);
    ASSERT_TRUE(event);
    if (auto* e = std::any_cast<EvtStreamDisconnected>(&*event)) {
      seen.push_back("stream " + e->peerId + " " + std::to_string(e->streamId));
    } else if (auto* e = std::any_cast<EvtPeerConnected>(&*event)) {
      seen.push_back("connected " + e->peerId);
    } else if (auto* e = std::any_cast<EvtPeerDisconnected>(&*event)) {
      seen.push_back("disconnected " + e->peerId);
    } else {
      // Recorded instead of failing at once so the vector comparison shows where the stray record
      // sat.
      seen.push_back("unexpected type");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"stream QmA 7", "connected QmB", "disconnected QmB",
                                            "stream QmB 9"}));

  (*sub)->Close();
  // Closing the subscription removes its sink from all three types, not just one.
  for (const EventType& type : covered)
    EXPECT_EQ(bus->SinkCount(type), 0u) << type.Name();
  EXPECT_TRUE((*sub)->Out().closed());
  EXPECT_TRUE(testing::ClosedAndDrained(**sub));

  // Emitting on after the close neither fails nor reaches the closed queue.
  EXPECT_TRUE(connected->Emit({.peerId = "QmC", .time = {}}));
  // The emit above succeeded, yet nothing reached the closed queue.
  EXPECT_EQ((*sub)->Out().size(), 0u);
  (*sub)->Close();
}

// EvtUPnPMappingFailed has no typed subscriber at all, and the wildcard must still get it, ahead
// of the later EvtPeerConnected.
TEST(WildcardTest, ReceivesEveryTypeIncludingOnesNobodyElseSubscribedTo) {
  auto bus = BasicBus::New();
  auto all = bus->Subscribe(AnyEventType);
  auto connectedOnly = bus->Subscribe<EvtPeerConnected>();
  ASSERT_TRUE(all && connectedOnly);
  auto failed = bus->Emitter<EvtUPnPMappingFailed>();
  auto connected = bus->Emitter<EvtPeerConnected>();
  ASSERT_TRUE(failed && connected);

  const EvtUPnPMappingFailed refused{
      .protocol = "UDP", .port = 51820, .error = "conflict", .time = WallClock::now()};
  ASSERT_TRUE(failed->Emit(refused));
  ASSERT_TRUE(connected->Emit({.peerId = "QmPeer", .time = {}}));

  EXPECT_EQ(NextAs<EvtUPnPMappingFailed>(**all), refused);
  EXPECT_EQ(NextAs<EvtPeerConnected>(**all)->peerId, "QmPeer");
  EXPECT_EQ(NextAs<EvtPeerConnected>(**connectedOnly)->peerId, "QmPeer");
  // The typed subscriber got only its own type, not the UPnP failure.
  EXPECT_EQ((*connectedOnly)->Out().size(), 0u);

  // Wildcard subscriptions are counted apart from per-type sinks.
  EXPECT_EQ(bus->WildcardSinkCount(), 1u);
  (*all)->Close();
  EXPECT_EQ(bus->WildcardSinkCount(), 0u);
  EXPECT_TRUE((*all)->Out().closed());
}

// The Result holding the only handle is destroyed at the closing brace, which unsubscribes without
// an explicit Close.
TEST(SubscriptionLifetimeTest, DroppingTheLastHandleUnsubscribes) {
  auto bus = BasicBus::New();
  {
    auto sub = bus->Subscribe<EvtPeerConnected>();
    ASSERT_TRUE(sub);
    EXPECT_EQ(bus->SinkCount(TypeOf<EvtPeerConnected>()), 1u);
  }
  EXPECT_EQ(bus->SinkCount(TypeOf<EvtPeerConnected>()), 0u);
}

TEST(BusCloseTest, ClosesEveryQueueOnceAndRefusesFurtherUse) {
  // Declared before the bus so the bus's log lines land in this capture.
  logger::ScopedLogCapture capture;
  auto bus = NewEventBus();
  auto single = bus->Subscribe<EvtRelayConnectionLost>();
  auto list = bus->Subscribe<EvtRelayConnectionLost, EvtPeerConnected>();
  auto all = bus->Subscribe(AnyEventType);
  auto lost = bus->Emitter<EvtRelayConnectionLost>();
  auto closedEarly = bus->Emitter<EvtPeerConnected>();
  ASSERT_TRUE(single && list && all && lost && closedEarly);
  ASSERT_TRUE(lost->Emit({.relayAddr = "tcp://192.0.2.1:4001", .reason = "", .time = {}}));
  closedEarly->Close();
  EXPECT_EQ(closedEarly->Emit({}).error().message(), "eventbus: emitter is closed");

  // Closing twice is expected to log "EventBus closed" only once, so the second call does nothing.
  bus->Close();
  bus->Close();
  EXPECT_EQ(capture.Count("EventBus closed"), 1u);

  // An event queued before the close is still read, then the loop ends.
  for (const auto* sub : {&*single, &*list, &*all}) {
    // Each queue reports closed while the event emitted before the close is still waiting in it.
    EXPECT_TRUE((*sub)->Out().closed());
    EXPECT_EQ(NextAs<EvtRelayConnectionLost>(**sub)->relayAddr, "tcp://192.0.2.1:4001");
    EXPECT_TRUE(testing::ClosedAndDrained(**sub));
    (*sub)->Close();  // already closed by the bus: nothing happens
  }

  // Success maps to an empty string, so a call that wrongly succeeds fails the comparison below
  // with an empty message.
  const auto errorText = [](const auto& result) -> std::string {
    return result ? "" : result.error().message();
  };
  const std::vector<std::pair<std::string, std::function<std::string()>>> refusals = {
      {"subscribe to one type", [&] { return errorText(bus->Subscribe<EvtPeerConnected>()); }},
      {"subscribe to a list",
       [&] { return errorText(bus->Subscribe<EvtPeerConnected, EvtSTUNAddressChanged>()); }},
      {"subscribe to every type", [&] { return errorText(bus->Subscribe(AnyEventType)); }},
      {"create an emitter", [&] { return errorText(bus->Emitter<EvtSTUNAddressChanged>()); }},
      {"emit through an open emitter", [&] { return errorText(lost->Emit({})); }},
  };
  // Each label is streamed into the failure message so the call that wasn't refused can be told
  // apart.
  for (const auto& [what, call] : refusals)
    EXPECT_EQ(call(), "eventbus: bus is closed") << what;
  // A closed emitter says so first, whatever the bus's state.
  EXPECT_EQ(errorText(closedEarly->Emit({})), "eventbus: emitter is closed");
}

}  // namespace
}  // namespace ostrel::eventbus
