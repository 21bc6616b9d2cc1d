// The per-peer set of direct sessions: which session carries the peer's
// traffic, which one a full set evicts, when a new direct session displaces
// a relayed one, and which outbound sessions an address refresh closes.
//
// Most cases drive one Manager with session pairs linked over loopback TCP
// (the client end is what the manager holds; nothing answers on the server
// end). The promotion case links two real nodes so that a real pong arrives:
//
//   TestNode a                                   TestNode b
//   dialAndHandshake --- tcp 127.0.0.1:<port> -->  listener, answers pings
//   (probe ping ------------------------------->   pong)

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/manager/manager_fixture.h"
#include "connection/streams_fixture.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed peer ID; the sessions here are tied to it with no node behind it.
const std::string kPeer = "peer-under-test";

// A wall clock the test moves by hand.
struct ManualClock {
  // Atomic because wallNow reads it through the shared pointer while the test moves it.
  std::atomic<WallClock::time_point> now{WallClock::now()};
};

// The manager sees the manual clock through wallNow; the lambda keeps its own shared_ptr, so the
// clock lives as long as the manager holds the callback.
ManagerOptions OptionsWith(const std::shared_ptr<ManualClock>& clock) {
  ManagerOptions options;
  options.wallNow = [clock] { return clock->now.load(); };
  return options;
}

// Reads the IDs in the peer's direct set under the set's shared lock. The result is empty when the
// peer has no entry or the entry is null.
std::vector<std::uint64_t> SetIds(Manager& m, const std::string& peer) {
  std::vector<std::uint64_t> ids;
  auto set = m.directPeerSessions().Load(peer);
  if (!set || !*set) return ids;
  std::shared_lock lock((*set)->mu);
  for (const auto& [id, session] : (*set)->sessions)
    ids.push_back(id);
  return ids;
}

// Adding a fourth session leaves three in the set. Unmeasured sessions go first, older first among
// them; otherwise the slowest average goes, with the older losing a tie; the primary is spared.
// For example, {0,10,0,5} with primary 0 evicts 2, and {10,10,5,5} evicts 0.
TEST(DirectSessionSetTest, FourthSessionEvictsOneOtherThanThePrimary) {
  struct Case {
    std::string name;
    std::vector<int> rttMs;  // average round trip of sessions 0..3; 0: none measured
    int primary;             // index of the peer's primary session
    int evicted;             // index of the session expected to go
  };
  const std::vector<Case> cases = {
      {"unmeasured first, older among them", {0, 10, 0, 5}, 1, 0},
      {"the unmeasured primary is spared", {0, 10, 0, 5}, 0, 2},
      {"all measured: the slowest", {10, 30, 20, 5}, 2, 1},
      {"the slowest is the primary: the next slowest", {10, 30, 20, 5}, 1, 2},
      {"equal averages: the older", {10, 10, 5, 5}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::ScopedLogCapture logs;
    TestNode node;
    Manager& m = *node.manager;
    std::vector<SessionPair> pairs;
    for (int i = 0; i < 4; ++i)
      pairs.push_back(MakeSessionPair(kPeer, "tcp"));
    // Round trips are set before any add, so the eviction on the fourth add already sees them.
    for (int i = 0; i < 4; ++i) {
      if (c.rttMs[i] > 0) pairs[i].client->UpdateRTT(milliseconds(c.rttMs[i]));
    }
    // The primary is stored before the adds so the eviction knows which session to spare.
    m.peerSessions().Store(kPeer, pairs[c.primary].client);
    for (int i = 0; i < 4; ++i)
      m.addDirectSession(kPeer, pairs[i].client);

    const auto& victim = pairs[c.evicted].client;
    EXPECT_FALSE(victim->IsActive());
    auto ids = SetIds(m, kPeer);
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), victim->ID()), 0);
    EXPECT_EQ(logs.Count(fmt::format(
                  "Evicting excess direct session: peer={}, protocol=tcp, session_id={}", kPeer,
                  victim->ID())),
              1u);
    for (int i = 0; i < 4; ++i) {
      if (i != c.evicted) {
        EXPECT_TRUE(pairs[i].client->IsActive()) << i;
      }
    }
  }
}

TEST(DirectSessionSetTest, DeadSessionsLeaveTheSetWhenAnotherIsAdded) {
  TestNode node;
  Manager& m = *node.manager;
  auto first = MakeSessionPair(kPeer, "tcp");
  auto second = MakeSessionPair(kPeer, "tcp");
  // first is live when added, then closed. Re-adding it is ignored, and adding second drops the
  // dead first, leaving only second.
  m.addDirectSession(kPeer, first.client);
  (void)first.client->Close();
  m.addDirectSession(kPeer, first.client);  // not live: ignored
  m.addDirectSession(kPeer, second.client);
  EXPECT_EQ(SetIds(m, kPeer), std::vector<std::uint64_t>{second.client->ID()});

  // Removing the last member deletes the peer's entry rather than leaving an empty set.
  m.removeDirectSession(kPeer, second.client);
  EXPECT_FALSE(m.directPeerSessions().Load(kPeer).has_value());
}

