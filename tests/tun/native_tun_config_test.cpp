// Addresses and routes of the TUN interface, checked against the kernel's
// own view (ip -j).
//
//   namespace ostrel-t<pid>-<n> (one per test)
//   +-----------------------------------------------------------+
//   |  ot<n>   (NativeTUN; up)                                  |
//   |    addresses: 10.60.0.1/24, fd00:60::1/64 (ours)          |
//   |               10.61.0.9/16 (added with `ip addr add`)     |
//   |    routes:    10.62.0.0/24 metric 50, fd00:62::/64 m. 70, |
//   |               10.63.0.0/24 metric 0 -> dev ot<n>          |
//   |  `ip link del ot<n>` plays the outside tool that removes  |
//   |  the interface under us                                   |
//   +-----------------------------------------------------------+

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/capture.h"
#include "support/scoped_netns.h"
#include "tun/native_tun.h"
#include "tun/tun_test_util.h"

namespace ostrel::tun {
namespace {

using test_support::ScopedNetns;
using tun_test::IpJson;
using tun_test::KernelAddresses;

net::Prefix P(const char* text) {
  auto prefix = net::Prefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(net::Prefix());
}

std::vector<std::string> Texts(const std::vector<net::Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& prefix : prefixes)
    out.push_back(prefix.String());
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class NativeTunConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_ROOT();
    ASSERT_TRUE(netns_.ok());
    config::TUNConfig config;
    config.name = "ot%d";
    config.mtu = 1400;
    ASSERT_TRUE(tun_.Create(config));
    ASSERT_TRUE(tun_.Up());
  }

  ScopedNetns netns_;
  logger::ScopedLogCapture logs_;
  NativeTUN tun_;  // after the capture, so that its logger writes there
};

