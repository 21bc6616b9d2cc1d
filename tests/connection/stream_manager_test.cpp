// The stream registry with real sessions over loopback TCP: best data stream
// selection as the send path sees it (with its log lines), registration and
// every removal path with their events, streams opened on demand and
// unregistered when they end, and readers racing writers.

#include "connection/stream_manager.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/net/net_test_util.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/streams_fixture.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"
#include "yamux/stream.h"

namespace ostrel::connection {
namespace {

using namespace std::chrono_literals;
using event::EvtStreamDisconnected;
using net::testing::kGenerous;
using testing::InertConn;
using testing::MakeSessionPair;
using testing::SessionPair;

const std::string kPeer = "peer-A";

class StreamManagerTest : public ::testing::Test {
 protected:
  // Subscribes to disconnect events before the manager exists, so no event from any test is
  // missed.
  void SetUp() override {
    auto sub = bus_->Subscribe<EvtStreamDisconnected>();
    ASSERT_TRUE(sub) << sub.error().message();
    events_ = *sub;
    manager_ = MakeManager();
  }

  // onControl receives the control messages of streams whose loops run; the tests that only
  // register streams pass none.
  std::unique_ptr<StreamManager> MakeManager(ControlHandler onControl = nullptr) {
    auto manager = std::make_unique<StreamManager>(
        nullptr, buffer::NewBytePool(), buffer::NewPacketPool(), std::move(onControl), nullptr);
    manager->SetEventBus(bus_);
    return manager;
  }

  // A registered stream whose loops never run.
  std::shared_ptr<StreamContext> Add(const SessionPair& pair, std::uint32_t id,
                                     StreamKind kind = kStreamKindData,
                                     const std::string& peer = kPeer) {
    // InertConn stands in for the stream's connection, so the context is registered under peer and
    // id without any traffic.
    return manager_->CreateStreamContext(peer, pair.client, std::make_shared<InertConn>(), id,
                                         kind);
  }

  // The events queued so far.
  std::vector<EvtStreamDisconnected> TakeEvents() {
    std::vector<EvtStreamDisconnected> out;
    // Drains the subscription without blocking, returning events in the order they were published.
    while (std::optional<std::any> e = events_->Out().TryRecv()) {
      out.push_back(std::any_cast<EvtStreamDisconnected>(*e));
    }
    return out;
  }

  std::string Describe(const std::shared_ptr<StreamContext>& s) {
    return DescribeStreamContext(s.get());
  }

  // Counts how often the best data stream changed, since every change logs one such line.
  size_t Updates() const { return capture_.Count("Best data stream updated"); }

  // Declared first: the manager's logger must be made after the capture.
  logger::ScopedLogCapture capture_;
  std::shared_ptr<eventbus::EventBus> bus_ = eventbus::NewEventBus();
  eventbus::SubscriptionPtr events_;
  std::unique_ptr<StreamManager> manager_;
};

TEST_F(StreamManagerTest, LowestRoundTripWinsAndHoldsAgainstNearCandidates) {
  const auto now = WallClock::now();
  SessionPair slow = MakeSessionPair(kPeer, "tcp");
  SessionPair fast = MakeSessionPair(kPeer, "tcp");
  auto slowStream = Add(slow, 1);
  auto fastStream = Add(fast, 3);
  EXPECT_EQ(Updates(), 0u) << "no evidence yet, nothing to select";
  // With no round trip and no received data yet, no stream has evidence, so there is no best.
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), nullptr);