// A relay-protocol session never enters the direct set. setActiveSession records it as the relayed
// session and makes it current, and no active direct session exists.
TEST(DirectSessionSetTest, RelayedSessionNeverEntersTheSet) {
  TestNode node;
  Manager& m = *node.manager;
  auto relay = MakeSessionPair(kPeer, "relay");
  relay.client->UpdateRTT(milliseconds(3));
  m.setActiveSession(kPeer, relay.client);
  m.addDirectSession(kPeer, relay.client);

  EXPECT_FALSE(m.directPeerSessions().Load(kPeer).has_value());
  EXPECT_EQ(m.relayPeerSessions().Load(kPeer).value_or(nullptr), relay.client);
  EXPECT_EQ(CurrentSession(m, kPeer), relay.client);
  EXPECT_EQ(m.getActiveDirectSession(kPeer), nullptr);
}

// Two sessions measure 10 ms and one 11 ms. The active pick is the lowest round trip, with a tie
// going to the higher session ID. pickAnotherDirect leaves out the given session, so each 10 ms
// session points at the other, never at the slower one.
TEST(DirectSessionSetTest, EqualRoundTripsChooseTheHigherSessionNumber) {
  auto clock = std::make_shared<ManualClock>();
  TestNode node({}, OptionsWith(clock));
  Manager& m = *node.manager;
  auto older = MakeSessionPair(kPeer, "tcp");
  auto newer = MakeSessionPair(kPeer, "tcp");
  auto slower = MakeSessionPair(kPeer, "tcp");
  ASSERT_LT(older.client->ID(), newer.client->ID());
  older.client->UpdateRTTAt(milliseconds(10), clock->now);
  newer.client->UpdateRTTAt(milliseconds(10), clock->now);
  slower.client->UpdateRTTAt(milliseconds(11), clock->now);
  // Added slowest first and older last, so the pick cannot simply follow insertion order.
  for (auto* p : {&slower, &newer, &older})
    m.addDirectSession(kPeer, p->client);

  EXPECT_EQ(m.getActiveDirectSession(kPeer), newer.client);
  EXPECT_EQ(m.pickAnotherDirect(kPeer, newer.client), older.client);
  EXPECT_EQ(m.pickAnotherDirect(kPeer, older.client), newer.client);
}

// A measurement 31 s old counts as none, while one exactly 30 s old still counts (40 ms).
TEST(DirectSessionSetTest, RoundTripOlderThanThirtySecondsCountsAsNone) {
  auto clock = std::make_shared<ManualClock>();
  TestNode node({}, OptionsWith(clock));
  Manager& m = *node.manager;
  const auto now = clock->now.load();
  auto stale = MakeSessionPair(kPeer, "tcp");
  auto edge = MakeSessionPair(kPeer, "tcp");
  auto fresh = MakeSessionPair(kPeer, "tcp");
  stale.client->UpdateRTTAt(milliseconds(1), now - seconds(31));
  edge.client->UpdateRTTAt(milliseconds(40), now - seconds(30));
  fresh.client->UpdateRTTAt(milliseconds(50), now);

  EXPECT_FALSE(m.recentDirectSessionRTT(stale.client, now).has_value());
  EXPECT_EQ(m.recentDirectSessionRTT(edge.client, now), milliseconds(40));
  // A stale measurement loses to any measured session, however slow.
  EXPECT_TRUE(m.shouldPromoteDirectSession(stale.client, fresh.client, now));
  // With the incumbent first and the candidate second: fresh replaces stale, stale never replaces
  // fresh, and fresh at 50 ms does not replace edge at 40 ms.
  EXPECT_FALSE(m.shouldPromoteDirectSession(fresh.client, stale.client, now));
  EXPECT_FALSE(m.shouldPromoteDirectSession(edge.client, fresh.client, now));

  m.addDirectSession(kPeer, stale.client);
  m.addDirectSession(kPeer, fresh.client);
  // stale counts as unmeasured, so fresh is active. Once fresh is removed nothing qualifies, and
  // nullptr comes back even though stale is still in the set.
  EXPECT_EQ(m.getActiveDirectSession(kPeer), fresh.client);
  m.removeDirectSession(kPeer, fresh.client);
  EXPECT_EQ(m.getActiveDirectSession(kPeer), nullptr);

  // Nor does it keep a relayed session from becoming the primary.
  m.peerSessions().Store(kPeer, stale.client);
  auto relay = MakeSessionPair(kPeer, "relay");
  m.registerRelaySession(kPeer, relay.client);
  EXPECT_EQ(CurrentSession(m, kPeer), relay.client);
}

// A measured direct primary stays current when a relayed session is registered. The relayed one is
// kept aside, and getOrCreateSession still returns the direct session.
TEST(DirectSessionSetTest, MeasuredDirectPrimaryKeepsARelayedSessionAsStandby) {
  TestNode node;
  Manager& m = *node.manager;
  auto direct = MakeSessionPair(kPeer, "tcp");
  direct.client->UpdateRTT(milliseconds(5));
  m.setActiveSession(kPeer, direct.client);
  ASSERT_EQ(CurrentSession(m, kPeer), direct.client);

  auto relay = MakeSessionPair(kPeer, "relay");
  m.registerRelaySession(kPeer, relay.client);
  EXPECT_EQ(CurrentSession(m, kPeer), direct.client);
  EXPECT_EQ(m.relayPeerSessions().Load(kPeer).value_or(nullptr), relay.client);
  EXPECT_EQ(m.getOrCreateSession(kPeer), direct.client);
}