TEST_F(NativeTunConfig, AddressesOfBothFamiliesAreAddedListedAndDeleted) {
  const std::string name = tun_.Name();
  ASSERT_TRUE(tun_.AddAddress(P("10.60.0.1/24")));
  ASSERT_TRUE(tun_.AddAddress(P("fd00:60::1/64")));
  EXPECT_EQ(logs_.Count("Address added: addr=10.60.0.1/24"), 1u);
  EXPECT_EQ(logs_.Count("Address added: addr=fd00:60::1/64"), 1u);

  auto kernel = KernelAddresses(netns_, name);
  EXPECT_TRUE(Has(kernel, "10.60.0.1/24")) << ::testing::PrintToString(kernel);
  EXPECT_TRUE(Has(kernel, "fd00:60::1/64")) << ::testing::PrintToString(kernel);

  // Addresses() reports what the kernel has, in its order (the kernel may
  // add an IPv6 link-local address of its own).
  auto ours = Texts(tun_.Addresses());
  EXPECT_EQ(ours, kernel);

  // Adding twice is the kernel's refusal; the list of ours is unchanged.
  auto again = tun_.AddAddress(P("10.60.0.1/24"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message().rfind("failed to add address: ", 0), 0u);
  EXPECT_TRUE(again.error().HasErrno(EEXIST)) << again.error().message();
  EXPECT_EQ(logs_.Count("Failed to add address: addr=10.60.0.1/24, err="), 1u);

  ASSERT_TRUE(tun_.DelAddress(P("10.60.0.1/24")));
  EXPECT_EQ(logs_.Count("Address deleted: addr=10.60.0.1/24"), 1u);
  kernel = KernelAddresses(netns_, name);
  EXPECT_FALSE(Has(kernel, "10.60.0.1/24"));
  EXPECT_TRUE(Has(kernel, "fd00:60::1/64"));

  auto missing = tun_.DelAddress(P("10.60.0.1/24"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("failed to delete address: ", 0), 0u);
  EXPECT_TRUE(missing.error().HasErrno(EADDRNOTAVAIL)) << missing.error().message();
  EXPECT_EQ(logs_.Count("Failed to delete address: addr=10.60.0.1/24, err="), 1u);

  ASSERT_TRUE(tun_.DelAddress(P("fd00:60::1/64")));
  EXPECT_FALSE(Has(KernelAddresses(netns_, name), "fd00:60::1/64"));
}

TEST_F(NativeTunConfig, AddressesFallBackToOursOnceTheInterfaceIsGone) {
  ASSERT_TRUE(tun_.AddAddress(P("10.60.0.1/24")));
  ASSERT_TRUE(tun_.AddAddress(P("fd00:60::1/64")));
  ASSERT_TRUE(tun_.AddAddress(P("10.60.1.1/32")));
  ASSERT_TRUE(tun_.DelAddress(P("fd00:60::1/64")));
  ASSERT_EQ(netns_.Run("ip link del " + tun_.Name()).exitStatus, 0);

  EXPECT_EQ(Texts(tun_.Addresses()), (std::vector<std::string>{"10.60.0.1/24", "10.60.1.1/32"}));
  // Changes now fail at the system.
  auto added = tun_.AddAddress(P("10.60.2.1/24"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message().rfind("failed to add address: ", 0), 0u);
  EXPECT_EQ(tun_.Addresses().size(), 2u);
}

TEST_F(NativeTunConfig, DeletingAnAddressAddedOutsideLeavesOursAlone) {
  ASSERT_TRUE(tun_.AddAddress(P("10.60.0.1/24")));
  ASSERT_EQ(netns_.Run("ip addr add 10.61.0.9/16 dev " + tun_.Name()).exitStatus, 0);
  ASSERT_TRUE(Has(Texts(tun_.Addresses()), "10.61.0.9/16"));

  ASSERT_TRUE(tun_.DelAddress(P("10.61.0.9/16")));
  EXPECT_FALSE(Has(KernelAddresses(netns_, tun_.Name()), "10.61.0.9/16"));
  ASSERT_EQ(netns_.Run("ip link del " + tun_.Name()).exitStatus, 0);
  EXPECT_EQ(Texts(tun_.Addresses()), (std::vector<std::string>{"10.60.0.1/24"}));
}

// The routes of the interface as `ip -d -j [-6] route show dev` lists them
// (with details, so that the protocol shows even when it is the default).
nlohmann::json Routes(const ScopedNetns& netns, const std::string& family,
                      const std::string& name) {
  return IpJson(netns, "-d " + family + "route show dev " + name);
}

const nlohmann::json* FindRoute(const nlohmann::json& routes, const std::string& destination) {
  if (!routes.is_array()) return nullptr;
  for (const auto& route : routes) {
    if (route.value("dst", "") == destination) return &route;
  }
  return nullptr;
}

TEST_F(NativeTunConfig, RoutesCarryTheirMetricAndAreDeleted) {
  const std::string name = tun_.Name();
  struct Case {
    const char* prefix;
    std::uint32_t metric;
    const char* family;  // option for ip
    int kernelMetric;    // what the kernel reports; -1 when it shows none
  };
  const Case cases[] = {
      {"10.62.0.0/24", 50, "", 50},
      {"10.63.0.0/24", 0, "", -1},
      {"fd00:62::/64", 70, "-6 ", 70},
      // IPv6 has no metric 0: the kernel puts in its default for user routes.
      {"fd00:63::/64", 0, "-6 ", 1024},
      // An IPv4-mapped range is an IPv6 route of 16 address bytes.
      {"::ffff:10.64.0.0/120", 30, "-6 ", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ASSERT_TRUE(tun_.AddRoute(P(c.prefix), c.metric));
    EXPECT_EQ(logs_.Count(fmt::format("Route added: route={}, metric={}", c.prefix, c.metric)), 1u);
    auto routes = Routes(netns_, c.family, name);
    const auto* route = FindRoute(routes, c.prefix);
    ASSERT_NE(route, nullptr) << routes;
    if (c.kernelMetric < 0) {
      EXPECT_FALSE(route->contains("metric")) << *route;
    } else {
      EXPECT_EQ(route->value("metric", -1), c.kernelMetric) << *route;
    }
    EXPECT_EQ(route->value("protocol", ""), "boot") << *route;

    // The same route again is the kernel's refusal.
    auto again = tun_.AddRoute(P(c.prefix), c.metric);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message().rfind("failed to add route: ", 0), 0u);
    EXPECT_TRUE(again.error().HasErrno(EEXIST)) << again.error().message();
  }
  EXPECT_EQ(FindRoute(Routes(netns_, "", name), "10.62.0.0/24")->value("scope", ""), "link");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ASSERT_TRUE(tun_.DelRoute(P(c.prefix)));
    EXPECT_EQ(logs_.Count(fmt::format("Route deleted: route={}", c.prefix)), 1u);
    EXPECT_EQ(FindRoute(Routes(netns_, c.family, name), c.prefix), nullptr);
    auto missing = tun_.DelRoute(P(c.prefix));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().rfind("failed to delete route: ", 0), 0u);
    EXPECT_EQ(logs_.Count(fmt::format("Failed to delete route: route={}, error=", c.prefix)), 1u);
  }
}

TEST_F(NativeTunConfig, RouteWithHostBitsGoesToTheKernelAsWritten) {
  // Passed on unmasked, the IPv4 table refuses it; masking it here would
  // have installed 10.1.0.0/16 instead.
  auto added = tun_.AddRoute(P("10.1.2.3/16"), 5);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "failed to add route: Invalid prefix for given prefix length: Invalid argument");
  EXPECT_TRUE(added.error().HasErrno(EINVAL));
  EXPECT_EQ(logs_.Count("Failed to add route: route=10.1.2.3/16, metric=5, error=Invalid prefix"),
            1u);
  EXPECT_EQ(FindRoute(Routes(netns_, "", tun_.Name()), "10.1.0.0/16"), nullptr);
}

}  // namespace
}  // namespace ostrel::tun
