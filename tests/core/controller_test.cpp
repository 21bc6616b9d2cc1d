/*
 * Drives a Controller against a fake interface and a fake connection manager to check how it
 * starts, routes, filters and stops. ControllerTest writes a YAML configuration with a fresh
 * identity and builds a Controller whose dependency hooks hand over the fixture's FakeTun and
 * FakeConnectionManager. The hooks also capture the packet pool and inbound handler the controller
 * passes back, so tests can inject packets from both the device side and the peer side. Every log
 * assertion counts substrings in the captured log, which accumulates across loop iterations within
 * one test. Two free functions, MaskPrivateKey and DirectedBroadcastAddress, are checked case by
 * case without a controller.
 */
#include "core/controller.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base58.h"
#include "base/timer_service.h"
#include "config/manager.h"
#include "config/temp_dir.h"
#include "core/broadcast_address.h"
#include "core/config_dump.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "logger/capture.h"
#include "support/fake_connection_manager.h"
#include "support/fake_tun.h"
#include "support/packets.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeConnectionManager;
using test_support::FakeTun;

// Upper bound on each wait for asynchronous calls; a passing wait returns as soon as the expected
// count is reached.
constexpr auto kWait = 5s;

// Only the public half of the fresh pair is used, so these IDs serve as peer IDs for which this
// node holds no key.
std::string NewNodeId() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return crypto::PublicKeyToNodeID(pair->publicKey);
}

// On a parse failure the failure is recorded with the text, and a default Prefix is returned so
// the test can still report later mismatches.
net::Prefix P(std::string_view text) {
  auto prefix = net::Prefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(net::Prefix{});
}

// A minimal IPv4 packet (20-byte header, no payload) to `dst`.
std::vector<std::uint8_t> Ipv4Packet(std::array<std::uint8_t, 4> dst) {
  return test_support::IPv4Packet(dst, 0, 20);
}

// One peer entry for LoadConfig; each route string is split at its first space into the CIDR and
// an optional metric.
struct PeerSpec {
  std::string id;
  std::vector<std::string> routes;  // "cidr" or "cidr metric"
};

// Owns the fakes the controller is built on and keeps a non-owning tun_ view of the device after
// ownership passes to the controller.
class ControllerTest : public ::testing::Test {
 protected:
  // Cancelling first gives the controller's context-bound loops a reason to end before the
  // controller itself is destroyed.
  ~ControllerTest() override {
    ctx_->Cancel();
    controller_.reset();
  }

  // Writes the configuration (a fresh identity for this node, the tun
  // section and the peers) and loads it.
  std::shared_ptr<config::Manager> LoadConfig(const std::string& tunAddress,
                                              const std::vector<PeerSpec>& peers,
                                              bool enableBroadcast = false) {
    // Each call makes a new identity; privateKey_ keeps the Base58 text so a test can prove it
    // never reaches the log.
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    nodeId_ = crypto::PublicKeyToNodeID(pair->publicKey);
    privateKey_ = Base58Encode(pair->privateKey);
    // fmt prints the bool as true or false, which YAML reads back as a boolean; NAT is always
    // enabled, which the status test relies on.
    std::string yaml = fmt::format(
        "private_key: {}\nnode_id: {}\ntun:\n    name: ot-test\n    mtu: 1400\n"
        "    address: \"{}\"\n    enable_broadcast: {}\nnat:\n    enabled: true\n",
        privateKey_, nodeId_, tunAddress, enableBroadcast);
    // With no peers the key is still written, as an empty flow list.
    yaml += peers.empty() ? "peers: []\n" : "peers:\n";
    for (const auto& peer : peers) {
      yaml += fmt::format("    - id: {}\n", peer.id);
      if (!peer.routes.empty()) yaml += "      routes:\n";
      for (const auto& route : peer.routes) {
        auto space = route.find(' ');
        yaml += fmt::format("        - cidr: {}\n", route.substr(0, space));
        if (space != std::string::npos) {
          yaml += fmt::format("          metric: {}\n", route.substr(space + 1));
        }
      }
    }
    // Every call rewrites the same file in the fixture's directory, which is fine because the
    // manager loads it right away.
    const std::string path = dir_.Join("config.yaml");
    testing::WriteText(path, yaml);
    auto manager = std::make_shared<config::Manager>();
    auto loaded = manager->Load(path);
    // gtest evaluates the streamed message only when the check fails, so error() is read only when
    // there is no value.
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message() << "\n" << yaml;
    return manager;
  }