TEST(DirectSessionSetTest, UnmeasuredDirectSessionDoesNotDisplaceALiveRelayedPrimary) {
  logger::ScopedLogCapture logs;
  ManagerOptions options;
  // A short probe timeout lets the timeout log appear within WaitUntil.
  options.probeTimeout = milliseconds(200);
  TestNode node({}, options);
  Manager& m = *node.manager;
  auto relay = MakeSessionPair(kPeer, "relay");
  m.registerRelaySession(kPeer, relay.client);
  ASSERT_EQ(CurrentSession(m, kPeer), relay.client);

  // Nothing answers the probe's ping on this link, so no round trip is ever
  // measured.
  auto direct = MakeSessionPair(kPeer, "tcp");
  // An unmeasured direct session joins the set and is probed, but the live relayed session stays
  // current, both before and after the probe times out.
  m.setActiveSession(kPeer, direct.client);
  EXPECT_EQ(CurrentSession(m, kPeer), relay.client);
  EXPECT_EQ(SetIds(m, kPeer), std::vector<std::uint64_t>{direct.client->ID()});
  EXPECT_EQ(m.getOrCreateSession(kPeer), relay.client);
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count(
               fmt::format("Direct session probe timed out: peer={}, protocol=tcp, session_id={}",
                           kPeer, direct.client->ID())) == 1;
  }));
  EXPECT_EQ(CurrentSession(m, kPeer), relay.client);
}

// Unlike the cases above, a real peer answers the probe, so a round trip is measured and the
// direct session takes over from the relayed one.
TEST(DirectSessionSetTest, FirstPongPromotesTheNewDirectSessionOverTheRelayedOne) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  const std::string addr = pair.b.ListenTcp();
  Manager& m = *pair.a.manager;
  auto relay = MakeSessionPair(pair.b.id, "relay");
  m.registerRelaySession(pair.b.id, relay.client);

  // The session is dialled and set up by hand instead of through Connect, with the accept loop
  // running before it is offered as active.
  auto direct = m.dialAndHandshake(pair.b.id, addr);
  ASSERT_TRUE(direct) << direct.error().message();
  m.runAcceptStreamLoop(pair.b.id, *direct);
  m.setActiveSession(pair.b.id, *direct);

  // Promotion follows the pong asynchronously, so the test polls for it.
  ASSERT_TRUE(WaitUntil([&] { return CurrentSession(m, pair.b.id) == *direct; }));
  EXPECT_EQ(m.getOrCreateSession(pair.b.id), *direct);
  EXPECT_EQ(m.relayPeerSessions().Load(pair.b.id).value_or(nullptr), relay.client);
  // Promotion opened the data stream and picked it for sending.
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count(fmt::format("Direct data stream ready: peer={}, protocol=tcp", pair.b.id)) ==
           1;
  }));
  EXPECT_FALSE(m.Streams().StreamsOf(pair.b.id, kStreamKindData).empty());
}

// Only sessions this node dialled whose remote address is not in the given list are closed; the
// inbound session stays. Duplicates and unparsable entries are dropped, so the log names a single
// allowed address.
TEST(DirectSessionSetTest, AddressRefreshClosesOnlyUnlistedOutboundSessions) {
  logger::ScopedLogCapture logs;
  TestNode node;
  Manager& m = *node.manager;
  auto dropped = MakeSessionPair(kPeer, "tcp");  // we dialled; address gone
  auto listed = MakeSessionPair(kPeer, "tcp");   // we dialled; address still listed
  auto inbound = MakeSessionPair(kPeer, "tcp");  // the peer dialled us
  for (const auto& s : {dropped.client, listed.client, inbound.server})
    m.addDirectSession(kPeer, s);

  const std::string keep = "tcp://" + listed.client->SessionRemoteAddr();
  // The description is captured before the close, for the expected log line.
  const std::string droppedDescription = DescribeSession(dropped.client.get());
  m.closeStaleClientDirectSessions(kPeer, {keep, keep, "bogus"});

  EXPECT_FALSE(dropped.client->IsActive());
  EXPECT_TRUE(listed.client->IsActive());
  EXPECT_TRUE(inbound.server->IsActive());
  EXPECT_EQ(logs.Count(fmt::format(
                "Closing stale direct client session after peer address refresh: peer_id={}, {}, "
                "allowed_addrs=[{}]",
                kPeer, droppedDescription, listed.client->SessionRemoteAddr())),
            1u);

  // No usable address at all: nothing is judged stale.
  m.closeStaleClientDirectSessions(kPeer, {"bogus"});
  // The empty list is the other case with no usable address: listed stays open.
  m.closeStaleClientDirectSessions(kPeer, {});
  EXPECT_TRUE(listed.client->IsActive());
}

}  // namespace
}  // namespace ostrel::connection::testing
