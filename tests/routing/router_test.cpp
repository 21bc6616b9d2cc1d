/*
 * Exercises Router's longest-prefix lookup, its error messages, the order of ListRoutes,
 * exact-range removal, ClearRoutes and the freeing of replaced trie nodes. Small helpers turn
 * literals into prefixes and destination bytes and report a bad literal as a test failure. peerFor
 * folds a lookup into a peer ID, or "" when the lookup failed, and checks that the failure carried
 * the no-route message. Table-driven tests build a fresh Router for each case, so no route from
 * one case reaches the next.
 */
#include "routing/router.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/epoch.h"
#include "base/net/endpoint.h"
#include "base/net/prefix.h"
#include "reference_router.h"

namespace ostrel::routing {
namespace {

// A literal that fails to parse fails the test and yields a default IpNet, so one typo is reported
// and the rest of the table still runs.
net::IpNet cidr(std::string_view text) {
  auto parsed = net::IpNet::ParseCIDR(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(net::IpNet());
}

// Returns the parsed address's bytes as the raw destination FindRoute takes; mapped relies on an
// IPv4 literal giving four of them.
std::vector<std::uint8_t> addr(std::string_view text) {
  auto parsed = net::IpAddress::Parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  const net::IpAddress ip = parsed.value_or(net::IpAddress());
  return {ip.bytes().begin(), ip.bytes().end()};
}

// 16 bytes: the IPv4-mapped form of an IPv4 address.
std::vector<std::uint8_t> mapped(std::string_view text) {
  std::vector<std::uint8_t> out(10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  for (auto b : addr(text))
    out.push_back(b);
  return out;
}

struct Route {
  std::string cidr;
  std::string peer;
};

struct Query {
  std::vector<std::uint8_t> destination;
  std::string wantPeer;  // empty: no route
};

// The peer FindRoute gives, or "" with the error text checked.
std::string peerFor(const Router& router, const std::vector<std::uint8_t>& destination) {
  auto found = router.FindRoute(destination);
  // A failed lookup must carry the no-route message; any other error, such as the one for an empty
  // destination, fails the test here even though "" is still returned.
  if (!found) {
    EXPECT_TRUE(found.error().message().starts_with("no route found for "))
        << found.error().message();
    return "";
  }
  return (*found)->peerId;
}

TEST(Router, LongestPrefixMatch) {
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::vector<Query> queries;
  };
  // Worked splits for "odd lengths": a /9 on 10.x.x.x tests the top bit of the second byte, so
  // 10.200 (0b11001000) goes to U and 10.127 (0b01111111) to L. A /17 on fd00:8000:: tests the top
  // bit of the third byte, so fd00:7fff:: (0x7f) matches nothing. The last case shows that 3-, 5-
  // and 17-byte destinations miss even with both default routes present.
  const Case cases[] = {
      {"nested IPv4 ranges",
       {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}},
       {{addr("10.1.2.3"), "B"},
        {addr("10.2.0.1"), "A"},
        {addr("11.0.0.1"), ""},
        {addr("10.0.0.0"), "A"},
        {addr("10.1.255.255"), "B"},
        {addr("9.255.255.255"), ""}}},
      {"same range twice: the later peer wins",
       {{"10.0.0.0/8", "A"}, {"10.0.0.0/8", "B"}},
       {{addr("10.9.9.9"), "B"}}},
      {"empty table", {}, {{addr("10.0.0.1"), ""}, {addr("::1"), ""}, {addr("0.0.0.0"), ""}}},
      {"IPv6 everything also catches IPv4",
       {{"::/0", "C"}},
       {{addr("192.168.1.1"), "C"}, {addr("2001:db8::1"), "C"}, {mapped("192.168.1.1"), "C"}}},
      {"IPv4 everything is IPv4 only",
       {{"0.0.0.0/0", "D"}},
       {{addr("2001:db8::1"), ""},
        {addr("::"), ""},
        {addr("8.8.8.8"), "D"},
        {addr("0.0.0.0"), "D"}}},
      {"an IPv4 range beats IPv6 everything for the addresses it covers",
       {{"::/0", "C"}, {"10.0.0.0/8", "A"}},
       {{addr("10.0.0.1"), "A"}, {addr("11.0.0.1"), "C"}, {addr("fd00::1"), "C"}}},
      {"host bits in the range are ignored",
       {{"10.1.2.3/16", "B"}},
       {{addr("10.1.99.1"), "B"}, {addr("10.2.0.0"), ""}}},
      {"mapped destinations find the IPv4 routes",
       {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}},
       {{mapped("10.1.2.3"), "B"}, {mapped("10.2.0.1"), "A"}, {mapped("11.0.0.1"), ""}}},
      {"a mapped IPv6 range is its IPv4 range",
       {{"::ffff:10.1.0.0/112", "M"}},
       {{addr("10.1.7.7"), "M"}, {mapped("10.1.7.7"), "M"}, {addr("10.2.7.7"), ""}}},
      {"an IPv6 range covering the mapped prefix catches IPv4",
       {{"::ffff:0:0/96", "M"}, {"::/64", "Z"}},
       {{addr("1.2.3.4"), "M"},
        {addr("::1"), "Z"},
        {addr("::1:0:0:1"), "Z"},
        {addr("fd00::1"), ""}}},
      {"full-length routes",
       {{"192.168.1.1/32", "H"}, {"2001:db8::1/128", "I"}, {"2001:db8::/32", "J"}},
       {{addr("192.168.1.1"), "H"},
        {addr("192.168.1.2"), ""},
        {addr("2001:db8::1"), "I"},
        {addr("2001:db8::2"), "J"},
        {addr("2001:db9::1"), ""}}},
      {"odd lengths split inside a byte",
       {{"10.128.0.0/9", "U"}, {"10.0.0.0/9", "L"}, {"fd00:8000::/17", "V"}},
       {{addr("10.200.0.1"), "U"},
        {addr("10.127.255.255"), "L"},
        {addr("fd00:8000::1"), "V"},
        {addr("fd00:7fff::1"), ""}}},
      {"other lengths match nothing",
       {{"::/0", "C"}, {"0.0.0.0/0", "D"}},
       {{{1, 2, 3}, ""}, {{1, 2, 3, 4, 5}, ""}, {std::vector<std::uint8_t>(17, 0), ""}}},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags every failure below with the case name, because one loop runs all the
    // cases.
    SCOPED_TRACE(c.name);
    Router router;
    // ASSERT ends the case if a route is refused, since its lookups would then prove nothing.
    for (const auto& r : c.routes)
      ASSERT_TRUE(router.AddRoute(cidr(r.cidr), r.peer).has_value());
    for (const auto& q : c.queries) {
      // The ternary has type int, so the first byte prints as a number, and -1 marks an empty
      // destination.
      EXPECT_EQ(peerFor(router, q.destination), q.wantPeer)
          << "destination of " << q.destination.size() << " bytes, first "
          << (q.destination.empty() ? -1 : q.destination[0]);
    }
  }
}

TEST(Router, FoundEntryNamesItsRange) {
  Router router;
  ASSERT_TRUE(router.AddRoute(cidr("10.1.2.3/16"), "B").has_value());
  auto found = router.FindRoute(addr("10.1.200.4"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(**found, (types::RouteEntry{cidr("10.1.0.0/16"), "B", 0}));
}

TEST(Router, Errors) {
  Router router;
  ASSERT_TRUE(router.AddRoute(cidr("10.0.0.0/8"), "A").has_value());

  // An empty peer ID is refused, and the lookup after it shows that the refused route was not
  // stored.
  auto empty = router.AddRoute(cidr("11.0.0.0/8"), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "peer ID cannot be empty");
  EXPECT_EQ(peerFor(router, addr("11.0.0.1")), "");

  struct Case {
    std::vector<std::uint8_t> destination;
    std::string want;
  };
  // An empty destination gets its own message instead of the no-route one. A mapped destination is
  // named in its IPv4 form. A destination of no valid length is shown as "?" followed by its bytes
  // in hex, so 10,0,0,1,0 reads ?0a00000100.
  const Case cases[] = {
      {{}, "destination IP cannot be nil"},
      {addr("11.0.0.1"), "no route found for 11.0.0.1"},
      {mapped("11.0.0.1"), "no route found for 11.0.0.1"},
      {addr("2001:db8::1"), "no route found for 2001:db8::1"},
      {{10, 0, 0, 1, 0}, "no route found for ?0a00000100"},
  };
  for (const auto& c : cases) {
    auto found = router.FindRoute(c.destination);
    ASSERT_FALSE(found.has_value()) << c.want;
    EXPECT_EQ(found.error().message(), c.want);
  }

  auto missing = router.RemoveRoute(cidr("10.0.0.0/9"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "route not found: 10.0.0.0/9");
}

TEST(Router, ClearRoutesEmptiesUntilRoutesAreAddedAgain) {
  Router router;
  ASSERT_TRUE(router.AddRoute(cidr("::/0"), "C").has_value());
  ASSERT_TRUE(router.AddRoute(cidr("10.0.0.0/8"), "A").has_value());
  auto held = router.FindRoute(addr("10.0.0.1"));
  ASSERT_TRUE(held.has_value());

  // Clearing must drop both families: the IPv4 route, and the ::/0 route that would otherwise
  // catch fd00::1.
  router.ClearRoutes();
  EXPECT_EQ(peerFor(router, addr("10.0.0.1")), "");
  EXPECT_EQ(peerFor(router, addr("fd00::1")), "");
  EXPECT_TRUE(router.ListRoutes().empty());
  // An entry handed out before stays valid.
  EXPECT_EQ((*held)->peerId, "A");

  router.ClearRoutes();  // clearing an empty table is harmless
  ASSERT_TRUE(router.AddRoute(cidr("10.0.0.0/8"), "B").has_value());
  EXPECT_EQ(peerFor(router, addr("10.0.0.1")), "B");
}

TEST(Router, ListRoutesShortestFirstThenIpv4ThenAddress) {
  Router router;
  for (const Route& r : std::vector<Route>{{"fd00::/8", "E"},
                                           {"10.1.0.0/16", "B"},
                                           {"10.0.0.0/8", "A"},
                                           {"9.0.0.0/8", "F"},
                                           {"::/0", "C"},
                                           {"0.0.0.0/0", "D"},
                                           {"10.0.0.0/8", "G"}}) {
    ASSERT_TRUE(router.AddRoute(cidr(r.cidr), r.peer).has_value());
  }
  std::vector<std::string> got;
  for (const auto& e : router.ListRoutes()) {
    EXPECT_EQ(e.metric, 0);
    got.push_back(e.cidr.String() + "=" + e.peerId);
  }
  const std::vector<std::string> want = {"0.0.0.0/0=D",  "::/0=C",     "9.0.0.0/8=F",
                                         "10.0.0.0/8=G", "fd00::/8=E", "10.1.0.0/16=B"};
  EXPECT_EQ(got, want);
}

TEST(Router, RemoveRouteUncoversShorterRanges) {
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::string remove;
    std::vector<Query> queries;
    std::size_t wantLeft;
  };
  const Case cases[] = {
      {"inner range",
       {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}},
       "10.1.0.0/16",
       {{addr("10.1.2.3"), "A"}},
       1},
      {"outer range keeps the inner one",
       {{"10.0.0.0/8", "A"}, {"10.1.0.0/16", "B"}},
       "10.0.0.0/8",
       {{addr("10.1.2.3"), "B"}, {addr("10.2.0.1"), ""}},
       1},
      {"the root's range",
       {{"::/0", "C"}, {"10.0.0.0/8", "A"}},
       "::/0",
       {{addr("10.0.0.1"), "A"}, {addr("11.0.0.1"), ""}, {addr("fd00::1"), ""}},
       1},
      {"a sibling survives pruning",
       {{"10.0.0.0/9", "L"}, {"10.128.0.0/9", "U"}},
       "10.128.0.0/9",
       {{addr("10.0.0.1"), "L"}, {addr("10.200.0.1"), ""}},
       1},
      {"the last route", {{"2001:db8::/32", "J"}}, "2001:db8::/32", {{addr("2001:db8::1"), ""}}, 0},
      {"the mapped form removes the IPv4 route",
       {{"10.1.0.0/16", "B"}},
       "::ffff:10.1.0.0/112",
       {{addr("10.1.0.1"), ""}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Router router;
    for (const auto& r : c.routes)
      ASSERT_TRUE(router.AddRoute(cidr(r.cidr), r.peer).has_value());
    ASSERT_TRUE(router.RemoveRoute(cidr(c.remove)).has_value());
    for (const auto& q : c.queries)
      EXPECT_EQ(peerFor(router, q.destination), q.wantPeer);
    // wantLeft counts ListRoutes after the removal, which catches a removal that also dropped a
    // neighbouring route.
    EXPECT_EQ(router.ListRoutes().size(), c.wantLeft);
    // Gone means gone: a second removal fails.
    EXPECT_FALSE(router.RemoveRoute(cidr(c.remove)).has_value());
  }
}

TEST(Router, RemoveRouteOnlyTouchesExactRanges) {
  Router router;
  ASSERT_TRUE(router.AddRoute(cidr("10.1.0.0/16"), "B").has_value());
  // A node on the path without an entry, a range deeper than any node and
  // the same bits in the other family are not routes.
  for (const char* absent : {"10.0.0.0/8", "10.1.0.0/24", "::/16", "::/0"}) {
    auto removed = router.RemoveRoute(cidr(absent));
    ASSERT_FALSE(removed.has_value()) << absent;
    EXPECT_EQ(removed.error().message(), std::string("route not found: ") + absent);
  }
  // The failed removals must leave the real route intact.
  EXPECT_EQ(peerFor(router, addr("10.1.0.1")), "B");
}

TEST(Router, ReplacedNodesAreReclaimed) {
  // Entries live only in trie nodes (and in the callers' hands), so an entry
  // that expires shows that every node holding it was destroyed.
  Router router;
  ASSERT_TRUE(router.AddRoute(cidr("10.0.0.0/8"), "A").has_value());
  ASSERT_TRUE(router.AddRoute(cidr("fd00::/64"), "E").has_value());
  // The strong pointer from FindRoute is a temporary destroyed at the end of the statement. After
  // that only the router keeps the entry alive, so its expiry shows when the router let go.
  std::weak_ptr<const types::RouteEntry> first = router.FindRoute(addr("10.0.0.1")).value();
  std::weak_ptr<const types::RouteEntry> other = router.FindRoute(addr("fd00::1")).value();

  ASSERT_TRUE(router.AddRoute(cidr("10.0.0.0/8"), "B").has_value());
  ReclaimRetired();
  EXPECT_TRUE(first.expired());
  EXPECT_FALSE(other.expired()) << "a shared node was freed with the old tree";
  EXPECT_EQ(peerFor(router, addr("fd00::1")), "E");

  std::weak_ptr<const types::RouteEntry> second = router.FindRoute(addr("10.0.0.1")).value();
  ASSERT_TRUE(router.RemoveRoute(cidr("10.0.0.0/8")).has_value());
  ReclaimRetired();
  EXPECT_TRUE(second.expired());
  EXPECT_FALSE(other.expired());

  // ClearRoutes followed by reclaiming must free the last entry and leave nothing pending.
  router.ClearRoutes();
  ReclaimRetired();
  EXPECT_TRUE(other.expired());
  EXPECT_EQ(RetiredPendingCount(), 0u);
}

}  // namespace
}  // namespace ostrel::routing
