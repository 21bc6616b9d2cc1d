// Outbound connect over real loopback listeners, Disconnect, and the status
// queries.
//
//   TestNode a (Connect)                          TestNode b
//   attempt per address --- tcp 127.0.0.1:<P> -->  tcp listener
//                       --- ws  127.0.0.1:<Q> -->  ws listener
//                       --- tcp 127.0.0.1:<R> -->  (nothing: refused)
//   TestNode c (not admitted by b) --- tcp ---->  handshake refused

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "connection/manager/manager_fixture.h"
#include "connection/streams_fixture.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

using std::chrono::milliseconds;

// A loopback address where nobody listens.
std::string RefusingAddr() {
  // Binds an ephemeral port and closes it, so the address is real but nothing accepts there. If
  // binding fails, the test is marked failed and port 1 is used instead.
  auto listener = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener);
  if (!listener) return "tcp://127.0.0.1:1";
  std::string addr = (*listener)->Addr().String();
  (void)(*listener)->Close();
  return "tcp://" + addr;
}

// The one captured line containing `text`, or empty.
std::string LineWith(const logger::ScopedLogCapture& logs, std::string_view text) {
  // Returns the first matching line; the tests use it to pick out the single attempt-summary line.
  for (const auto& line : logs.Lines()) {
    if (line.find(text) != std::string::npos) return line;
  }
  return {};
}

// A discovery service that answers with a fixed record, optionally holding
// every lookup until released.
class FakeProvider final : public types::ProviderService {
 public:
  // GetPeer returns this as it stands, so a test can set either a record or an error. The default
  // empty optional means no record.
  Result<std::optional<config::PeerInfo>> answer = std::optional<config::PeerInfo>{};

  // The call is counted before waiting, so a test can see that a lookup has started even while it
  // is held.
  Result<std::optional<config::PeerInfo>> GetPeer(const std::string&) override {
    calls.fetch_add(1);
    std::unique_lock lock(mu_);
    // Blocks while hold_ is set; Release clears it and wakes every waiter.
    released_.wait(lock, [&] { return !hold_; });
    return answer;
  }
  Status ReportPeer(const std::string&, const config::PeerInfo&) override { return Ok(); }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  // The flag is cleared under the lock and the notify comes after unlocking. Waiters re-check
  // hold_ in the predicate, so the wakeup cannot be lost.
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    released_.notify_all();
  }

  // Atomic because the test thread polls it while caller threads run GetPeer.
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool hold_ = false;  // guarded by mu_
};

// In each case Connect is left with no address to dial. The test checks the exact error and the
// filter log lines. No "Failed to connect" summary may appear, which shows that no attempt ran.
TEST(ConnectTest, FailsWithoutDiallingWhenNoAddressIsLeft) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::vector<std::string> routes;    // routed ranges of the configuration
    bool filterAll = false;             // the controller's filter refuses everything
    std::string error;                  // "%s" stands for the peer ID
    std::vector<std::string> logLines;  // each expected once; "%s" as above
  };
  const std::vector<Case> cases = {
      {"no addresses",
       {},
       {},
       false,
       "no addresses available for peer %s (neither in config nor from provider, and no relay "
       "configured)",
       {}},
      {"all inside routed ranges",
       {"tcp://10.1.2.3:4001", "tcp://127.0.0.1:4001", "tcp://127.0.0.1"},
       {"10.0.0.0/8", "127.0.0.1"},
       false,
       "no addresses available for peer %s after filtering (routing conflict)",
       {"Filtered 3 direct addresses in peers.routes for peer %s"}},
      {"all refused by the controller's filter",
       {"tcp://192.0.2.1:4001", "tcp://192.0.2.2:4001"},
       {},
       true,
       "no addresses available for peer %s after filtering (routing conflict)",
       {"Skipping filtered address (routing loop risk): tcp://192.0.2.1:4001",
        "Skipping filtered address (routing loop risk): tcp://192.0.2.2:4001"}},
  };
  // Replaces only the first "%s"; for example "... for peer %s after filtering ..." with peer b
  // becomes "... for peer b after filtering ...".
  auto withPeer = [](std::string text, const std::string& peer) {
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, peer);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::ScopedLogCapture logs;
    NodePair pair;
    for (const auto& cidr : c.routes)
      pair.a.config->routes.push_back({cidr, pair.b.id, 0});
    // A filter refusing every address forces the controller-filter path, which logs one skip line
    // per address instead of one summary.
    if (c.filterAll) pair.a.manager->SetAddressFilterFunc([](std::string_view) { return false; });

    auto status = pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, c.addresses));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), withPeer(c.error, pair.b.id));
    for (const auto& line : c.logLines)
      EXPECT_EQ(logs.Count(withPeer(line, pair.b.id)), 1u);
    EXPECT_EQ(logs.Count("Failed to connect to peer"), 0u);
    EXPECT_FALSE(pair.a.manager->IsConnected(pair.b.id));
  }

  // An empty peer ID is refused before any address handling.
  TestNode node;
  auto status = node.manager->Connect("", config::PeerConfig{});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "peer ID cannot be empty");
}

