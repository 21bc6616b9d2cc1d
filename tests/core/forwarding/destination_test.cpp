// Which peer an outbound packet resolves to: the route table for unicast,
// every connected peer (or nobody) for broadcasts and multicasts, and the
// errors for packets that cannot be resolved.

#include "core/forwarding/destination.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/forwarding/packet_forwarder.h"
#include "forwarding_fixture.h"
#include "routing/router.h"

namespace ostrel::core::forwarding_test {
namespace {

// Each route is checked with EXPECT_TRUE because gtest's ASSERT macros only compile in functions
// returning void; a failed route still lets every table case run and report.
std::shared_ptr<routing::Router> TwoPeerRouter() {
  auto router = std::make_shared<routing::Router>();
  EXPECT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("10.1.0.0/16"), kPeerA));
  EXPECT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("172.16.0.0/24"), kPeerB));
  EXPECT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("fd00:a::/32"), kPeerA));
  // Catch-alls, so that a broadcast not recognised as one would find a peer.
  EXPECT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("224.0.0.0/3"), kPeerB));
  EXPECT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("ff00::/8"), kPeerB));
  return router;
}

struct Case {
  std::string name;
  std::vector<std::uint8_t> packet;
  std::optional<bool> enableBroadcast;  // nullopt: no tun section
  // nullopt: no directed broadcast address is set, so only limited broadcast and multicast count
  // as broadcasts.
  std::optional<std::array<std::uint8_t, 4>> directed;
  std::string destination;  // empty when resolution fails
  std::string error;
};