  // A new controller (the previous one goes) on a new fake device and
  // connection manager.
  Controller& MakeController(Duration stopWait = 2s,
                             std::unique_ptr<FakeTun> tun = std::make_unique<FakeTun>()) {
    // The old controller goes first, so its tasks end before the fakes it still uses are replaced.
    controller_.reset();
    tun_ = tun.get();
    pendingTun_ = std::move(tun);
    connMgr_ = std::make_shared<FakeConnectionManager>();
    ControllerDeps deps;
    // The device is moved out of pendingTun_ on the first call, so a second call would get an
    // empty pointer.
    deps.makeTUN = [this]() -> std::unique_ptr<types::TUNManager> {
      return std::move(pendingTun_);
    };
    // The controller and the test share one connMgr_; the pool and inbound handler it supplies are
    // kept for InboundPacketsReachTheInterface.
    deps.makeConnectionManager = [this](const ContextPtr&, std::shared_ptr<auth::AuthManager>,
                                        std::shared_ptr<buffer::WaitPool> pool,
                                        connection::DataHandler inbound) {
      packetPool_ = std::move(pool);
      inbound_ = std::move(inbound);
      return connMgr_;
    };
    deps.time = &clock_;
    // How long Stop waits for the controller's tasks; StopGivesUpWaitingForTasksThatDoNotEnd
    // shortens it to 50ms to see the timeout.
    deps.stopWait = stopWait;
    controller_ = std::make_unique<Controller>(ctx_, std::move(deps));
    return *controller_;
  }

  // Starts with the configuration and waits until `peers` connection
  // attempts were made (the fake then counts those peers connected).
  Controller& StartWith(const std::shared_ptr<config::Manager>& config, size_t peers,
                        std::unique_ptr<FakeTun> tun = std::make_unique<FakeTun>()) {
    auto& controller = MakeController(2s, std::move(tun));
    auto started = controller.Start(config);
    EXPECT_TRUE(started.has_value()) << started.error().message();
    // Connection attempts are made asynchronously after Start returns, so the count is awaited
    // here.
    EXPECT_TRUE(connMgr_->WaitForConnectCalls(peers, kWait));
    return controller;
  }

  // The peers that got each send call, in call order.
  std::vector<std::string> SentTo() const {
    // Order matters to the broadcast test, which checks that the routed packet was sent last.
    std::vector<std::string> peers;
    for (const auto& send : connMgr_->Sends())
      peers.push_back(send.peerId);
    return peers;
  }

  // Declared first, so it is destroyed last and still records anything logged while the other
  // members go.
  logger::ScopedLogCapture capture_;
  testing::TempDir dir_;
  // A cancellable child of the background context; tests cancel it before Stop, as a node run
  // does.
  ContextPtr ctx_ = WithCancel(Background());
  ManualTimeSource clock_;
  std::shared_ptr<FakeConnectionManager> connMgr_;
  FakeTun* tun_ = nullptr;
  std::unique_ptr<FakeTun> pendingTun_;
  std::shared_ptr<buffer::WaitPool> packetPool_;
  connection::DataHandler inbound_;
  std::string nodeId_;
  std::string privateKey_;
  std::unique_ptr<Controller> controller_;
};

// A null configuration is refused without starting anything, and a second Start on a running
// controller is refused before it logs another ready message.
TEST_F(ControllerTest, RefusesASecondStartAndAMissingConfiguration) {
  auto& controller = MakeController();
  auto missing = controller.Start(nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "config manager cannot be nil");
  EXPECT_FALSE(controller.IsRunning());

  auto config = LoadConfig("172.16.0.1/24", {});
  ASSERT_TRUE(controller.Start(config).has_value());
  EXPECT_TRUE(controller.IsRunning());
  auto again = controller.Start(config);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "controller is already running");
  EXPECT_EQ(capture_.Count("Controller initialization complete, system is ready"), 1u);
}

