// Both packet loops on a real TUN interface in a namespace of the test's own.
//
//   namespace ostrel-t<pid>-<n> (one per test)
//   +-----------------------------------------------------------------+
//   |  UDP socket                                                     |
//   |   sendto 10.71.0.5:9000 (A) / 10.72.0.5:9000 (B), interleaved   |
//   |     |   system routes 10.71.0.0/24, 10.72.0.0/24 dev ot<n>      |
//   |     v                                                           |
//   |  ot<n> 10.70.0.1/24 --read loop--> route table --> SendBatch    |
//   |     ^                  (A: 10.71/16, B: 10.72/16)   (recorded)  |
//   |     |                                                           |
//   |     +--write loop <-- HandleInboundPacket: 10.71.0.5:4000 ->    |
//   |                       10.70.0.1:<port>, received by a UDP       |
//   |                       socket bound to 10.70.0.1 in the namespace |
//   +-----------------------------------------------------------------+

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "forwarding_fixture.h"
#include "support/scoped_netns.h"
#include "tun/native_tun.h"

namespace ostrel::core::forwarding_test {
namespace {

constexpr std::uint16_t kOutboundPort = 9000;

// Owns one UDP socket; fd() is negative when socket() failed, which each test checks, and copying
// is deleted so the descriptor is closed once.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The four address bytes are copied in the order given, which is network order; only the port
// needs htons.
sockaddr_in Address(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

std::string Payload(const std::vector<std::uint8_t>& packet) {
  // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header; anything not longer
  // yields an empty string.
  return packet.size() > 28 ? std::string(packet.begin() + 28, packet.end()) : std::string();
}

class KernelTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_ROOT();
    ASSERT_TRUE(netns.ok());
    // No IPv6 on the interface: its router solicitations would join the
    // packets under test.
    ASSERT_EQ(netns.Run("sysctl -qw net.ipv6.conf.default.disable_ipv6=1").exitStatus, 0);
    config::TUNConfig section;
    // The kernel replaces %d with the first free interface number.
    section.name = "ot%d";
    section.mtu = 1400;
    ASSERT_TRUE(tun.Create(section));
    ASSERT_TRUE(tun.AddAddress(*net::Prefix::Parse("10.70.0.1/24")));
    ASSERT_TRUE(tun.Up());
    // These /24 system routes steer the test's datagrams into the interface, while the forwarder's
    // own table resolves them with the wider /16 routes.
    ASSERT_TRUE(tun.AddRoute(*net::Prefix::Parse("10.71.0.0/24"), 100));
    ASSERT_TRUE(tun.AddRoute(*net::Prefix::Parse("10.72.0.0/24"), 100));
    ASSERT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("10.71.0.0/16"), kPeerA));
    ASSERT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("10.72.0.0/16"), kPeerB));
    config->tun = section;
    forwarder = std::make_unique<PacketForwarder>(PacketForwarderDeps{
        .ctx = ctx,
        .tun = &tun,
        .router = router,
        .connMgr = conn,
        .config = config,
        .packetPool = pool,
        .reconnector = &reconnector,
        .isRunning = [] { return false; },
    });
  }

  // The forwarder goes first so any buffer it still holds is back in the pool before the count is
  // checked.
  void TearDown() override {
    forwarder.reset();
    EXPECT_EQ(pool->outstanding(), 0);
  }

  test_support::ScopedNetns netns;
  logger::ScopedLogCapture capture;
  tun::NativeTUN tun;
  ContextPtr ctx = WithCancel(Background());
  std::shared_ptr<routing::Router> router = std::make_shared<routing::Router>();
  std::shared_ptr<test_support::FakeConnectionManager> conn =
      std::make_shared<test_support::FakeConnectionManager>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<buffer::WaitPool> pool = buffer::NewPacketPool();
  RecordingReconnector reconnector;
  std::unique_ptr<PacketForwarder> forwarder;
};