TEST(ConnectTest, TwoDirectAddressesGiveTwoSessionsBeforeConnectReturns) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  auto bus = eventbus::NewEventBus();
  auto connected = bus->Subscribe<event::EvtPeerConnected>();
  ASSERT_TRUE(connected);
  pair.a.manager->SetEventBus(bus);
  const std::string tcp = pair.b.Listen("tcp");
  const std::string ws = pair.b.Listen("ws");

  // The list {tcp, ws, tcp} holds a duplicate. The attempt log lists only two addresses and two
  // sessions exist once Connect returns, and exactly one connected event is published for the peer
  // rather than one per session.
  auto status = pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {tcp, ws, tcp}));
  ASSERT_TRUE(status) << status.error().message();

  EXPECT_EQ(DirectSessionsOf(*pair.a.manager, pair.b.id).size(), 2u);
  EXPECT_TRUE(pair.a.manager->IsConnected(pair.b.id));
  for (const auto& addr : {tcp, ws}) {
    EXPECT_EQ(logs.Count(fmt::format("Connected to peer successfully: peer_id={}, address={}",
                                     pair.b.id, addr)),
              1u);
  }
  EXPECT_EQ(logs.Count(fmt::format("Attempting to connect to peer: peer_id={}, "
                                   "direct_addresses=[{} {}], relay_addresses=[]",
                                   pair.b.id, tcp, ws)),
            1u);
  // TryRecv right after Connect returns: the event must already have been published by then.
  auto event = (*connected)->Out().TryRecv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::any_cast<event::EvtPeerConnected>(*event).peerId, pair.b.id);
  EXPECT_FALSE((*connected)->Out().TryRecv().has_value());
  // Both links are served on the accepting side too.
  EXPECT_TRUE(WaitUntil([&] { return DirectSessionsOf(*pair.b.manager, pair.a.id).size() == 2; }));

  // Stopping closes the link that is not current as well, so nothing is
  // left for the stop to wait out.
  ASSERT_TRUE(pair.a.manager->StopAllListeners());
  // No "waiting for ..." line means the stop found nothing still running that it had to wait out.
  EXPECT_EQ(logs.Count("waiting for listeners, inbound handlers and session loops"), 0u);
  EXPECT_FALSE(pair.a.manager->IsConnected(pair.b.id));
}

// The configured peer has no addresses, so only the provider's record supplies the listener.
// Connect succeeds after exactly one lookup.
TEST(ConnectTest, ProviderAddressesJoinTheConfiguredOnes) {
  NodePair pair;
  const std::string tcp = pair.b.ListenTcp();
  auto provider = std::make_shared<FakeProvider>();
  config::PeerInfo info;
  info.id = pair.b.id;
  info.addresses = {tcp};
  provider->answer = std::optional<config::PeerInfo>(info);
  pair.a.manager->SetProvider(provider);

  auto status = pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {}));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_TRUE(pair.a.manager->IsConnected(pair.b.id));

  // A failing lookup leaves the configured addresses to try.
  NodePair other;
  const std::string otherTcp = other.b.ListenTcp();
  // The same provider now returns an error; Connect still goes ahead with the configured address.
  provider->answer = Failf("provider unreachable");
  other.a.manager->SetProvider(provider);
  status = other.a.manager->Connect(other.b.id, TestNode::PeerAt(other.b, {otherTcp}));
  EXPECT_TRUE(status) << status.error().message();
}

