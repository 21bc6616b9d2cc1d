// The trie against a linear scan under random tables, lookups and removals.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/net/endpoint.h"
#include "base/net/prefix.h"
#include "reference_router.h"
#include "routing/router.h"

namespace ostrel::routing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// All randomness for a seed comes from one mt19937, so a seed replays the same tables,
// destinations and removals as long as the calls come in the same order.
class RandomTables {
 public:
  explicit RandomTables(std::uint32_t seed) : rng_(seed) {}

  // Both ends are inclusive.
  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Ranges crowd a few areas so that they nest and share paths: IPv4 below
  // a handful of first bytes, IPv6 below a handful of first groups, some
  // IPv6 ranges over mapped addresses, and now and then a length of 0.
  net::IpNet Range() {
    // Out of ten draws: one is a zero-length range of either family, one an IPv6 range over mapped
    // addresses, four are IPv4 ranges and four are IPv6.
    switch (Uniform(0, 9)) {
      case 0: return prefix(Uniform(0, 1) == 0 ? v4() : v6(), 0);
      case 1:
        return net::IpNet(
            net::Prefix::Parse(fmt::format("::ffff:{}/{}", v4().String(), Uniform(80, 128)))
                .value());
      case 2:
      case 3:
      case 4:
      case 5: return prefix(v4(), Uniform(1, 32));
      default: return prefix(v6(), Uniform(1, 128));
    }
  }

  // Random addresses of both families and forms, and addresses inside
  // `covered` with random host bits.
  Bytes Destination(const std::vector<net::IpNet>& covered) {
    // Draws 0-4 land inside a covered range, 5-6 give a 4-byte IPv4, 7 the mapped 16-byte form of
    // one, and 8-9 an IPv6 address. With nothing covered, draws 0-4 fall through to IPv4.
    int pick = Uniform(0, 9);
    if (pick < 5 && !covered.empty()) {
      const auto& range =
          covered[static_cast<std::size_t>(Uniform(0, static_cast<int>(covered.size()) - 1))];
      auto b = randomBytes(16);
      auto base = range.Bytes16();
      // This is the depth in the 128-bit space, counted the way ReferenceRouter counts it: an IPv4
      // /24 fixes 96 + 24 = 120 leading bits.
      int depth = range.Is4() ? 96 + range.bits() : range.bits();
      // The first depth bits come from the range's base and later bits stay random, one bit per
      // step. For i = 9 the mask is 0x80 >> 1 = 0x40, applied to byte 1.
      for (int i = 0; i < depth; ++i) {
        auto mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
        b[static_cast<std::size_t>(i / 8)] =
            static_cast<std::uint8_t>((b[static_cast<std::size_t>(i / 8)] & ~mask) |
                                      (base[static_cast<std::size_t>(i / 8)] & mask));
      }
      // Half the time an IPv4 range's destination is sent in its 4-byte form, so both forms are
      // matched against the same route.
      if (range.Is4() && Uniform(0, 1) == 0) return Bytes(b.begin() + 12, b.end());
      return b;
    }
    if (pick < 7) return v4Bytes();
    if (pick < 8) {
      // Ten zero bytes, then ff ff, then four IPv4 bytes: the mapped form of a random IPv4
      // address.
      Bytes b(10, 0);
      b.push_back(0xff);
      b.push_back(0xff);
      for (auto x : v4Bytes())
        b.push_back(x);
      return b;
    }
    return v6Bytes();
  }

 private:
  static net::IpNet prefix(const net::IpAddress& ip, int bits) {
    return net::IpNet(net::Prefix(ip, bits));
  }

  Bytes randomBytes(int n) {
    Bytes b(static_cast<std::size_t>(n));
    for (auto& x : b)
      x = static_cast<std::uint8_t>(Uniform(0, 255));
    return b;
  }

  Bytes v4Bytes() {
    // Three draws in four take one of these first bytes, and half get a second byte of 0 to 3, so
    // ranges nest and share paths.
    static constexpr std::uint8_t kFirst[] = {10, 172, 192, 0, 255};
    auto b = randomBytes(4);
    if (Uniform(0, 3) != 0) b[0] = kFirst[Uniform(0, 4)];
    if (Uniform(0, 1) == 0) b[1] = static_cast<std::uint8_t>(Uniform(0, 3));
    return b;
  }

