// Lookups racing a writer: every answer must come from one whole version of
// the table, and a reader never sees an older version after a newer one.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/epoch.h"
#include "base/net/endpoint.h"
#include "base/net/prefix.h"
#include "reference_router.h"
#include "routing/router.h"

namespace ostrel::routing {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Route {
  const char* cidr;
  const char* peer;
};

net::IpNet cidr(std::string_view text) {
  return net::IpNet::ParseCIDR(text).value();
}

Bytes addr(std::string_view text) {
  const net::IpAddress ip = net::IpAddress::Parse(text).value();
  return {ip.bytes().begin(), ip.bytes().end()};
}

// Two tables that disagree about most destinations.
const std::vector<Route> kTableA = {
    {"10.0.0.0/8", "a1"}, {"10.1.0.0/16", "a2"}, {"::/0", "a3"}, {"fd00::/16", "a4"}};
const std::vector<Route> kTableB = {
    {"10.0.0.0/8", "b1"}, {"10.1.2.0/24", "b2"}, {"0.0.0.0/0", "b3"}, {"fd00:1::/32", "b4"}};
// A range the writer moves to a peer named after each cycle.
constexpr const char* kVersionRange = "fd99::/16";

// One writer cycle: table A built route by route, one route removed, then
// the table cleared and table B built, then the version route.
template <typename AddFn, typename RemoveFn, typename ClearFn>
void writerCycle(int cycle, AddFn add, RemoveFn remove, ClearFn clear) {
  clear();
  for (const auto& r : kTableA)
    add(r.cidr, r.peer);
  remove("10.1.0.0/16");
  clear();
  for (const auto& r : kTableB)
    add(r.cidr, r.peer);
  add(kVersionRange, fmt::format("v{}", cycle));
}

TEST(RouterConcurrency, ReadersSeeWholeVersions) {
  constexpr int kCycles = 200;
  constexpr int kReaders = 2;
  constexpr long kMaxLookupsPerReader = 3'000'000;
  const std::vector<Bytes> destinations = {
      addr("10.1.2.3"),  addr("10.9.9.9"),    addr("11.0.0.1"),  addr("fd00::1"),
      addr("fd00:1::1"), addr("2001:db8::1"), addr("10.1.200.1")};

  // Every answer any version of the table gives, replayed on the reference:
  // the states between the writer's steps are the same in every cycle.
  std::vector<std::set<std::string>> allowed(destinations.size());
  {
    testing::ReferenceRouter ref;
    auto record = [&] {
      for (std::size_t i = 0; i < destinations.size(); ++i) {
        auto e = ref.Find(destinations[i]);
        allowed[i].insert(e ? e->cidr.String() + "=" + e->peerId : "none");
      }
    };
    auto add = [&](auto c, const std::string& p) {
      ref.Add(cidr(c), p);
      record();
    };
    auto remove = [&](auto c) {
      ref.Remove(cidr(c));
      record();
    };
    auto clear = [&] {
      ref.Clear();
      record();
    };
    writerCycle(0, add, remove, clear);
  }

  Router router;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> versionWentBack{0};
  std::atomic<long> lookups{0};
  std::latch started(kReaders);
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      started.count_down();
      const Bytes version = addr("fd99::1");
      int lastVersion = -1;
      long n = 0;
      for (; n < kMaxLookupsPerReader && !done.load(std::memory_order_relaxed); ++n) {
        std::size_t i = static_cast<std::size_t>(n + r) % destinations.size();
        auto found = router.FindRoute(destinations[i]);
        std::string answer = found ? (*found)->cidr.String() + "=" + (*found)->peerId : "none";
        if (!allowed[i].contains(answer)) bad.fetch_add(1);

        auto v = router.FindRoute(version);
        if (v && (*v)->peerId.starts_with('v')) {
          int seen = std::stoi((*v)->peerId.substr(1));
          if (seen < lastVersion) versionWentBack.fetch_add(1);
          lastVersion = std::max(lastVersion, seen);
        }
      }
      lookups.fetch_add(n);
    });
  }

  started.wait();
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    writerCycle(
        cycle,
        [&](auto c, const std::string& p) { ASSERT_TRUE(router.AddRoute(cidr(c), p).has_value()); },
        [&](auto c) { ASSERT_TRUE(router.RemoveRoute(cidr(c)).has_value()); },
        [&] { router.ClearRoutes(); });
  }
  done.store(true);
  readers.clear();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(versionWentBack.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  // Everything the writer replaced is reclaimed once the readers are gone.
  ReclaimRetired();
  EXPECT_EQ(RetiredPendingCount(), 0u);
}

}  // namespace
}  // namespace ostrel::routing