// The configuration dump shows the mask in place of the key, and the real key text appears nowhere
// in the captured log.
TEST_F(ControllerTest, StartLogsTheConfigurationWithoutThePrivateKey) {
  auto config = LoadConfig("172.16.0.1/24", {});
  auto& controller = MakeController();
  ASSERT_TRUE(controller.Start(config).has_value());

  EXPECT_EQ(capture_.Count("Starting controller"), 1u);
  EXPECT_EQ(capture_.Count("Full config:"), 1u);
  EXPECT_EQ(capture_.Count(fmt::format("private_key: {}", kPrivateKeyMask)), 1u);
  EXPECT_EQ(capture_.Count(privateKey_), 0u);
  EXPECT_EQ(capture_.Count("Controller started successfully"), 1u);
}

// A value is masked even when quoted or indented, an empty value is left as it is, a key that
// merely ends in private_key is untouched, and empty input stays empty.
TEST(MaskPrivateKey, HidesOnlyTheKeysValue) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"private_key: abc\nnode_id: xyz\n", "private_key: ********\nnode_id: xyz\n"},
      {"a:\n    private_key: 'abc'\nb: 1", "a:\n    private_key: ********\nb: 1"},
      {"private_key:\nnode_id: xyz", "private_key:\nnode_id: xyz"},
      {"my_private_key: abc\n", "my_private_key: abc\n"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MaskPrivateKey(c.in), c.want) << c.in;
}

TEST_F(ControllerTest, AnUndecodablePeerIdOnlyWarnsAndTheNodeRunsOn) {
  const std::string good = NewNodeId();
  auto config = LoadConfig("172.16.0.1/24", {{"NotAKey", {"10.5.0.0/16"}}, {good, {}}});
  auto& controller = MakeController();
  auto started = controller.Start(config);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  EXPECT_TRUE(controller.IsRunning());
  EXPECT_EQ(capture_.Count("Failed to load configuration: error=invalid peer ID NotAKey: "), 1u);
  EXPECT_EQ(capture_.Count("Invalid peer ID (not a valid public key): peer_id=NotAKey"), 1u);
  // The interface and its routes are set up all the same.
  EXPECT_TRUE(tun_->up());
  EXPECT_EQ(tun_->Routes().size(), 1u);
}

// Each case breaks one setup step, and Start must fail with that step's error wrapped in "failed
// to start TUN" and leave later steps undone.
TEST_F(ControllerTest, StartFailsWhenTheInterfaceCannotBeSetUp) {
  const struct {
    std::string name;
    std::string address;
    void (*breakTun)(FakeTun&);
    std::string wantPrefix;
    std::string wantLog;
  } cases[] = {
      {"create refused", "172.16.0.1/24", [](FakeTun& t) { t.FailCreate(true); },
       "failed to start TUN: failed to create TUN interface: ", "Failed to create TUN interface"},
      {"no prefix length", "172.16.0.1", [](FakeTun&) {},
       "failed to start TUN: invalid TUN address 172.16.0.1: ",
       "Invalid TUN address: address=172.16.0.1, error="},
      {"address refused", "172.16.0.1/24", [](FakeTun& t) { t.FailAddAddress(true); },
       "failed to start TUN: failed to add address to TUN: ",
       "Failed to add address to TUN: address=172.16.0.1/24"},
      {"link up refused", "172.16.0.1/24", [](FakeTun& t) { t.FailUp(true); },
       "failed to start TUN: failed to bring up TUN interface: ",
       "Failed to bring up TUN interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadConfig(c.address, {{NewNodeId(), {"10.5.0.0/16"}}});
    auto& controller = MakeController();
    c.breakTun(*tun_);
    // Counted as a difference because earlier cases in the loop have already logged the same line.
    const size_t failuresBefore = capture_.Count("Failed to start TUN: error=");
    auto started = controller.Start(config);
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message().starts_with(c.wantPrefix)) << started.error().message();
    EXPECT_EQ(capture_.Count("Failed to start TUN: error=") - failuresBefore, 1u);
    EXPECT_GE(capture_.Count(c.wantLog), 1u);
    EXPECT_FALSE(controller.IsRunning());
    // Nothing after the failed step ran: no routes, no connection attempts.
    EXPECT_TRUE(tun_->Routes().empty());
    EXPECT_TRUE(connMgr_->ConnectCalls().empty());
  }
}