  slow.client->UpdateRTTAt(30ms, now);
  fast.client->UpdateRTTAt(20ms, now);
  // The lower round trip wins: 20 ms beats 30 ms, and the first choice logs prev={stream=nil}.
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), fastStream);
  EXPECT_EQ(capture_.Count("reason=prefer_lower_recent_rtt(20ms<30ms), prev={stream=nil}"), 1u);

  SessionPair near = MakeSessionPair(kPeer, "tcp");
  near.client->UpdateRTTAt(25ms, now);
  // Its 25 ms is lower than the slow stream's 30 ms but not than the current best's 20 ms. The
  // best stays, and no update is logged.
  Add(near, 5);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), fastStream);
  EXPECT_EQ(Updates(), 1u);

  SessionPair faster = MakeSessionPair(kPeer, "tcp");
  faster.client->UpdateRTTAt(15ms, now);
  auto fasterStream = Add(faster, 7);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), fasterStream);
  // The whole update line is rebuilt here, including prev, next and the candidate summary, so any
  // change in its wording or field order shows.
  const std::string line = fmt::format(
      "Best data stream updated: peer={}, reason=prefer_lower_recent_rtt(15ms<20ms), prev={{{}}}, "
      "next={{{}}}, candidates=[{}]",
      kPeer, Describe(fastStream), Describe(fasterStream),
      SummarizeStreamCandidates(manager_->StreamsOf(kPeer, kStreamKindData), 8));
  EXPECT_EQ(capture_.Count(line), 1u) << line;
  EXPECT_EQ(Updates(), 2u);
}

TEST_F(StreamManagerTest, EqualRoundTripOrRecomputingChangesNothingAndLogsNothing) {
  const auto now = WallClock::now();
  SessionPair first = MakeSessionPair(kPeer, "tcp");
  SessionPair second = MakeSessionPair(kPeer, "tcp");
  first.client->UpdateRTTAt(20ms, now);
  second.client->UpdateRTTAt(20ms, now);
  auto best = Add(first, 9);
  // Registering a stream with a round trip already known triggers the selection by itself, so one
  // update is logged before any Get.
  ASSERT_EQ(Updates(), 1u);
  // An equal round trip does not displace the best, even from a stream with a lower number.
  // Repeated recomputation neither moves it nor logs.
  Add(second, 1);  // equal and with a lower number: still no reason to move
  for (int i = 0; i < 3; ++i)
    manager_->UpdateBestDataStreamAt(kPeer, now);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), best);
  EXPECT_EQ(Updates(), 1u);
}

TEST_F(StreamManagerTest, ReceiveOnlyBestGivesWayToTheFirstRoundTrip) {
  const auto now = WallClock::now();
  SessionPair heard = MakeSessionPair(kPeer, "tcp");
  SessionPair measured = MakeSessionPair(kPeer, "kcp");
  auto heardStream = Add(heard, 1);
  auto measuredStream = Add(measured, 3);
  // Received data alone is evidence enough to be chosen when nothing has a round trip.
  heardStream->MarkDataReceived(now);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), heardStream);
  EXPECT_EQ(capture_.Count("reason=first_evidenced_candidate"), 1u);

  // A stream with a measured round trip is preferred over one that has only received data. The
  // reason line names the new round trip.
  measured.client->UpdateRTTAt(12ms, now);
  manager_->UpdateBestDataStreamAt(kPeer, now);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), measuredStream);
  EXPECT_EQ(capture_.Count("reason=prefer_recent_rtt_over_recent_recv(new_rtt=12ms), prev={" +
                           Describe(heardStream) + "}, next={" + Describe(measuredStream) + "}"),
            1u);
}