// The first caller is held inside the provider lookup while two more callers arrive.
// connectCallers reaching 3 shows they joined the running attempt. After release all three
// succeed, with one lookup, one attempt log line and one session.
TEST(ConnectTest, ConcurrentCallsForOnePeerShareOneRun) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  const std::string tcp = pair.b.ListenTcp();
  auto provider = std::make_shared<FakeProvider>();
  provider->Hold();
  pair.a.manager->SetProvider(provider);
  const auto peer = TestNode::PeerAt(pair.b, {tcp});

  constexpr int kCallers = 3;
  std::vector<Status> results(kCallers);
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = pair.a.manager->Connect(pair.b.id, peer); });
  // Makes sure caller 0 owns the run before the others start.
  ASSERT_TRUE(WaitUntil([&] { return provider->calls.load() == 1; }));
  for (int i = 1; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = pair.a.manager->Connect(pair.b.id, peer); });
  }
  // The wait result is asserted only after release and join, so a timeout cannot leave threads
  // blocked inside the provider.
  bool joined = WaitUntil([&] { return pair.a.manager->connectCallers(pair.b.id) == kCallers; });
  provider->Release();
  for (auto& t : callers)
    t.join();
  ASSERT_TRUE(joined);

  for (const auto& r : results)
    EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(provider->calls.load(), 1);
  EXPECT_EQ(logs.Count("Attempting to connect to peer"), 1u);
  EXPECT_EQ(DirectSessionsOf(*pair.a.manager, pair.b.id).size(), 1u);
}

// Once the first session is the peer's active one, a second Connect with an extra address succeeds
// without dialling. It logs no second success and leaves one session.
TEST(ConnectTest, AlreadyConnectedPeerIsNotDialledAgain) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  const std::string tcp = pair.b.ListenTcp();
  ASSERT_TRUE(pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {tcp})));
  // The first pong gives the session its round trip; from then on it is the
  // peer's active session.
  ASSERT_TRUE(WaitUntil([&] { return pair.a.manager->getOrCreateSession(pair.b.id) != nullptr; }));

  // A spare listener whose address is added to the peer's list; any dial from the second Connect
  // would queue a connection here.
  auto spare = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(spare);
  const std::string spareAddr = "tcp://" + (*spare)->Addr().String();
  auto status = pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {tcp, spareAddr}));
  ASSERT_TRUE(status) << status.error().message();

  EXPECT_EQ(logs.Count("Connected to peer successfully"), 1u);
  EXPECT_EQ(DirectSessionsOf(*pair.a.manager, pair.b.id).size(), 1u);
  // Nothing knocked on the spare listener.
  ASSERT_TRUE((*spare)->SetDeadline(Clock::now()));
  auto knock = (*spare)->Accept();
  ASSERT_FALSE(knock);
  EXPECT_TRUE(knock.error().Is(ErrorKind::kTimeout)) << knock.error().message();
}

