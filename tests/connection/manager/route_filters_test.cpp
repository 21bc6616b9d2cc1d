// The range checks that keep peer links out of the VPN's own routed ranges:
// parsing the configured ranges, dropping peer addresses inside them, and
// finding the IP of an accepted connection's source.

#include "connection/manager/route_filters.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/endpoint.h"

namespace ostrel::connection {
namespace {

// Turns parsed ranges into their String() texts, in order, so a whole result can be checked with
// one EXPECT_EQ against plain strings.
std::vector<std::string> RangeTexts(const std::vector<net::IpNet>& nets) {
  std::vector<std::string> out;
  for (const auto& net : nets)
    out.push_back(net.String());
  return out;
}

TEST(ParseCIDROrIPTest, RangesAndSingleAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> range;  // none: does not parse
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/16", "10.1.0.0/16"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"fd00::1", "fd00::1/128"},
      {"fd00::/8", "fd00::/8"},
      // A mapped address on its own is an IPv4 host.
      {"::ffff:10.0.0.1", "10.0.0.1/32"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"", std::nullopt},
      {"example.org", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto net = ParseCIDROrIP(c.text);
    // Stopping here when presence differs keeps the dereference of c.range below valid, because
    // the check only runs when both sides have a value.
    ASSERT_EQ(net.has_value(), c.range.has_value());
    if (net) {
      EXPECT_EQ(net->String(), *c.range);
    }
  }
}

// Order is kept and the unparsable texts ("" and "bogus") are dropped without error. The single
// address widens to /32, so five inputs give three ranges.
TEST(ParseVPNCIDRsTest, SkipsEmptyAndUnparsableTexts) {
  auto nets = ParseVPNCIDRs({"10.0.0.0/8", "", "bogus", "192.168.1.7", "fd00::/16"});
  EXPECT_EQ(RangeTexts(nets),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7/32", "fd00::/16"}));
}

// The host is returned only when both a scheme and a port are present. IPv6 brackets are removed
// and host names come back as they stand.
TEST(ExtractHostFromFullAddrTest, NeedsSchemeHostAndPort) {
  struct Case {
    std::string addr;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"tcp://10.0.0.2:4001", "10.0.0.2"},
      {"kcp://[fd00::2]:4001", "fd00::2"},
      {"ws://node.example.org:80", "node.example.org"},
      {"wss://node.example.org", std::nullopt},  // no port
      {"10.0.0.2:4001", std::nullopt},           // no scheme
      {"tcp://10.0.0.2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(ExtractHostFromFullAddr(c.addr), c.host);
  }
}

TEST(FilterFullAddrsByCIDRsTest, DropsAddressesInsideRoutedRanges) {
  const auto nets = ParseVPNCIDRs({"10.0.0.0/8", "fd00::/16", "::ffff:192.168.0.0/112"});
  const std::vector<std::string> addrs = {
      "tcp://10.1.2.3:4001",           // inside 10/8
      "tcp://203.0.113.7:4001",        // outside
      "kcp://[fd00::9]:4001",          // inside fd00::/16
      "kcp://[2001:db8::9]:4001",      // outside
      "tcp://[::ffff:10.9.9.9]:4001",  // mapped, inside 10/8
      "tcp://192.168.4.4:4001",        // inside the mapped range
      "ws://peer.example.org:8080",    // host names pass
      "ws://203.0.113.7",              // ws without port: dropped here
      "tcp://203.0.113.8",             // no port
      "203.0.113.9:4001",              // no scheme
  };
  EXPECT_EQ(FilterFullAddrsByCIDRs(addrs, nets),
            (std::vector<std::string>{"tcp://203.0.113.7:4001", "kcp://[2001:db8::9]:4001",
                                      "ws://peer.example.org:8080"}));
}

// With no ranges the input comes back unchanged, even the malformed entries. With no addresses the
// result is empty.
TEST(FilterFullAddrsByCIDRsTest, NoRangesOrNoAddressesLeaveTheInputAlone) {
  const std::vector<std::string> odd = {"10.0.0.1:1", "tcp://10.0.0.1"};
  EXPECT_EQ(FilterFullAddrsByCIDRs(odd, {}), odd);
  EXPECT_TRUE(FilterFullAddrsByCIDRs({}, ParseVPNCIDRs({"10.0.0.0/8"})).empty());
}

// The endpoint's IP is used when there is one; otherwise the text is read as host:port or as a
// bare IP. Host names and an empty address count as outside.
TEST(AddrInCIDRsTest, SourceAddressesAgainstRanges) {
  const auto nets = ParseVPNCIDRs({"10.0.0.0/8", "fd00::/16"});
  auto endpoint = [](std::string_view text) { return *net::Endpoint::Parse(text); };
  struct Case {
    std::string name;
    net::Addr addr;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"tcp endpoint inside", net::Addr("tcp", endpoint("10.2.3.4:5555")), true},
      {"tcp endpoint outside", net::Addr("tcp", endpoint("192.0.2.1:5555")), false},
      {"udp IPv6 endpoint inside", net::Addr("udp", endpoint("[fd00::5]:5555")), true},
      {"text host:port inside", net::Addr("ws", "10.2.3.4:80"), true},
      {"text bare IP inside", net::Addr("ws", "10.2.3.4"), true},
      {"text host name", net::Addr("ws", "peer.example.org:80"), false},
      {"empty address", net::Addr(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AddrInCIDRs(c.addr, nets), c.inside);
  }
  // An empty range list contains nothing, even for an address that would match 10/8.
  EXPECT_FALSE(AddrInCIDRs(net::Addr("tcp", endpoint("10.2.3.4:1")), {}));
  EXPECT_TRUE(AddrInCIDRs("[fd00::7]:4001", nets));
  EXPECT_FALSE(AddrInCIDRs("[2001:db8::7]:4001", nets));
}

// With no endpoint, text that is neither host:port nor an IP, such as "local", yields no value.
TEST(ExtractIPFromAddrTest, EndpointFirstThenText) {
  auto ip = ExtractIPFromAddr(net::Addr("tcp", *net::Endpoint::Parse("[::1]:9")));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->String(), "::1");
  // A layer that reports only text: host:port, or the bare address.
  EXPECT_EQ(ExtractIPFromAddr(net::Addr("ws", "192.0.2.4:80"))->String(), "192.0.2.4");
  EXPECT_EQ(ExtractIPFromAddr(net::Addr("ws", "192.0.2.4"))->String(), "192.0.2.4");
  EXPECT_FALSE(ExtractIPFromAddr(net::Addr("memory", "local")));
}

TEST(NormalizeAdvertisedAddrsTest, HostPortPartsWithoutDuplicates) {
  EXPECT_EQ(NormalizeAdvertisedAddrs({"tcp://10.0.0.1:4001", "kcp://10.0.0.1:4001",
                                      "ws://[fd00::1]:80", "no-scheme:1", "tcp://"}),
            (std::vector<std::string>{"10.0.0.1:4001", "[fd00::1]:80"}));
  EXPECT_TRUE(NormalizeAdvertisedAddrs({}).empty());
}

}  // namespace
}  // namespace ostrel::connection