TEST_F(StreamManagerTest, DirectLinkBeatsRelayAtEqualRoundTripInEitherTableOrder) {
  const auto now = WallClock::now();
  struct Case {
    std::string peer;
    std::uint32_t relayId;
    std::uint32_t directId;
    std::string reason;
  };
  // A separate peer per case keeps the two cases apart within one manager. At equal round trips
  // the direct stream wins in both table orders. Only the reason differs: prefer_direct_over_relay
  // when the relay comes first, and first_evidenced_candidate when the direct stream comes first.
  const Case cases[] = {
      {"relay-first", 1, 3, "prefer_direct_over_relay"},
      {"direct-first", 3, 1, "first_evidenced_candidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    SessionPair relay = MakeSessionPair(c.peer, "relay");
    SessionPair direct = MakeSessionPair(c.peer, "tcp");
    Add(relay, c.relayId, kStreamKindData, c.peer);
    auto directStream = Add(direct, c.directId, kStreamKindData, c.peer);
    relay.client->UpdateRTTAt(20ms, now);
    direct.client->UpdateRTTAt(20ms, now);
    EXPECT_EQ(manager_->GetBestDataStreamAt(c.peer, now), directStream);
    EXPECT_EQ(capture_.Count(fmt::format("peer={}, reason={}, prev={{stream=nil}}, next={{{}}}",
                                         c.peer, c.reason, Describe(directStream))),
              1u);
  }
}

TEST_F(StreamManagerTest, StaleEvidenceMovesTheBestOrClearsIt) {
  const auto t0 = WallClock::now();
  SessionPair measured = MakeSessionPair(kPeer, "tcp");
  auto stale = Add(measured, 1);
  measured.client->UpdateRTTAt(20ms, t0);
  stale->MarkDataReceived(t0);
  ASSERT_EQ(manager_->GetBestDataStreamAt(kPeer, t0), stale);
  // Evidence 30 s old still counts, and at 31 s it no longer does.
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, t0 + 30s), stale) << "30 s old still counts";

  const std::string cleared = fmt::format(
      "Best data stream cleared: peer={}, reason=no_evidenced_streams, prev={{{}}}, "
      "candidates=[#0{{map_stream_id=1, {}}}]",
      kPeer, Describe(stale), Describe(stale));
  // With no evidenced stream left, the best is cleared and one line is logged. A later call with
  // still nothing to choose logs no second line.
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, t0 + 31s), nullptr);
  EXPECT_EQ(capture_.Count(cleared), 1u) << cleared;
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, t0 + 32s), nullptr);
  EXPECT_EQ(capture_.Count("Best data stream cleared"), 1u) << "nothing left to clear";

  // With another stream that received data since, the best moves there.
  SessionPair other = MakeSessionPair(kPeer, "relay");
  auto fresh = Add(other, 3);
  fresh->MarkDataReceived(t0 + 20s);
  // At t0 + 25 s the stale stream's evidence counts again and its round trip wins over fresh's
  // received data alone. At t0 + 31 s only fresh (11 s old) is evidenced, so it takes over.
  ASSERT_EQ(manager_->GetBestDataStreamAt(kPeer, t0 + 25s), stale);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, t0 + 31s), fresh);
  EXPECT_EQ(capture_.Count(fmt::format("reason=first_evidenced_candidate, prev={{{}}}, next={{{}}}",
                                       Describe(stale), Describe(fresh))),
            1u);
}

TEST_F(StreamManagerTest, RemovingDataStreamsRecomputesAndFinallyForgetsTheBest) {
  const auto now = WallClock::now();
  SessionPair a = MakeSessionPair(kPeer, "tcp");
  SessionPair b = MakeSessionPair(kPeer, "tcp");
  a.client->UpdateRTTAt(20ms, now);
  b.client->UpdateRTTAt(30ms, now);
  auto best = Add(a, 1);
  auto second = Add(b, 3);
  ASSERT_EQ(manager_->GetBestDataStreamAt(kPeer, now), best);

  // Removing the best recomputes at once, so the second stream takes over without waiting for a
  // Get.
  manager_->RemoveStream(kPeer, 1, kStreamKindData);
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), second);
  EXPECT_EQ(capture_.Count(fmt::format("reason=first_evidenced_candidate, prev={{{}}}, next={{{}}}",
                                       Describe(best), Describe(second))),
            1u);
  EXPECT_TRUE(best->IsActive()) << "removal leaves closing to the stream's own loops";

  manager_->RemoveStream(kPeer, 3, kStreamKindData);
  // Removing a stream that is gone, or a number never registered, publishes no event.
  manager_->RemoveStream(kPeer, 3, kStreamKindData);  // gone already: no event
  manager_->RemoveStream(kPeer, 5, kStreamKindControl);
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindData).empty());
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), nullptr);
  // Emptying the table by removal forgets the best silently, without the cleared line that stale
  // evidence produces.
  EXPECT_EQ(capture_.Count("Best data stream cleared"), 0u);

  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].peerId, kPeer);
  EXPECT_EQ(events[0].streamId, 1u);
  EXPECT_EQ(events[0].kind, kStreamKindData);
  EXPECT_EQ(events[1].streamId, 3u);
}

