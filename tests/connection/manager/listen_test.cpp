// Listeners of the connection manager: argument and transport errors, the
// fallback to a system-assigned port when the configured one is taken, and
// stopping listeners (the accept loop ends, the sessions close).
//
//   squatter (plain TCP listener)      TestNode b
//   127.0.0.1:<P>  <-- taken -->       ListenWithOptions("tcp", "127.0.0.1:<P>")
//                                        -> falls back to 127.0.0.1:<Q>
//
//   TestNode a --- tcp 127.0.0.1:<Q> ---> TestNode b   (StopListen / StopAllListeners)

#include <any>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "connection/manager/manager_fixture.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

using ::testing::StartsWith;

// Occupies a loopback port with a plain TCP listener; nullopt when the host
// cannot bind `address` at all.
struct Squatter {
  // The listener holds the port for as long as the Squatter lives; destroying or resetting the
  // Squatter frees the port.
  std::unique_ptr<net::TcpListener> listener;
  std::string address;

  // The address is read back from the bound listener, so a request for port 0 yields the concrete
  // port that was assigned.
  static std::optional<Squatter> On(const std::string& address) {
    auto bound = net::ListenTCP(address);
    if (!bound) return std::nullopt;
    Squatter s;
    s.address = (*bound)->Addr().String();
    s.listener = std::move(*bound);
    return s;
  }
};

// Waits up to kWait for the next event on the subscription and returns nullopt if none arrives in
// that time.
std::optional<event::EvtExternalAddressDiscovered> NextDiscovery(eventbus::Subscription& sub) {
  auto got = sub.Out().RecvUntil(Clock::now() + kWait);
  if (!got) return std::nullopt;
  return std::any_cast<event::EvtExternalAddressDiscovered>(*got);
}

TEST(ListenTest, RejectsBadArgumentsAndUnusableTransports) {
  struct Case {
    std::string protocol;
    std::string address;
    std::string error;  // the start of the error text
  };
  // Each case expects only the start of the error text; the final case leaves the transport's own
  // reason open.
  const std::vector<Case> cases = {
      {"", "127.0.0.1:0", "protocol cannot be empty"},
      {"tcp", "", "address cannot be empty"},
      {"udp", "127.0.0.1:0", "transport protocol udp not supported"},
      {"kcp", "127.0.0.1:0",
       "failed to listen on kcp://127.0.0.1:0: failed to listen KCP: KCP transport is not "
       "available"},
      {"tcp", "not-an-address", "failed to listen on tcp://not-an-address: "},
  };
  TestNode node;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.address);
    // The third argument allows the port fallback. It is true here, which shows that the fallback
    // does not mask argument or transport errors.
    auto status = node.manager->ListenWithOptions(c.protocol, c.address, true);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().message(), StartsWith(c.error));
    // No listener address is recorded after a failure.
    EXPECT_FALSE(node.manager->ListenerAddress(c.protocol).has_value());
  }
}