TEST(DestinationResolverTest, ResolvesEachKindOfPacket) {
  auto truncated = [](std::vector<std::uint8_t> p, std::size_t n) {
    p.resize(n);
    return p;
  };
  // 0x55 puts 5 in the high nibble (the IP version) and keeps a 20-byte header length, so only the
  // version check can reject it.
  std::vector<std::uint8_t> version5 = IPv4Packet(kAddrA);
  version5[0] = 0x55;
  const std::array<std::uint8_t, 4> kDirected = {172, 16, 0, 255};

  const std::vector<Case> cases = {
      {"unicast v4", IPv4Packet(kAddrA), false, {}, kPeerA, ""},
      {"unicast v4 without tun section", IPv4Packet(kAddrA), std::nullopt, {}, kPeerA, ""},
      {"unicast v6", IPv6Packet(IPv6({0xfd, 0x00, 0x00, 0x0a}, 7)), false, {}, kPeerA, ""},
      {"no route", IPv4Packet(kUnrouted), false, {}, "", "no route found for 192.168.77.1"},
      {"19 bytes", truncated(IPv4Packet(kAddrA), 19), true, {}, "", "packet too short"},
      {"empty", {}, true, {}, "", "packet too short"},
      {"ipv6 of 39 bytes", IPv6Packet(IPv6({0xfd}, 1), 39), true, {}, "", "ipv6 packet too short"},
      {"version 5", version5, true, {}, "", "unsupported protocol version: 5"},
      {"limited broadcast, disabled",
       IPv4Packet({255, 255, 255, 255}),
       false,
       {},
       "",
       "broadcast forwarding disabled"},
      {"limited broadcast, enabled", IPv4Packet({255, 255, 255, 255}), true, {}, kBroadcastAll, ""},
      {"multicast low edge", IPv4Packet({224, 0, 0, 1}), true, {}, kBroadcastAll, ""},
      {"multicast 239.1.2.3", IPv4Packet({239, 1, 2, 3}), true, {}, kBroadcastAll, ""},
      {"240.0.0.1 is no multicast", IPv4Packet({240, 0, 0, 1}), false, {}, kPeerB, ""},
      {"ipv6 multicast ff02::1", IPv6Packet(IPv6({0xff, 0x02}, 1)), true, {}, kBroadcastAll, ""},
      {"ipv6 multicast, disabled",
       IPv6Packet(IPv6({0xff, 0x02}, 1)),
       false,
       {},
       "",
       "broadcast forwarding disabled"},
      {"broadcast without tun section goes to the table",
       IPv4Packet({239, 1, 2, 3}),
       std::nullopt,
       {},
       kPeerB,
       ""},
      {"directed broadcast", IPv4Packet(kDirected), true, kDirected, kBroadcastAll, ""},
      {"directed broadcast, disabled", IPv4Packet(kDirected), false, kDirected, "",
       "broadcast forwarding disabled"},
      {"directed broadcast address unset", IPv4Packet(kDirected), false, {}, kPeerB, ""},
      {"host beside the directed broadcast", IPv4Packet({172, 16, 0, 254}), false, kDirected,
       kPeerB, ""},
  };

  // The router is shared, but a fresh resolver per case keeps one case's broadcast setting and
  // directed address from reaching the next.
  auto router = TwoPeerRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationResolver resolver(router, c.enableBroadcast);
    resolver.SetBroadcastAddress(c.directed);
    ScratchAddress scratch = kEmptyScratchAddress;
    Resolution r = resolver.Resolve(c.packet, scratch);
    EXPECT_EQ(r.ok(), c.error.empty());
    // Checked on failures too, where the expected destination is empty.
    EXPECT_EQ(r.destination(), c.destination);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Each SetBroadcastAddress replaces the previous address instead of adding to it.
TEST(DestinationResolverTest, DirectedBroadcastFollowsTheLatestAddress) {
  DestinationResolver resolver(TwoPeerRouter(), true);
  ScratchAddress scratch = kEmptyScratchAddress;
  auto packet = IPv4Packet({172, 16, 0, 255});

  resolver.SetBroadcastAddress(std::array<std::uint8_t, 4>{172, 16, 0, 255});
  EXPECT_TRUE(resolver.Resolve(packet, scratch).broadcast());
  // A /32 prefix has no directed broadcast: the address is an ordinary host.
  resolver.SetBroadcastAddress(std::nullopt);
  EXPECT_EQ(resolver.Resolve(packet, scratch).destination(), kPeerB);
  resolver.SetBroadcastAddress(std::array<std::uint8_t, 4>{10, 9, 0, 7});
  EXPECT_EQ(resolver.Resolve(packet, scratch).destination(), kPeerB);
  EXPECT_TRUE(resolver.Resolve(IPv4Packet({10, 9, 0, 7}), scratch).broadcast());
}

TEST(DestinationResolverTest, ScratchAddressCarriesEachPacketsDestination) {
  DestinationResolver resolver(TwoPeerRouter(), false);
  ScratchAddress scratch = kEmptyScratchAddress;
  EXPECT_EQ(resolver.Resolve(IPv4Packet(kAddrA), scratch).destination(), kPeerA);
  EXPECT_EQ(resolver.Resolve(IPv4Packet({172, 16, 0, 9}), scratch).destination(), kPeerB);
  ScratchAddress expected = kEmptyScratchAddress;
  expected[12] = 172;
  expected[13] = 16;
  expected[15] = 9;
  EXPECT_EQ(scratch, expected);
}

// The offset and length select the packet inside a larger buffer; a range
// that leaves the buffer is refused rather than read.
TEST(PacketForwarderTest, ResolveDestPeerReadsThePacketAtItsOffset) {
  Rig r;
  r.Build();
  // 0xff around the packet keeps the bytes outside the given range from reading as a valid header.
  std::vector<std::uint8_t> buffer(64, 0xff);
  auto packet = IPv4Packet(kAddrB);
  std::copy(packet.begin(), packet.end(), buffer.begin() + kReadHeadroom);
  ScratchAddress scratch = kEmptyScratchAddress;

  EXPECT_EQ(
      r.forwarder->ResolveDestPeer(buffer, kReadHeadroom, packet.size(), scratch).destination(),
      kPeerB);
  // The buffer holds the full packet, yet the length of 19 alone decides the error.
  EXPECT_EQ(r.forwarder->ResolveDestPeer(buffer, kReadHeadroom, 19, scratch).error().message(),
            "packet too short");
  // Offset 60 plus length 20 ends at 80, past the 64-byte buffer.
  EXPECT_FALSE(r.forwarder->ResolveDestPeer(buffer, 60, 20, scratch).ok());
}

}  // namespace
}  // namespace ostrel::core::forwarding_test
