// A lookup that finds a route is on the packet path and must not allocate.
// This binary counts the allocations the calling thread makes through the
// global operator new while a lookup runs.

#include <vector>

#include <gtest/gtest.h>

#include "base/net/endpoint.h"
#include "base/net/prefix.h"
#include "routing/router.h"
#include "support/counting_new.h"

namespace ostrel::routing {
namespace {

TEST(RouterAllocations, FoundRouteAllocatesNothing) {
  Router router;
  for (const char* range : {"::/0", "10.0.0.0/8", "10.1.0.0/16", "fd00::/16", "fd00:1::/48"}) {
    ASSERT_TRUE(router.AddRoute(net::IpNet::ParseCIDR(range).value(), "peer").has_value());
  }
  const std::vector<std::vector<std::uint8_t>> destinations = {
      {10, 1, 2, 3},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 2, 0, 1},
      {0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      {192, 168, 1, 1},  // only ::/0 holds it
  };
  // The first lookup on a thread may set up its epoch slot.
  ASSERT_TRUE(router.FindRoute(destinations[0]).has_value());

  for (const auto& d : destinations) {
    test_support::AllocationCount count;
    bool found = false;
    for (int i = 0; i < 100; ++i)
      found = router.FindRoute(d).has_value();
    long allocations = count.Stop();
    EXPECT_TRUE(found);
    EXPECT_EQ(allocations, 0) << "destination of " << d.size() << " bytes";
  }

  // The counter itself works: a miss formats its error text.
  test_support::AllocationCount count;
  bool missed = !router.FindRoute(std::vector<std::uint8_t>{1, 2, 3}).has_value();
  long allocations = count.Stop();
  EXPECT_TRUE(missed);
  EXPECT_GT(allocations, 0);
}

}  // namespace
}  // namespace ostrel::routing