TEST(ListenTest, SecondListenOnAProtocolLeavesTheFirstInPlace) {
  NodePair pair;
  const std::string addr = pair.b.ListenTcp();
  const auto bound = pair.b.manager->ListenerAddress("tcp");

  // A second listen on a protocol that already has a listener fails, and the first listener's
  // address stays unchanged.
  auto again = pair.b.manager->ListenWithOptions("tcp", "127.0.0.1:0", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already listening on protocol tcp");
  EXPECT_EQ(pair.b.manager->ListenerAddress("tcp"), bound);

  // The first listener still accepts links.
  auto session = pair.a.manager->dialAndHandshake(pair.b.id, addr);
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(WaitUntil([&] { return pair.b.manager->IsConnected(pair.a.id); }));
  (void)(*session)->Close();
}

// The address-in-use error must be recognised through each transport's own
// wrapping of the bind failure.
class PortTakenTest : public ::testing::TestWithParam<std::string> {};

// The squatter takes a real port P, and the node asks for that same P with fallback allowed.
TEST_P(PortTakenTest, FallsBackToASystemAssignedPortAndAnnouncesIt) {
  const std::string protocol = GetParam();
  auto squatter = Squatter::On("127.0.0.1:0");
  ASSERT_TRUE(squatter);
  logger::ScopedLogCapture logs;
  TestNode node;
  auto bus = eventbus::NewEventBus();
  auto sub = bus->Subscribe<event::EvtExternalAddressDiscovered>();
  ASSERT_TRUE(sub);
  node.manager->SetEventBus(bus);

  auto status = node.manager->ListenWithOptions(protocol, squatter->address, true);
  ASSERT_TRUE(status) << status.error().message();

  const auto actual = node.manager->ListenerAddress(protocol);
  ASSERT_TRUE(actual);
  // The reported address must be a concrete new port: neither P nor the literal port 0 that the
  // fallback binds.
  EXPECT_THAT(*actual, StartsWith("127.0.0.1:"));
  EXPECT_NE(*actual, squatter->address);
  EXPECT_NE(*actual, "127.0.0.1:0");
  // Each of the two log lines must appear exactly once, and both name the configured address as
  // given.
  EXPECT_EQ(logs.Count(fmt::format("Port unavailable for {}://{} (address in use), falling back "
                                   "to system-assigned port",
                                   protocol, squatter->address)),
            1u);
  EXPECT_EQ(logs.Count(fmt::format(
                "Listener started with auto-assigned port: protocol={}, configured={}, actual={}",
                protocol, squatter->address, *actual)),
            1u);

  // The fallback is announced on the bus with source "auto_port" and the address including its
  // scheme.
  auto discovered = NextDiscovery(**sub);
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->source, "auto_port");
  EXPECT_EQ(discovered->address, protocol + "://" + *actual);
}

TEST_P(PortTakenTest, FailsWithoutFallback) {
  const std::string protocol = GetParam();
  auto squatter = Squatter::On("127.0.0.1:0");
  ASSERT_TRUE(squatter);
  logger::ScopedLogCapture logs;
  TestNode node;

  // With fallback disabled, the bind failure surfaces, and EADDRINUSE must still be detectable
  // through the transport's wrapping.
  auto status = node.manager->ListenWithOptions(protocol, squatter->address, false);
  ASSERT_FALSE(status);
  EXPECT_THAT(
      status.error().message(),
      StartsWith(fmt::format("failed to listen on {}://{}: ", protocol, squatter->address)));
  EXPECT_TRUE(status.error().HasErrno(EADDRINUSE));
  EXPECT_EQ(logs.Count(fmt::format("Failed to create listener: protocol={}, address={}, error=",
                                   protocol, squatter->address)),
            1u);
  EXPECT_EQ(logs.Count("falling back"), 0u);
  // No address is recorded after the failure, so the later listen on the same protocol succeeds.
  EXPECT_FALSE(node.manager->ListenerAddress(protocol));

  // Nothing was recorded, so the protocol can be listened on afterwards.
  EXPECT_TRUE(node.manager->ListenWithOptions(protocol, "127.0.0.1:0", false));
}

INSTANTIATE_TEST_SUITE_P(Transports, PortTakenTest, ::testing::Values("tcp", "ws"));

TEST(ListenTest, Ipv6FallbackKeepsTheHostInBrackets) {
  auto squatter = Squatter::On("[::1]:0");
  // The test is skipped when the host cannot bind the IPv6 loopback, since the fallback cannot be
  // exercised there.
  if (!squatter) {
    GTEST_SKIP() << "SKIPPED: THIS HOST HAS NO IPv6 LOOPBACK ([::1] cannot be bound); the "
                    "IPv6 port fallback is NOT tested here";
  }
  logger::ScopedLogCapture logs;
  TestNode node;

  auto status = node.manager->ListenWithOptions("tcp", squatter->address, true);
  ASSERT_TRUE(status) << status.error().message();
  const auto actual = node.manager->ListenerAddress("tcp");
  ASSERT_TRUE(actual);
  // The host stays bracketed, so the reported address still separates the IPv6 host from its port.
  EXPECT_THAT(*actual, StartsWith("[::1]:"));
  EXPECT_NE(*actual, squatter->address);
  EXPECT_EQ(logs.Count("Port unavailable for tcp://" + squatter->address), 1u);
}

