/*
 * Checks the two CIDR types side by side. Prefix keeps the address as written, host bits included;
 * IpNet holds the masked network. Each parsed Prefix, converted to IpNet, must equal
 * IpNet::ParseCIDR of the same text. The tables fix canonical text, family, bit count, mask bytes,
 * containment and the exact error text of each type. An IPv4-mapped address written with colons
 * stays an IPv6 prefix of up to 128 bits, yet contains the plain IPv4 addresses of its range.
 */
#include "base/net/prefix.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::net {
namespace {

// On a bad literal, records a failure and returns a default IpAddress, so the remaining rows still
// run.
IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IpAddress());
}

struct ParseCase {
  std::string in;
  // wantString keeps the host bits as written; wantNet is the same range with the host bits
  // cleared.
  std::string wantString;  // Prefix::String(), host bits kept
  std::string wantNet;     // IpNet::String(), host bits cleared
  bool want6;
  int wantBits;
};

TEST(Prefix, ParsesAndFormats) {
  const ParseCase cases[] = {
      {"10.1.2.3/16", "10.1.2.3/16", "10.1.0.0/16", false, 16},
      {"172.16.0.1/24", "172.16.0.1/24", "172.16.0.0/24", false, 24},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", false, 0},
      {"255.255.255.255/32", "255.255.255.255/32", "255.255.255.255/32", false, 32},
      {"10.255.255.255/9", "10.255.255.255/9", "10.128.0.0/9", false, 9},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0", false, 0},
      {"fd00::1/64", "fd00::1/64", "fd00::/64", true, 64},
      {"FD00:0:0:0:0:0:0:1/128", "fd00::1/128", "fd00::1/128", true, 128},
      {"2001:db8:0:0:1:0:0:1/127", "2001:db8::1:0:0:1/127", "2001:db8:0:0:1::/127", true, 127},
      {"::/0", "::/0", "::/0", true, 0},
      {"2001:db8:ffff::/35", "2001:db8:ffff::/35", "2001:db8:e000::/35", true, 35},
      // A mapped address written with colons is an IPv6 prefix.
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", true, 120},
      {"::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128", "::ffff:1.2.3.4/128", true, 128},
      {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96", "::ffff:0.0.0.0/96", true, 96},
      {"::ffff:1.2.3.4/88", "::ffff:1.2.3.4/88", "::ff00:0:0/88", true, 88},
      {"::ffff:1.2.3.4/64", "::ffff:1.2.3.4/64", "::/64", true, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = Prefix::Parse(c.in);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->String(), c.wantString);
    EXPECT_EQ(p->Is6(), c.want6);
    EXPECT_EQ(p->Is4(), !c.want6);
    EXPECT_EQ(p->bits(), c.wantBits);
    EXPECT_EQ(p->Masked().String(), c.wantNet);
    EXPECT_EQ(p->Masked().Is6(), c.want6);

    auto n = IpNet::ParseCIDR(c.in);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->String(), c.wantNet);
    EXPECT_EQ(n->Is6(), c.want6);
    EXPECT_EQ(n->bits(), c.wantBits);
    // Converting a Prefix to IpNet must mask exactly as ParseCIDR does.
    EXPECT_EQ(*n, IpNet(*p));
    // The mask length follows the family: 4 bytes for IPv4, 16 for IPv6.
    EXPECT_EQ(n->mask().size(), c.want6 ? 16u : 4u);
    // The text form parses back to the same range.
    auto again = IpNet::ParseCIDR(n->String());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *n);
  }
}