  Bytes v6Bytes() {
    static constexpr std::uint8_t kFirst[][2] = {{0xfd, 0x00}, {0x20, 0x01}, {0, 0}, {0xff, 0xff}};
    auto b = randomBytes(16);
    if (Uniform(0, 3) != 0) {
      const auto& f = kFirst[Uniform(0, 3)];
      b[0] = f[0];
      b[1] = f[1];
      // Zeroing bytes 2 to 7 makes sparse addresses close to their group prefix.
      if (Uniform(0, 1) == 0) std::fill(b.begin() + 2, b.begin() + 8, 0);
    }
    return b;
  }

  net::IpAddress v4() {
    auto b = v4Bytes();
    return net::IpAddress::V4({b[0], b[1], b[2], b[3]});
  }

  net::IpAddress v6() {
    std::array<std::uint8_t, 16> a{};
    auto b = v6Bytes();
    std::copy(b.begin(), b.end(), a.begin());
    // A mapped address would come back as IPv4; keep the family IPv6.
    if (a[10] == 0xff && a[11] == 0xff &&
        std::all_of(a.begin(), a.begin() + 10, [](auto x) { return x == 0; })) {
      a[0] = 0xfd;
    }
    return net::IpAddress::V6(a);
  }

  std::mt19937 rng_;
};

// Two hex digits per byte, for failure messages.
std::string describe(const Bytes& b) {
  std::string out;
  for (auto x : b)
    out += fmt::format("{:02x}", x);
  return out;
}

// Existence must match before the entries are compared, since **got is only valid when a route was
// found. ASSERT_EQ ends this check at the first mismatch.
void expectSameAnswers(const Router& router, const testing::ReferenceRouter& ref, RandomTables& gen,
                       const std::vector<net::IpNet>& covered, int queries) {
  for (int q = 0; q < queries; ++q) {
    Bytes dst = gen.Destination(covered);
    auto want = ref.Find(dst);
    auto got = router.FindRoute(dst);
    ASSERT_EQ(got.has_value(), want.has_value()) << describe(dst);
    if (want) {
      EXPECT_EQ(**got, *want) << describe(dst);
    }
  }
}

// The two listings need not share an order, so both are sorted by range text and then peer.
std::vector<types::RouteEntry> sortedByText(std::vector<types::RouteEntry> v) {
  std::ranges::sort(v, {}, [](const auto& e) { return e.cidr.String() + " " + e.peerId; });
  return v;
}

// Each seed runs four rounds on one router and one reference. A round adds 1 to 150 ranges,
// compares 800 lookups, removes a third of that count, compares again and compares the full
// listings; round 2 then clears both. added keeps every range ever added, so later lookups also
// aim at routes now gone.
TEST(RouterRandom, AgreesWithLinearScan) {
  for (std::uint32_t seed : {1u, 2u, 3u, 7u, 42u, 2026u}) {
    SCOPED_TRACE(seed);
    RandomTables gen(seed);
    Router router;
    testing::ReferenceRouter ref;
    std::vector<net::IpNet> added;

    for (int round = 0; round < 4; ++round) {
      int routes = gen.Uniform(1, 150);
      for (int i = 0; i < routes; ++i) {
        auto range = gen.Range();
        std::string peer = fmt::format("peer-{}-{}", round, i);
        // A range drawn twice replaces the earlier peer in both tables.
        ASSERT_TRUE(router.AddRoute(range, peer).has_value());
        ref.Add(range, peer);
        added.push_back(range);
      }
      expectSameAnswers(router, ref, gen, added, 800);

      // Remove some added ranges (some twice, some never added).
      for (int i = 0; i < routes / 3; ++i) {
        // A quarter of the picks are fresh random ranges, which are mostly absent, and picks from
        // added may repeat earlier removals.
        auto range = gen.Uniform(0, 3) == 0 ? gen.Range()
                                            : added[static_cast<std::size_t>(gen.Uniform(
                                                  0, static_cast<int>(added.size()) - 1))];
        // The reference decides whether removal must succeed, so a second removal, or one of a
        // range never added, must fail in the router as well.
        bool removed = ref.Remove(range);
        auto status = router.RemoveRoute(range);
        ASSERT_EQ(status.has_value(), removed) << range.String();
      }
      expectSameAnswers(router, ref, gen, added, 800);
      EXPECT_EQ(sortedByText(router.ListRoutes()), sortedByText(ref.All()));

      if (round == 2) {
        router.ClearRoutes();
        ref.Clear();
        // After the clear, every lookup must miss, even inside ranges added before.
        expectSameAnswers(router, ref, gen, added, 200);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::routing