TEST_F(StreamManagerTest, RemoveAllStreamsClosesEachOnceControlFirst) {
  const auto now = WallClock::now();
  SessionPair pair = MakeSessionPair(kPeer, "tcp");
  pair.client->UpdateRTTAt(20ms, now);
  std::vector<std::shared_ptr<StreamContext>> streams = {
      Add(pair, 2, kStreamKindData), Add(pair, 1, kStreamKindControl),
      Add(pair, 4, kStreamKindData), Add(pair, 3, kStreamKindControl)};
  ASSERT_NE(manager_->GetBestDataStreamAt(kPeer, now), nullptr);

  // The second call finds nothing left, so exactly four events come from the first one.
  manager_->RemoveAllStreams(kPeer);
  manager_->RemoveAllStreams(kPeer);

  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, kStreamKindControl);
  EXPECT_EQ(events[1].kind, kStreamKindControl);
  EXPECT_EQ(events[2].kind, kStreamKindData);
  EXPECT_EQ(events[3].kind, kStreamKindData);
  std::vector<std::uint32_t> ids;
  for (const auto& e : events)
    ids.push_back(e.streamId);
  // Control events come before data events, but the order within each kind is not fixed, so each
  // half is sorted before comparing.
  std::sort(ids.begin(), ids.begin() + 2);
  std::sort(ids.begin() + 2, ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 3, 2, 4}));
  for (const auto& s : streams)
    EXPECT_FALSE(s->IsActive());
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindControl).empty());
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindData).empty());
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), nullptr);
}

TEST_F(StreamManagerTest, RemoveStreamsForSessionTakesOnlyThatSessionsStreams) {
  const auto now = WallClock::now();
  SessionPair ending = MakeSessionPair(kPeer, "tcp");
  SessionPair staying = MakeSessionPair(kPeer, "relay");
  ending.client->UpdateRTTAt(20ms, now);
  staying.client->UpdateRTTAt(60ms, now);
  auto endingData = Add(ending, 3, kStreamKindData);
  auto endingControl = Add(ending, 1, kStreamKindControl);
  auto stayingData = Add(staying, 4, kStreamKindData);
  auto stayingControl = Add(staying, 2, kStreamKindControl);
  ASSERT_EQ(manager_->GetBestDataStreamAt(kPeer, now), endingData);

  // A null session matches no stream, so the second call removes nothing.
  manager_->RemoveStreamsForSession(kPeer, ending.client);
  manager_->RemoveStreamsForSession(kPeer, nullptr);

  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].streamId, 1u);
  EXPECT_EQ(events[0].kind, kStreamKindControl);
  EXPECT_EQ(events[1].streamId, 3u);
  EXPECT_EQ(events[1].kind, kStreamKindData);
  EXPECT_FALSE(endingData->IsActive());
  EXPECT_FALSE(endingControl->IsActive());
  EXPECT_TRUE(stayingData->IsActive());
  EXPECT_TRUE(stayingControl->IsActive());
  EXPECT_EQ(manager_->StreamsOf(kPeer, kStreamKindControl), (StreamTable{{2, stayingControl}}));
  EXPECT_EQ(manager_->StreamsOf(kPeer, kStreamKindData), (StreamTable{{4, stayingData}}));
  // The staying stream at 60 ms becomes best once the 20 ms stream is removed.
  EXPECT_EQ(manager_->GetBestDataStreamAt(kPeer, now), stayingData);
}

TEST_F(StreamManagerTest, SameStreamNumberOnTwoSessionsReplacesTheEntry) {
  SessionPair first = MakeSessionPair(kPeer, "tcp");
  SessionPair second = MakeSessionPair(kPeer, "kcp");
  auto older = Add(first, 3);
  // The table is keyed by number alone, so stream 3 of the second session replaces that of the
  // first.
  auto newer = Add(second, 3);
  EXPECT_EQ(manager_->StreamsOf(kPeer, kStreamKindData), (StreamTable{{3, newer}}));

  // The replaced stream keeps running but is no longer the registry's to
  // remove: its session's removal finds nothing.
  manager_->RemoveStreamsForSession(kPeer, first.client);
  EXPECT_TRUE(older->IsActive());
  EXPECT_TRUE(TakeEvents().empty());

  // A removal by number takes whatever the entry holds.
  manager_->RemoveStream(kPeer, 3, kStreamKindData);
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindData).empty());
  EXPECT_EQ(TakeEvents().size(), 1u);
}