// Before Start, Stop succeeds silently, queries return empty results, and the address filter
// allows anything because no routes exist.
TEST_F(ControllerTest, QueriesAndStopBeforeStart) {
  auto& controller = MakeController();
  EXPECT_TRUE(controller.Stop().has_value());
  EXPECT_TRUE(capture_.Lines().empty());

  EXPECT_EQ(controller.Status(), types::SystemStatus{});
  auto status = controller.GetPeerStatus("peer");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "connection manager not initialized");
  EXPECT_EQ(controller.ConnMgr(), nullptr);
  EXPECT_FALSE(controller.IsRunning());
  EXPECT_TRUE(controller.AllowAddress("10.8.0.5:51000"));
}

TEST_F(ControllerTest, StatusQueriesWhileRunning) {
  const std::string a = NewNodeId();
  const std::string b = NewNodeId();
  auto config = LoadConfig("172.16.0.1/24", {{a, {"10.1.0.0/16", "10.2.0.0/16"}}, {b, {}}});
  auto tun = std::make_unique<FakeTun>();
  // A route the system refuses is still a configured route.
  tun->FailRoute(P("10.2.0.0/16"));
  auto& controller = StartWith(config, 2, std::move(tun));

  auto status = controller.Status();
  EXPECT_EQ(status.tunInterface, "ot-test");
  EXPECT_EQ(status.activeRoutes, 2);
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  std::sort(status.activePeers.begin(), status.activePeers.end());
  EXPECT_EQ(status.activePeers, want);
  EXPECT_FALSE(status.relayEnabled);
  EXPECT_TRUE(status.natTraversalEnabled);
  EXPECT_EQ(capture_.Count("Status: {TUNInterface:ot-test"), 1u);

  EXPECT_EQ(controller.ConnMgr(), connMgr_);
  const types::PeerConnectionStatus p2p{types::kStatusP2P, "tcp://1.2.3.4:5", {"tcp://1.2.3.4:5"}};
  connMgr_->SetPeerStatus(a, p2p);
  auto known = controller.GetPeerStatus(a);
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, p2p);
  // The doubled braces are fmt's escape for a literal brace in the expected status text.
  EXPECT_EQ(
      capture_.Count(fmt::format("GetPeerStatus called for peer: {}, status: {{Status:P2P", a)),
      1u);
  auto unknown = controller.GetPeerStatus("stranger");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(capture_.Count("GetPeerStatus failed for peer: stranger, error: peer not found"), 1u);

  // Each returned peer must equal its configured entry, routes included.
  auto peers = controller.PeerRoutes();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(capture_.Count("Retrieving peer routes, count=2"), 1u);
  for (const auto& peer : peers) {
    auto configured = config->GetPeerConfig(peer.id);
    ASSERT_TRUE(configured.has_value());
    EXPECT_EQ(peer, **configured);
  }
}

// The filter strips a scheme and IPv6 brackets and refuses addresses inside installed routes; host
// names are allowed even when they begin like a routed address.
TEST_F(ControllerTest, AddressFilterRefusesAddressesInsideInstalledRoutes) {
  auto config = LoadConfig("172.16.0.1/24",
                           {{NewNodeId(), {"10.8.0.0/16", "fd00:8::/32"}}, {NewNodeId(), {}}});
  auto& controller = StartWith(config, 2);

  const struct {
    std::string address;
    bool allowed;
  } cases[] = {
      {"10.8.0.5:51000", false},
      {"tcp://10.8.0.5:51000", false},
      {"kcp://10.8.255.255:4000", false},
      {"10.8.0.5", false},
      {"[fd00:8::5]:4000", false},
      {"ws://[fd00:8::5]:443", false},
      {"10.9.0.5:51000", true},
      {"[fd00:9::5]:4000", true},
      {"peer.example.com:51000", true},
      {"tcp://10.8.example.com:51000", true},
      {"wss://relay.example.com:443/path", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controller.AllowAddress(c.address), c.allowed) << c.address;
  }
  EXPECT_EQ(capture_.Count("Blocking connection to 10.8.0.5 due to routing conflict (in VPN "
                           "range): 10.8.0.0/16"),
            3u);
  EXPECT_EQ(capture_.Count("Blocking connection to fd00:8::5 due to routing conflict (in VPN "
                           "range): fd00:8::/32"),
            2u);

  // Stop removes the routes, and with them the refusals.
  ctx_->Cancel();
  ASSERT_TRUE(controller.Stop().has_value());
  EXPECT_TRUE(controller.AllowAddress("10.8.0.5:51000"));
}