// Each round yields one run for A and one for B, so sixteen datagrams become eight sends of two
// packets each, in the order they were sent.
TEST_F(KernelTunTest, DatagramsRoutedIntoTheInterfaceReachTheirPeersInGroups) {
  // A A B B, four times: queued in the device before the loop starts, so the
  // first read takes all sixteen.
  Socket sender;
  ASSERT_GE(sender.fd(), 0);
  std::vector<std::pair<std::string, std::string>> sent;
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 4; ++k) {
      bool toA = k < 2;
      std::string payload = fmt::format("datagram {} of round {}", k, round);
      auto to = Address(toA ? std::array<std::uint8_t, 4>{10, 71, 0, 5}
                            : std::array<std::uint8_t, 4>{10, 72, 0, 5},
                        kOutboundPort);
      ASSERT_EQ(::sendto(sender.fd(), payload.data(), payload.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                static_cast<ssize_t>(payload.size()))
          << std::strerror(errno);
      sent.emplace_back(toA ? kPeerA : kPeerB, payload);
    }
  }

  std::thread loop([&] { forwarder->ReadLoop(); });
  // All sixteen packets must have reached the connection manager before the device is closed,
  // since closing is what ends the read loop.
  EXPECT_TRUE(Eventually([&] {
    size_t packets = 0;
    for (const auto& send : conn->Sends())
      packets += send.packets.size();
    return packets >= sent.size();
  }));
  ASSERT_TRUE(tun.Close());
  loop.join();

  auto sends = conn->Sends();
  ASSERT_EQ(sends.size(), 8u);
  std::vector<std::pair<std::string, std::string>> received;
  for (const auto& send : sends) {
    EXPECT_EQ(send.packets.size(), 2u) << send.peerId;
    for (const auto& packet : send.packets) {
      ASSERT_GE(packet.size(), 28u);
      // 0x45 means IPv4 with a 20-byte header, which Payload relies on; protocol 17 is UDP.
      EXPECT_EQ(packet[0], 0x45);
      EXPECT_EQ(packet[9], 17);
      // Sourced from the interface's address, bound for the peer's range.
      EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 12, packet.begin() + 16),
                (std::vector<std::uint8_t>{10, 70, 0, 1}));
      // Bytes 22 and 23 are the UDP destination port, big-endian, after the 20-byte IP header.
      EXPECT_EQ((packet[22] << 8) | packet[23], kOutboundPort);
      received.emplace_back(send.peerId, Payload(packet));
    }
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(capture.Count("Using batch size from device: 32"), 1u);
}

TEST_F(KernelTunTest, InboundPacketsComeOutOfTheInterface) {
  Socket receiver;
  ASSERT_GE(receiver.fd(), 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the inbound
  // packets' destination.
  auto local = Address({10, 70, 0, 1}, 0);
  ASSERT_EQ(::bind(receiver.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0)
      << std::strerror(errno);
  socklen_t length = sizeof(local);
  ASSERT_EQ(::getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  // A receive timeout turns a lost packet into a failed recvfrom instead of a hung test.
  timeval timeout{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);

  std::thread loop([&] { forwarder->WriteLoop(); });
  // 1200 bytes plus 28 of headers is 1228, under the interface's MTU of 1400.
  std::vector<std::string> payloads = {"first from A", "second from A", std::string(1200, 'x')};
  for (const auto& payload : payloads) {
    auto packet = test_support::Udp4Packet({10, 71, 0, 5}, 4000, {10, 70, 0, 1},
                                           ntohs(local.sin_port), payload);
    // Same layout as Rig::InboundBuffer: the packet sits after kWriteHeadroom, and the window
    // starts at 0 to cover that headroom.
    buffer::Buffer b = pool->Get();
    std::copy(packet.begin(), packet.end(), b.data() + kWriteHeadroom);
    ASSERT_TRUE(b.SetWindow(0, kWriteHeadroom + packet.size()));
    ASSERT_TRUE(forwarder->HandleInboundPacket(b));
  }

  // The datagrams are expected back in the order they were handed to the forwarder.
  for (const auto& payload : payloads) {
    std::vector<char> got(2048);
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = ::recvfrom(receiver.fd(), got.data(), got.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(n, 0) << std::strerror(errno);
    EXPECT_EQ(std::string(got.data(), static_cast<size_t>(n)), payload);
    EXPECT_EQ(ntohs(from.sin_port), 4000);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text)), "10.71.0.5");
  }
  // Cancelling the context is what ends the write loop, so it comes before the join.
  ctx->Cancel();
  loop.join();
  EXPECT_EQ(capture.Count("Error batch writing to TUN"), 0u);
}

}  // namespace
}  // namespace ostrel::core::forwarding_test