TEST_F(StreamManagerTest, GetOrCreateStreamRefusesBadKindsAndClosedSessions) {
  SessionPair pair = MakeSessionPair(kPeer, "tcp");
  SessionPair closed = MakeSessionPair(kPeer, "tcp");
  (void)closed.client->Close();
  struct Case {
    const char* name;
    std::shared_ptr<Session> session;
    StreamKind kind;
    std::string error;
  };
  // Kinds 3 and 0 are refused before any stream is opened. A closed session and a null session
  // fail the same way, with the same message.
  const Case cases[] = {
      {"kind 3", pair.client, 3, "invalid stream kind: 3"},
      {"kind 0", pair.client, 0, "invalid stream kind: 0"},
      {"closed session", closed.client, kStreamKindData,
       "failed to open stream: session is closed"},
      {"no session", nullptr, kStreamKindControl, "failed to open stream: session is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = manager_->GetOrCreateStream(kPeer, c.session, c.kind);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), c.error);
  }
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindControl).empty());
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindData).empty());
}

TEST_F(StreamManagerTest, OpenedStreamsCarryTheirKindAreReusedAndUnregisterWhenTheyEnd) {
  // Shared with the threads that fill them, which may still be returning
  // from a send when the test ends.
  auto controlMessages = std::make_shared<Chan<std::vector<std::uint8_t>>>(8);
  // The handler copies each message out, because the buffer is only lent for the call, and returns
  // false. TrySend does not block if the test has stopped reading.
  manager_ = MakeManager(
      [controlMessages](const std::shared_ptr<StreamContext>& stream, buffer::Buffer& msg) {
        EXPECT_EQ(stream->PeerID(), kPeer);
        auto bytes = msg.bytes();
        controlMessages->TrySend({bytes.begin(), bytes.end()});
        return false;
      });
  SessionPair pair = MakeSessionPair(kPeer, "tcp");

  // The far side reads each stream's kind byte, answers a control stream
  // with one message, and holds the stream open until the link closes.
  auto kinds = std::make_shared<Chan<std::uint8_t>>(8);
  auto handlersDone = std::make_shared<Chan<bool>>(8);
  // The far side runs on its own thread, so the near side's stream opens can proceed.
  std::thread acceptor([&pair, kinds, handlersDone] {
    pair.server->AcceptStreamLoopOnce([kinds, handlersDone](
                                          std::shared_ptr<yamux::Stream> stream) -> Status {
      auto kind = net::testing::ReadExactly(*stream, 1);
      if (kind) {
        kinds->TrySend((*kind)[0]);
        if ((*kind)[0] == kStreamKindControl) {
          // A control frame on the wire: type 1, length 4, the body "ping" and a zero end marker.
          // The near side must deliver it as {1, 'p', 'i', 'n', 'g'}.
          const std::vector<std::uint8_t> frame = {1, 0, 0, 0, 4, 'p', 'i', 'n', 'g', 0, 0, 0, 0};
          (void)stream->Write(frame);
        }
        std::uint8_t sink[64];
        // Keeps each stream open until its reads fail, which happens once the link closes. The
        // 1000-read bound keeps a stray sender from holding the handler forever.
        for (int i = 0; i < 1000 && stream->Read(sink); ++i) {
        }
      }
      handlersDone->TrySend(true);
      return Ok();
    });
  });

  auto control = manager_->GetOrCreateStream(kPeer, pair.client, kStreamKindControl);
  ASSERT_TRUE(control) << control.error().message();
  auto data = manager_->GetOrCreateStream(kPeer, pair.client, kStreamKindData);
  ASSERT_TRUE(data) << data.error().message();
  // A second request for the same peer, session and kind returns the registered stream instead of
  // opening another one.
  auto again = manager_->GetOrCreateStream(kPeer, pair.client, kStreamKindControl);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *control);
  EXPECT_NE(*data, *control);
  EXPECT_EQ((*control)->Kind(), kStreamKindControl);
  EXPECT_EQ((*data)->Kind(), kStreamKindData);
  EXPECT_EQ((*control)->GetSession(), pair.client);

  std::vector<std::uint8_t> seenKinds;
  for (int i = 0; i < 2; ++i) {
    auto k = kinds->RecvUntil(Clock::now() + kGenerous);
    ASSERT_TRUE(k) << "the far side saw " << i << " streams";
    seenKinds.push_back(*k);
  }
  // Each accepted stream has a handler thread of its own, so the two kinds
  // may be reported in either order.
  std::sort(seenKinds.begin(), seenKinds.end());
  EXPECT_EQ(seenKinds, (std::vector<std::uint8_t>{kStreamKindControl, kStreamKindData}));
  auto message = controlMessages->RecvUntil(Clock::now() + kGenerous);
  ASSERT_TRUE(message) << "control message not handed to the handler";
  EXPECT_EQ(*message, (std::vector<std::uint8_t>{1, 'p', 'i', 'n', 'g'}));

  // Ending the link ends both streams; each unregisters itself once.
  (void)pair.client->Close();
  (void)pair.server->Close();
  acceptor.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(handlersDone->RecvUntil(Clock::now() + kGenerous)) << "a stream handler hangs";
  }
  std::vector<EvtStreamDisconnected> events;
  for (int i = 0; i < 2; ++i) {
    auto e = events_->Out().RecvUntil(Clock::now() + kGenerous);
    ASSERT_TRUE(e) << "only " << i << " streams unregistered";
    events.push_back(std::any_cast<EvtStreamDisconnected>(*e));
  }
  // The streams end on their own threads, so the events are sorted by kind before they are
  // compared.
  std::sort(events.begin(), events.end(),
            [](const auto& x, const auto& y) { return x.kind < y.kind; });
  EXPECT_EQ(events[0].streamId, (*control)->StreamID());
  EXPECT_EQ(events[1].streamId, (*data)->StreamID());
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindControl).empty());
  EXPECT_TRUE(manager_->StreamsOf(kPeer, kStreamKindData).empty());
  EXPECT_FALSE((*control)->IsActive());
}