TEST(Prefix, RejectsMalformedText) {
  struct Case {
    std::string in;
    std::string reason;
  };
  const Case cases[] = {
      {"10.0.0.1", "no '/'"},
      {"", "no '/'"},
      {"10.0.0.0/", "bad bits after slash: \"\""},
      {"10.0.0.0/08", "bad bits after slash: \"08\""},
      {"10.0.0.0/+8", "bad bits after slash: \"+8\""},
      {"10.0.0.0/-1", "bad bits after slash: \"-1\""},
      {"10.0.0.0/8a", "bad bits after slash: \"8a\""},
      {"10.0.0.0/ 8", "bad bits after slash: \" 8\""},
      {"10.0.0.0/33", "prefix length out of range"},
      {"::/129", "prefix length out of range"},
      {"::ffff:1.2.3.4/129", "prefix length out of range"},
      {"10.0.0.0/99999999999999999999", "prefix length out of range"},
      {"fe80::1%eth0/64", "IPv6 zones cannot be present in a prefix"},
      {"10.0.0/8", "invalid IP address: 10.0.0"},
      {"/8", "invalid IP address: "},
      {"example.com/8", "invalid IP address: example.com"},
      {"10.0.0.0/8/8", "invalid IP address: 10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "invalid prefix \"" + c.in + "\": " + c.reason);
    EXPECT_EQ(p.error().kind(), ErrorKind::kInvalidArgument);

    auto n = IpNet::ParseCIDR(c.in);
    ASSERT_FALSE(n.has_value());
    // IpNet::ParseCIDR gives one fixed message, whatever the cause.
    EXPECT_EQ(n.error().message(), "invalid CIDR address: " + c.in);
    EXPECT_EQ(n.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(IpNet, MaskHasLeadingOnesOfItsFamilyLength) {
  struct Case {
    std::string in;
    std::vector<std::uint8_t> want;
  };
  // Worked: /21 is 16 bits plus 5 leading ones in the third byte, 11111000 = 248. /17 puts a
  // single one, 128, in the third byte. The mapped /120 mask is 16 bytes, since that prefix is
  // IPv6.
  const Case cases[] = {
      {"10.0.0.0/0", {0, 0, 0, 0}},
      {"10.0.0.0/8", {255, 0, 0, 0}},
      {"10.0.0.0/21", {255, 255, 248, 0}},
      {"10.0.0.0/32", {255, 255, 255, 255}},
      {"fd00::/17", {255, 255, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"::ffff:1.2.3.0/120",
       {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = IpNet::ParseCIDR(c.in);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(n->mask().begin(), n->mask().end()), c.want);
  }
}

TEST(IpNet, DefaultIsIpv4Everything) {
  IpNet n;
  EXPECT_EQ(n.String(), "0.0.0.0/0");
  EXPECT_TRUE(n.Is4());
  EXPECT_EQ(n.mask().size(), 4u);
  EXPECT_EQ(Prefix().String(), "0.0.0.0/0");
  EXPECT_EQ(IpNet(Prefix()), n);
}

TEST(Prefix, ContainsByFamilyAndLeadingBits) {
  struct Case {
    std::string prefix;
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3/16", "10.1.255.255", true},
      {"10.1.2.3/16", "10.2.0.0", false},
      {"10.1.2.3/16", "10.0.255.255", false},
      {"10.255.0.0/9", "10.128.0.1", true},
      {"10.255.0.0/9", "10.127.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "192.168.1.1", false},
      {"192.168.1.1/32", "192.168.1.1", true},
      {"192.168.1.1/32", "192.168.1.2", false},
      {"fd00::1/64", "fd00::ffff:1", true},
      {"fd00::1/64", "fd00:0:0:1::", false},
      {"fd00::/128", "fd00::", true},
      {"fd00::/128", "fd00::1", false},
      // A prefix over a mapped address holds the IPv4 addresses of its range.
      {"::ffff:1.2.3.0/120", "1.2.3.200", true},
      {"::ffff:1.2.3.0/120", "1.2.4.1", false},
      {"::ffff:1.2.3.0/120", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.ip);
    auto p = Prefix::Parse(c.prefix);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Contains(ip(c.ip)), c.want);
    // IpNet must answer the same as the Prefix it came from.
    EXPECT_EQ(IpNet(*p).Contains(ip(c.ip)), c.want);
  }
}

TEST(Prefix, Bytes16PutsIpv4InMappedForm) {
  auto v4 = Prefix::Parse("10.1.2.3/8");
  auto mapped = Prefix::Parse("::ffff:10.1.2.3/104");
  auto v6 = Prefix::Parse("2001:db8::7/64");
  ASSERT_TRUE(v4 && mapped && v6);
  const std::array<std::uint8_t, 16> want4 = {0, 0, 0,    0,    0,  0, 0, 0,
                                              0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(v4->Bytes16(), want4);
  EXPECT_EQ(mapped->Bytes16(), want4);
  EXPECT_EQ(IpNet(*mapped).Bytes16(), IpNet(*v4).Bytes16());
  const std::array<std::uint8_t, 16> want6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0, 0, 0, 7};
  EXPECT_EQ(v6->Bytes16(), want6);
  // The same address written in two families is two different prefixes.
  EXPECT_NE(*v4, *mapped);
}

// The family comes from the IpAddress passed in. Only the IpNet conversion clears host bits.
TEST(Prefix, ConstructedFromAddressKeepsItsFamily) {
  Prefix p(ip("fd00::5"), 64);
  EXPECT_TRUE(p.Is6());
  EXPECT_EQ(p.String(), "fd00::5/64");
  EXPECT_EQ(IpNet(p).String(), "fd00::/64");
  Prefix q(ip("172.16.0.1"), 24);
  EXPECT_TRUE(q.Is4());
  EXPECT_EQ(IpNet(q).String(), "172.16.0.0/24");
  EXPECT_EQ(q, Prefix::Parse("172.16.0.1/24").value());
}

}  // namespace
}  // namespace ostrel::net