// Every attempt fails in each case, and the single summary line is checked: total_attempts counts
// the attempts actually made and failed_addresses names each of them.
TEST(ConnectTest, FailedAttemptsAreReportedTogether) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::vector<std::string> relays;
    std::size_t attempts;
    std::vector<std::string> logged;  // further lines expected once each
  };
  // Computed once and shared by the cases that need a refused dial.
  const std::string refusing = RefusingAddr();
  // In the relay case, one address plus two relay entries give 2 attempts, so the empty relay
  // entry is not attempted; the naming loop below skips it for the same reason.
  const std::vector<Case> cases = {
      {"refused dial", {refusing}, {}, 1, {}},
      // The relay client is not part of the node: every relay attempt fails.
      {"refused dial and a relay", {refusing}, {"relay.example.org:443", ""}, 2, {}},
      // An address that does not parse is no attempt.
      {"unparsable", {"no-scheme"}, {}, 0, {"Failed to parse address: addr=no-scheme, error="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::ScopedLogCapture logs;
    NodePair pair;
    auto peer = TestNode::PeerAt(pair.b, c.addresses);
    peer.relayAddrs = c.relays;
    auto status = pair.a.manager->Connect(pair.b.id, peer);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              fmt::format("all connection attempts failed for peer {}", pair.b.id));
    auto line = LineWith(logs, "Failed to connect to peer: peer_id=" + pair.b.id);
    EXPECT_NE(line.find(fmt::format("total_attempts={}, failed_addresses=[", c.attempts)),
              std::string::npos)
        << line;
    // Every attempt that was made is named, in whatever order they ended.
    std::vector<std::string> attempted;
    // An unparsable address makes no attempt, so nothing is expected in the failure list when
    // attempts is 0.
    if (c.attempts > 0) attempted = c.addresses;
    for (const auto& relay : c.relays) {
      if (!relay.empty()) attempted.push_back(relay);
    }
    for (const auto& addr : attempted)
      EXPECT_NE(line.find(addr), std::string::npos) << line;
    for (const auto& text : c.logged)
      EXPECT_EQ(logs.Count(text), 1u);
    EXPECT_FALSE(pair.a.manager->IsConnected(pair.b.id));
  }
}

// stranger trusts b, but b is not set to admit stranger, so b refuses the handshake. That attempt
// fails like any other, and neither side keeps a session.
TEST(ConnectTest, NodeThePeerDoesNotAdmitIsRefused) {
  NodePair pair;
  TestNode stranger;
  stranger.Trust(pair.b);
  const std::string tcp = pair.b.ListenTcp();

  auto status = stranger.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {tcp}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            fmt::format("all connection attempts failed for peer {}", pair.b.id));
  EXPECT_FALSE(stranger.manager->IsConnected(pair.b.id));
  EXPECT_EQ(DirectSessionsOf(*stranger.manager, pair.b.id).size(), 0u);
  EXPECT_FALSE(pair.b.manager->IsConnected(stranger.id));
}

// Disconnecting a peer with no sessions succeeds and only logs.
TEST(DisconnectTest, UnknownPeerIsAlreadyDisconnected) {
  logger::ScopedLogCapture logs;
  TestNode node;
  EXPECT_TRUE(node.manager->Disconnect("nobody"));
  EXPECT_EQ(logs.Count("Peer already disconnected: peer_id=nobody"), 1u);
}

// Two sessions over tcp and ws are set up, then Disconnect ends them together and reports the peer
// once.
TEST(DisconnectTest, ClosesEverySessionAndReportsThePeerOnce) {
  logger::ScopedLogCapture logs;
  NodePair pair;
  auto bus = eventbus::NewEventBus();
  auto gone = bus->Subscribe<event::EvtPeerDisconnected>();
  ASSERT_TRUE(gone);
  pair.a.manager->SetEventBus(bus);
  const std::string tcp = pair.b.Listen("tcp");
  const std::string ws = pair.b.Listen("ws");
  ASSERT_TRUE(pair.a.manager->Connect(pair.b.id, TestNode::PeerAt(pair.b, {tcp, ws})));
  auto sessions = DirectSessionsOf(*pair.a.manager, pair.b.id);
  ASSERT_EQ(sessions.size(), 2u);
  // The probes of the new sessions activate them once their first pong
  // arrives; disconnecting in the middle of that is another race than the
  // one under test, so both activations finish first.
  ASSERT_TRUE(WaitUntil([&] {
    for (const char* protocol : {"tcp", "ws"}) {
      if (logs.Count(fmt::format("Direct data stream ready: peer={}, protocol={},", pair.b.id,
                                 protocol)) == 0) {
        return false;
      }
    }
    return true;
  }));

  // Disconnect closes both sessions, drops the peer's direct set and publishes one disconnected
  // event. Each session's own close handling then logs "Peer session closed" but no second "Peer
  // disconnected".
  ASSERT_TRUE(pair.a.manager->Disconnect(pair.b.id));
  EXPECT_EQ(logs.Count(fmt::format("Disconnecting peer: peer_id={}", pair.b.id)), 1u);
  for (const auto& s : sessions)
    EXPECT_FALSE(s->IsActive());
  EXPECT_FALSE(pair.a.manager->IsConnected(pair.b.id));
  EXPECT_FALSE(pair.a.manager->directPeerSessions().Load(pair.b.id).has_value());

  // The ended sessions' own handling runs and reports nothing more.
  EXPECT_TRUE(WaitUntil(
      [&] { return logs.Count(fmt::format("Peer session closed: peer_id={}", pair.b.id)) == 2; }));
  EXPECT_EQ(logs.Count(fmt::format("Peer disconnected: peer_id={}", pair.b.id)), 0u);
  auto event = (*gone)->Out().TryRecv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::any_cast<event::EvtPeerDisconnected>(*event).peerId, pair.b.id);
  EXPECT_FALSE((*gone)->Out().TryRecv().has_value());
  // The accepting side sees the links close and stops counting a as connected.
  EXPECT_TRUE(WaitUntil([&] { return !pair.b.manager->IsConnected(pair.a.id); }));
}