TEST_F(ControllerTest, SystemRoutesGetTheirMetricAndThePrefixAsWritten) {
  const std::string a = NewNodeId();
  const std::string b = NewNodeId();
  auto config =
      LoadConfig("172.16.0.1/24", {{a, {"10.1.2.3/16", "10.2.0.0/16 5"}}, {b, {"fd00:2::/64 0"}}});
  StartWith(config, 2);

  const std::vector<FakeTun::Route> want{
      {P("10.1.2.3/16"), 100}, {P("10.2.0.0/16"), 5}, {P("fd00:2::/64"), 100}};
  EXPECT_EQ(tun_->Routes(), want);
  EXPECT_EQ(capture_.Count("Setting up routes: count=3"), 1u);

  // The route table keys the range with its host bits cleared: anything in
  // 10.1.0.0/16 goes to the peer, not only addresses near 10.1.2.3.
  tun_->InjectPacket(Ipv4Packet({10, 1, 200, 9}));
  ASSERT_TRUE(connMgr_->WaitForSends(1, kWait));
  EXPECT_EQ(SentTo(), std::vector<std::string>{a});
}

// A route the system refuses still sends packets to its peer, but the filter ignores it and Stop
// does not try to delete it.
TEST_F(ControllerTest, ARefusedSystemRouteStillRoutesButIsNeitherFilteredNorRemoved) {
  const std::string a = NewNodeId();
  auto config = LoadConfig("172.16.0.1/24", {{a, {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16 7"}}});
  auto tun = std::make_unique<FakeTun>();
  tun->FailRoute(P("10.2.0.0/16"));
  auto& controller = StartWith(config, 1, std::move(tun));
  EXPECT_TRUE(controller.IsRunning());
  EXPECT_EQ(capture_.Count("Failed to add system route: cidr=10.2.0.0/16, metric=100, error="), 1u);

  tun_->InjectPacket(Ipv4Packet({10, 2, 0, 1}));
  ASSERT_TRUE(connMgr_->WaitForSends(1, kWait));
  EXPECT_EQ(SentTo(), std::vector<std::string>{a});
  EXPECT_TRUE(controller.AllowAddress("10.2.0.1:4000"));
  EXPECT_FALSE(controller.AllowAddress("10.3.0.1:4000"));

  ctx_->Cancel();
  ASSERT_TRUE(controller.Stop().has_value());
  // Removed last-installed first, and only what was installed.
  EXPECT_EQ(tun_->DeletedRoutes(), (std::vector<net::Prefix>{P("10.3.0.0/16"), P("10.1.0.0/16")}));
}

// Plays an outside tool that changes the interface's addresses while the
// routes go in.
class TamperingTun : public FakeTun {
 public:
  explicit TamperingTun(std::vector<net::Prefix> replacement)
      : replacement_(std::move(replacement)) {}

  // Only the first AddRoute swaps the addresses, so the controller sees one outside change during
  // route setup.
  Status AddRoute(const net::Prefix& prefix, std::uint32_t metric) override {
    if (!tampered_) {
      tampered_ = true;
      SetSystemAddresses(replacement_);
    }
    return FakeTun::AddRoute(prefix, metric);
  }

 private:
  const std::vector<net::Prefix> replacement_;
  bool tampered_ = false;  // only the controller's start thread calls AddRoute
};

// A missing, different or differently sized address is put back with one restore; an extra address
// beside the expected one leaves everything as it was.
TEST_F(ControllerTest, AddressChangedDuringRouteSetupIsPutBack) {
  const struct {
    std::string name;
    std::vector<net::Prefix> outside;
    std::vector<net::Prefix> want;
    bool fixed;
  } cases[] = {
      {"removed", {}, {P("172.16.0.1/24")}, true},
      {"replaced", {P("172.16.0.9/24")}, {P("172.16.0.1/24")}, true},
      {"other length", {P("172.16.0.1/16")}, {P("172.16.0.1/24")}, true},
      {"another beside it",
       {P("172.16.0.1/24"), P("192.168.7.1/24")},
       {P("172.16.0.1/24"), P("192.168.7.1/24")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadConfig("172.16.0.1/24", {{NewNodeId(), {"10.1.0.0/16"}}});
    // Counted as a difference because earlier cases have already logged the restore line.
    const size_t fixesBefore = capture_.Count("TUN address restored: address=172.16.0.1/24");
    StartWith(config, 1, std::make_unique<TamperingTun>(c.outside));
    EXPECT_EQ(tun_->SystemAddresses(), c.want);
    EXPECT_EQ(capture_.Count("TUN address restored: address=172.16.0.1/24") - fixesBefore,
              c.fixed ? 1u : 0u);
  }
  // The mismatch log lists the addresses found, so the replaced case shows the outside address and
  // the removed case an empty list.
  EXPECT_EQ(capture_.Count("TUN address mismatch after route setup, fixing...: "
                           "expected=172.16.0.1/24, actual=[172.16.0.9/24]"),
            1u);
  EXPECT_EQ(capture_.Count("TUN address mismatch after route setup, fixing...: "
                           "expected=172.16.0.1/24, actual=[]"),
            1u);
}

// Addresses the device already had are removed, and only the configured address remains.
TEST_F(ControllerTest, StartReplacesAddressesTheInterfaceAlreadyHad) {
  auto tun = std::make_unique<FakeTun>();
  tun->SetSystemAddresses({P("192.168.1.1/24"), P("fd00::1/64")});
  auto config = LoadConfig("172.16.0.1/24", {});
  StartWith(config, 0, std::move(tun));
  EXPECT_EQ(tun_->SystemAddresses(), std::vector<net::Prefix>{P("172.16.0.1/24")});
  EXPECT_TRUE(tun_->up());
  EXPECT_EQ(capture_.Count("TUN address configured: address=172.16.0.1/24"), 1u);
}

TEST(DirectedBroadcastAddress, SetsTheHostBitsOfIPv4PrefixesOnly) {
  using Bytes = std::array<std::uint8_t, 4>;
  const struct {
    std::string prefix;
    std::optional<Bytes> want;
  } cases[] = {
      {"172.16.0.1/24", Bytes{172, 16, 0, 255}},
      {"10.9.0.7/31", Bytes{10, 9, 0, 7}},
      {"10.9.0.6/31", Bytes{10, 9, 0, 7}},
      {"10.0.0.1/8", Bytes{10, 255, 255, 255}},
      {"192.168.5.200/0", Bytes{255, 255, 255, 255}},
      {"172.16.0.1/32", std::nullopt},
      {"fd00::1/64", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectedBroadcastAddress(P(c.prefix)), c.want) << c.prefix;
  }
}

// With broadcast enabled, a packet to the broadcast address is sent to each of the two peers, and
// the routed packet after it adds one more send, to a: three sends in all.
TEST_F(ControllerTest, PacketsToTheDirectedBroadcastAddressReachEveryPeer) {
  const struct {
    std::string address;
    std::array<std::uint8_t, 4> destination;
    bool broadcast;
  } cases[] = {
      {"172.16.0.1/24", {172, 16, 0, 255}, true},
      {"10.9.0.7/31", {10, 9, 0, 7}, true},
      // Without host bits there is no broadcast address: routed like any
      // other address, and nobody serves it.
      {"172.16.0.1/32", {172, 16, 0, 255}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string a = NewNodeId();
    const std::string b = NewNodeId();
    auto config = LoadConfig(c.address, {{a, {"10.1.0.0/16"}}, {b, {}}}, true);
    StartWith(config, 2);
    tun_->InjectPacket(Ipv4Packet(c.destination));
    // A routed packet after it marks the point where the first was handled.
    tun_->InjectPacket(Ipv4Packet({10, 1, 0, 1}));
    const size_t want = c.broadcast ? 3 : 1;
    ASSERT_TRUE(connMgr_->WaitForSends(want, kWait));
    auto sentTo = SentTo();
    ASSERT_EQ(sentTo.size(), want);
    EXPECT_EQ(sentTo.back(), a);
    if (c.broadcast) {
      // The two broadcast sends may come in either order, so they are compared sorted.
      std::vector<std::string> first(sentTo.begin(), sentTo.begin() + 2);
      std::sort(first.begin(), first.end());
      std::vector<std::string> both{a, b};
      std::sort(both.begin(), both.end());
      EXPECT_EQ(first, both);
    }
  }
}

// A packet arriving from a peer is written to the device unchanged.
TEST_F(ControllerTest, InboundPacketsReachTheInterface) {
  auto config = LoadConfig("172.16.0.1/24", {});
  StartWith(config, 0);
  ASSERT_TRUE(inbound_);
  ASSERT_NE(packetPool_, nullptr);

  const auto packet = Ipv4Packet({172, 16, 0, 1});
  buffer::Buffer buffer = packetPool_->Get();
  // The window covers 16 leading bytes plus the packet, and the device receives the packet alone,
  // so the handler skips those 16 bytes.
  ASSERT_TRUE(buffer.SetWindow(0, 16 + packet.size()));
  std::copy(packet.begin(), packet.end(), buffer.data() + 16);
  EXPECT_TRUE(inbound_("peer", buffer));
  ASSERT_TRUE(tun_->WaitForWritten(1, kWait));
  EXPECT_EQ(tun_->Written().front(), packet);
}

// Stop closes the listeners once, disconnects each peer, closes the device and deletes routes in
// reverse install order (10.3, 10.2, 10.1) without timing out.
TEST_F(ControllerTest, StopTakesThingsDownInOrder) {
  const std::string a = NewNodeId();
  const std::string b = NewNodeId();
  auto config =
      LoadConfig("172.16.0.1/24", {{a, {"10.1.0.0/16", "10.2.0.0/16"}}, {b, {"10.3.0.0/16"}}});
  auto& controller = StartWith(config, 2);
  ASSERT_EQ(connMgr_->ListConnections().size(), 2u);

  // The node run cancels the token before it stops the controller.
  ctx_->Cancel();
  ASSERT_TRUE(controller.Stop().has_value());

  EXPECT_FALSE(controller.IsRunning());
  EXPECT_EQ(controller.Status(), types::SystemStatus{});
  EXPECT_EQ(connMgr_->StopAllListenersCalls(), 1);
  auto disconnected = connMgr_->DisconnectCalls();
  std::sort(disconnected.begin(), disconnected.end());
  std::vector<std::string> both{a, b};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(disconnected, both);
  EXPECT_TRUE(tun_->closed());
  EXPECT_EQ(tun_->DeletedRoutes(),
            (std::vector<net::Prefix>{P("10.3.0.0/16"), P("10.2.0.0/16"), P("10.1.0.0/16")}));
  EXPECT_EQ(capture_.Count("Stopping controller"), 1u);
  EXPECT_EQ(capture_.Count("Disconnecting peers: count=2"), 1u);
  EXPECT_EQ(capture_.Count("Timed out waiting"), 0u);
  EXPECT_EQ(capture_.Count("Controller stopped"), 1u);

  // Stopped once is stopped: nothing happens a second time.
  const size_t lines = capture_.Lines().size();
  ASSERT_TRUE(controller.Stop().has_value());
  EXPECT_EQ(capture_.Lines().size(), lines);
}

// With the context still live, the write loop never ends, so Stop waits its 50ms, logs the timeout
// and still finishes shutting down.
TEST_F(ControllerTest, StopGivesUpWaitingForTasksThatDoNotEnd) {
  auto config = LoadConfig("172.16.0.1/24", {});
  auto& controller = MakeController(50ms);
  ASSERT_TRUE(controller.Start(config).has_value());
  // The token stays live, so the write loop has no reason to end.
  ASSERT_TRUE(controller.Stop().has_value());
  EXPECT_EQ(capture_.Count("Timed out waiting for controller tasks to stop: waited=50ms"), 1u);
  EXPECT_EQ(capture_.Count("Controller stopped"), 1u);
  EXPECT_TRUE(tun_->closed());
}

// Destroying the controller without Stop must still end its tasks and log the stop.
TEST_F(ControllerTest, DestroyingARunningControllerEndsItsTasks) {
  auto config = LoadConfig("172.16.0.1/24", {{NewNodeId(), {"10.1.0.0/16"}}});
  StartWith(config, 1);
  // Neither Stop nor a cancelled token: the destructor must still end the
  // packet loops and the connection loop (a hang here fails the test by its
  // time limit, a task left running fails it under the sanitizers).
  controller_.reset();
  EXPECT_EQ(capture_.Count("Controller stopped"), 1u);
}

// After Stop, Start is refused and the controller stays down.
TEST_F(ControllerTest, AStoppedControllerIsNotStartedAgain) {
  auto config = LoadConfig("172.16.0.1/24", {});
  auto& controller = StartWith(config, 0);
  ctx_->Cancel();
  ASSERT_TRUE(controller.Stop().has_value());
  auto again = controller.Start(config);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(controller.IsRunning());
}

}  // namespace
}  // namespace ostrel::core