TEST_F(StreamManagerTest, IterateControlStreamsStopsOnRequestAndWalksASnapshot) {
  SessionPair pair = MakeSessionPair(kPeer, "tcp");
  for (std::uint32_t id : {1u, 3u, 5u})
    Add(pair, id, kStreamKindControl);
  Add(pair, 2, kStreamKindData);

  int visited = 0;
  manager_->IterateControlStreams(kPeer, [&](const std::shared_ptr<StreamContext>& s) {
    EXPECT_EQ(s->Kind(), kStreamKindControl);
    // Returning false stops the walk: the visitor returns false on its second call, so exactly two
    // streams are visited.
    return ++visited < 2;
  });
  EXPECT_EQ(visited, 2);

  // The visitor may change the registry; the walk goes on over what it took.
  visited = 0;
  manager_->IterateControlStreams(kPeer, [&](const std::shared_ptr<StreamContext>&) {
    // Removing everything on the first call does not shorten the walk: all three control streams
    // taken at the start are still visited. The removal publishes four events: three control and
    // one data.
    manager_->RemoveAllStreams(kPeer);
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 3);
  EXPECT_EQ(TakeEvents().size(), 4u);

  visited = 0;
  // An unknown peer has no streams, so the visitor is never called.
  manager_->IterateControlStreams("nobody", [&](const std::shared_ptr<StreamContext>&) {
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, 0);
}

TEST_F(StreamManagerTest, ConnectionInfoListsEachLiveSessionAddressOnce) {
  SessionPair a = MakeSessionPair(kPeer, "tcp");
  SessionPair b = MakeSessionPair(kPeer, "relay");
  SessionPair gone = MakeSessionPair(kPeer, "tcp");
  a.client->UpdateRTTAt(20ms, WallClock::now());
  auto best = Add(a, 1);
  Add(a, 3);
  Add(b, 5);
  // The gone session keeps only a control stream after its data stream is closed, and its address
  // must not be listed. The session a has two data streams but appears once.
  Add(gone, 7)->Close();
  Add(gone, 9, kStreamKindControl);

  PeerConnectionInfo info = manager_->GetPeerConnectionInfo(kPeer);
  EXPECT_EQ(info.bestStream, best);
  std::vector<std::string> want = {a.client->SessionRemoteAddr(), b.client->SessionRemoteAddr()};
  std::sort(want.begin(), want.end());
  std::sort(info.activeAddrs.begin(), info.activeAddrs.end());
  EXPECT_EQ(info.activeAddrs, want);
  EXPECT_NE(want[0], want[1]);

  PeerConnectionInfo none = manager_->GetPeerConnectionInfo("nobody");
  EXPECT_EQ(none.bestStream, nullptr);
  EXPECT_TRUE(none.activeAddrs.empty());
}

// Readers on the packet path while streams come and go and round trips
// change: every answer is one of the peer's data streams, and the registry
// ends consistent. Meant for ThreadSanitizer as much as for the asserts.
TEST_F(StreamManagerTest, ReadersRaceRegistrationRemovalAndRecomputation) {
  // No pools, no handler and no event bus are given; the streams here never run loops, so only the
  // registry and the selection are exercised.
  manager_ = std::make_unique<StreamManager>(nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<SessionPair> pairs;
  for (const char* protocol : {"tcp", "relay", "kcp"}) {
    pairs.push_back(MakeSessionPair(kPeer, protocol));
  }
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> foreign{0};
  std::atomic<int> found{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Readers run until done is set, bounded to 2 000 000 lookups. A null answer is allowed
      // while streams come and go.
      for (int i = 0; i < 2'000'000 && !done.load(); ++i) {
        auto best = manager_->GetBestDataStream(kPeer);
        if (!best) continue;
        ++found;
        if (best->PeerID() != kPeer || best->Kind() != kStreamKindData) ++foreign;
      }
    });
  }
  std::thread pinger([&] {
    for (int i = 0; i < kRounds && !done.load(); ++i) {
      auto& pair = pairs[i % pairs.size()];
      // Cycles the round trips between 5 and 44 ms over the three sessions and recomputes each
      // time, racing the registrations below.
      pair.client->UpdateRTT(Duration(std::chrono::milliseconds(5 + i % 40)));
      manager_->UpdateBestDataStream(kPeer);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const auto id = static_cast<std::uint32_t>(i);
    auto& pair = pairs[i % pairs.size()];
    auto stream =
        manager_->CreateStreamContext(kPeer, pair.client, std::make_shared<InertConn>(), id,
                                      i % 5 == 0 ? kStreamKindControl : kStreamKindData);
    stream->MarkDataReceived(WallClock::now());
    if (i % 3 == 2)
      manager_->RemoveStream(kPeer, id - 2, i % 5 == 2 ? kStreamKindControl : kStreamKindData);
    // At i = 49, 99, 149 and so on, all streams of one session are removed, cycling through
    // sessions 0, 1, 2.
    if (i % 50 == 49) manager_->RemoveStreamsForSession(kPeer, pairs[(i / 50) % 3].client);
  }
  pinger.join();
  done = true;
  for (auto& t : readers)
    t.join();

  EXPECT_EQ(foreign.load(), 0);
  EXPECT_GT(found.load(), 0);
  auto best = manager_->GetBestDataStream(kPeer);
  ASSERT_NE(best, nullptr);
  // After the race, the best must still be the very entry the table holds under its number.
  EXPECT_EQ(manager_->StreamsOf(kPeer, kStreamKindData).at(best->StreamID()), best);
  manager_->RemoveAllStreams(kPeer);
  EXPECT_EQ(manager_->GetBestDataStream(kPeer), nullptr);
}

}  // namespace
}  // namespace ostrel::connection