TEST(ListenTest, ListenerOnTheGivenAddressLogsItAsIs) {
  // A free port is found by binding one and then releasing it, so the node can listen on a
  // concrete port rather than port 0.
  auto free = Squatter::On("127.0.0.1:0");
  ASSERT_TRUE(free);
  const std::string address = free->address;
  free.reset();  // the port is free again
  logger::ScopedLogCapture logs;
  TestNode node;
  auto bus = eventbus::NewEventBus();
  auto sub = bus->Subscribe<event::EvtExternalAddressDiscovered>();
  ASSERT_TRUE(sub);
  node.manager->SetEventBus(bus);

  auto status = node.manager->ListenWithOptions("tcp", address, true);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(node.manager->ListenerAddress("tcp"), address);
  // On the configured port, only the plain start line is logged; there is no auto-assigned line.
  EXPECT_EQ(logs.Count("Listener started: protocol=tcp, address=" + address), 1u);
  EXPECT_EQ(logs.Count("auto-assigned"), 0u);
  // TryRecv does not block, so this checks that no discovery event was published.
  EXPECT_FALSE((*sub)->Out().TryRecv().has_value());
}

TEST(ListenTest, StopListenEndsTheAcceptLoop) {
  logger::ScopedLogCapture logs;
  ManagerOptions options;
  // stopWait bounds how long stopping waits for accept loops to finish; StopAllListeners logs
  // "Timed out" when that limit is reached.
  options.stopWait = kWait;
  TestNode node({}, options);
  const std::string addr = node.ListenTcp();
  const std::string hostPort = addr.substr(std::string("tcp://").size());

  ASSERT_TRUE(node.manager->StopListen("tcp"));
  EXPECT_EQ(logs.Count("Stopped listening: protocol=tcp"), 1u);
  EXPECT_FALSE(node.manager->ListenerAddress("tcp"));
  // The dial fails because the stopped listener's socket is closed.
  EXPECT_FALSE(net::DialTCP(hostPort, std::chrono::seconds(2)));
  // Unknown protocols are ignored.
  ASSERT_TRUE(node.manager->StopListen("tcp"));
  EXPECT_EQ(logs.Count("Stopped listening"), 1u);

  // StopAllListeners waits for every counted loop: it would warn if the
  // accept loop were still running when the wait ran out.
  ASSERT_TRUE(node.manager->StopAllListeners());
  EXPECT_EQ(logs.Count("Timed out"), 0u);

  // The protocol is free for a new listener.
  EXPECT_TRUE(node.manager->ListenWithOptions("tcp", "127.0.0.1:0", false));
}

TEST(ListenTest, StopAllListenersClosesListenersAndSessions) {
  logger::ScopedLogCapture logs;
  ManagerOptions options;
  options.stopWait = kWait;
  TestNode a;
  TestNode b({}, options);
  a.Trust(b);
  b.Trust(a);
  const std::string addr = b.ListenTcp();
  // The ws listener carries no link; it is there to show that every protocol's listener is
  // cleared.
  ASSERT_TRUE(b.manager->ListenWithOptions("ws", "127.0.0.1:0", false));
  auto client = a.manager->dialAndHandshake(b.id, addr);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(WaitUntil([&] { return b.manager->IsConnected(a.id); }));
  const auto accepted = b.manager->peerSessions().Load(a.id);
  ASSERT_TRUE(accepted && *accepted);

  // Stopping all listeners also closes the accepted session and drops it from peerSessions, so b
  // no longer counts a as connected.
  ASSERT_TRUE(b.manager->StopAllListeners());
  EXPECT_FALSE(b.manager->ListenerAddress("tcp"));
  EXPECT_FALSE(b.manager->ListenerAddress("ws"));
  EXPECT_FALSE(b.manager->peerSessions().Load(a.id));
  EXPECT_FALSE((*accepted)->IsActive());
  EXPECT_FALSE(b.manager->IsConnected(a.id));
  EXPECT_EQ(logs.Count("Timed out"), 0u);
  // The dialling side sees its link end.
  EXPECT_TRUE(WaitUntil([&] { return !(*client)->IsActive(); }));
  (void)(*client)->Close();
}

}  // namespace
}  // namespace ostrel::connection::testing