// Sessions are registered by hand and no data stream is ever opened. Status goes from
// Disconnected, to Relay with the relay's remote address, to P2P once a measured direct session is
// stored as the peer's session.
TEST(PeerStatusTest, ReportsTheSessionInUseWithoutADataStream) {
  const std::string peer = "status-peer";
  TestNode node;
  Manager& m = *node.manager;

  auto none = m.GetPeerStatus(peer);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (types::PeerConnectionStatus{"Disconnected", "", {}}));

  auto relay = MakeSessionPair(peer, "relay");
  m.registerRelaySession(peer, relay.client);
  auto relayed = m.GetPeerStatus(peer);
  const std::string relayAddr = relay.client->SessionRemoteAddr();
  EXPECT_EQ(*relayed, (types::PeerConnectionStatus{"Relay", relayAddr, {relayAddr}}));

  auto direct = MakeSessionPair(peer, "tcp");
  direct.client->UpdateRTT(milliseconds(2));
  m.addDirectSession(peer, direct.client);
  m.peerSessions().Store(peer, direct.client);
  // Confirms the P2P answer comes from the stored session alone, with no data stream behind it.
  ASSERT_TRUE(m.Streams().StreamsOf(peer, kStreamKindData).empty());
  const std::string directAddr = direct.client->SessionRemoteAddr();
  EXPECT_EQ(*m.GetPeerStatus(peer), (types::PeerConnectionStatus{"P2P", directAddr, {directAddr}}));
}

// Only a relayed session this node dialled, with no direct session, counts as relay-only. An
// accepted relay does not, a dialled relay plus a direct session does not, and a node with no
// sessions does not.
TEST(PeerStatusTest, RelayOnlyMeansADialledRelayedSessionAndNoDirectOne) {
  struct Case {
    std::string name;
    bool relayDialled;  // this node took the client role of the relayed link
    bool direct;        // a live direct session exists too
    bool relayOnly;
  };
  const std::vector<Case> cases = {
      {"dialled relay", true, false, true},
      {"accepted relay", false, false, false},
      {"dialled relay and a direct session", true, true, false},
  };
  const std::string peer = "relay-peer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode node;
    Manager& m = *node.manager;
    auto relay = MakeSessionPair(peer, "relay");
    // The client end stands for the side that dialled the relayed link, the server end for the
    // side that accepted it.
    m.registerRelaySession(peer, c.relayDialled ? relay.client : relay.server);
    auto direct = MakeSessionPair(peer, "tcp");
    if (c.direct) m.addDirectSession(peer, direct.client);
    EXPECT_EQ(m.IsRelayOnly(peer), c.relayOnly);
  }
  TestNode empty;
  EXPECT_FALSE(empty.manager->IsRelayOnly(peer));
}

}  // namespace
}  // namespace ostrel::connection::testing
