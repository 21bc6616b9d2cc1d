/*
 * Tests for the CIDR check and the directory helper used by the config code. CheckCIDR must accept
 * the listed IPv4 and IPv6 ranges and refuse each malformed one with the exact message "invalid
 * CIDR address: " plus the input. DirectoryPart is checked against pairs of a path and its
 * expected directory.
 */
#include "config/cidr.h"

#include <string>

#include <gtest/gtest.h>

#include "config/config_file.h"

namespace ostrel::config {
namespace {

TEST(CheckCIDR, AcceptsIPv4AndIPv6Ranges) {
  const std::string good[] = {
      "10.1.0.0/16", "0.0.0.0/0",       "255.255.255.255/32",  "10.1.2.3/8", "fd00::/8",
      "::/0",        "2001:db8::1/128", "::ffff:10.0.0.0/104", "fe80::/10",
  };
  for (const auto& text : good) {
    EXPECT_TRUE(CheckCIDR(text).has_value()) << text;
  }
}

TEST(CheckCIDR, RefusesMalformedRanges) {
  // Refusals cover a prefix past the family width (33 for IPv4, 129 for IPv6), a missing or empty
  // prefix, signs, leading zeros, spaces, a zone suffix, a host name and a second slash.
  const std::string bad[] = {
      "10.0.0.0/33",
      "fd00::/129",
      "10.0.0.0",
      "10.0.0/8",
      "10.0.0.0/-1",
      "10.0.0.0/+8",
      "10.0.0.0/08",
      "10.0.0.0/ 8",
      "10.0.0.0/",
      "300.0.0.0/8",
      "010.0.0.0/8",
      "/8",
      "",
      "fe80::1%eth0/64",
      "10.0.0.0/8/8",
      "10.0.0.0/1000",
      "host.example/8",
      " 10.0.0.0/8",
      "::/x",
  };
  for (const auto& text : bad) {
    auto status = CheckCIDR(text);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_EQ(status.error().message(), "invalid CIDR address: " + text);
  }
}

// Either '/' or '\\' counts as a separator and only the last one splits, so "a\\b/c.yaml" gives
// "a\\b". A separator at index 0 gives "", and "a/b/" loses only its trailing slash.
TEST(DirectoryPart, IsEverythingBeforeTheLastSeparatorOfEitherKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"config.yaml", ""},         {"/config.yaml", ""}, {"a/config.yaml", "a"},
      {"/etc/x/c.yaml", "/etc/x"}, {"a\\c.yaml", "a"},   {"a/b\\c.yaml", "a/b"},
      {"a\\b/c.yaml", "a\\b"},     {"\\c.yaml", ""},     {"a/b/", "a/b"},
  };
  for (const auto& [path, dir] : cases) {
    EXPECT_EQ(DirectoryPart(path), dir) << path;
  }
}

}  // namespace
}  // namespace ostrel::config
