// Route lookups are the per-packet cost of the TUN read loop. A table of
// 10,000 IPv4 and 10,000 IPv6 random ranges (fixed seed) is asked for
// destinations inside some range (hits) and outside every range (misses),
// on one thread and on two at once. A miss also formats its error text, so
// misses measure the cost of a packet that has nowhere to go.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/net/endpoint.h"
#include "base/net/prefix.h"
#include "routing/router.h"

namespace {

using ostrel::net::IpAddress;
using ostrel::net::IpNet;
using ostrel::net::Prefix;
using Bytes = std::vector<std::uint8_t>;

constexpr int kRoutesPerFamily = 10'000;
constexpr std::size_t kDestinations = 4096;  // a power of two

struct Table {
  ostrel::routing::Router router;
  std::vector<Bytes> v4Hits, v4Misses, v6Hits, v6Misses;
};

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b)
    x = static_cast<std::uint8_t>(rng());
  return b;
}

IpAddress toAddress(const Bytes& b) {
  if (b.size() == 4) return IpAddress::V4({b[0], b[1], b[2], b[3]});
  std::array<std::uint8_t, 16> a{};
  std::copy(b.begin(), b.end(), a.begin());
  a[0] = 0x20;  // global unicast, never IPv4-mapped
  return IpAddress::V6(a);
}

// An address inside `range`, with random host bits.
Bytes inside(std::mt19937& rng, const IpNet& range) {
  auto ip = range.ip().bytes();
  auto mask = range.mask();
  Bytes b = randomBytes(rng, ip.size());
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>((ip[i] & mask[i]) | (b[i] & ~mask[i]));
  return b;
}

const Table& table() {
  static const std::unique_ptr<Table> t = [] {
    auto t = std::make_unique<Table>();
    std::mt19937 rng(20261216);
    std::vector<IpNet> v4, v6;
    std::uniform_int_distribution<int> len4(12, 32), len6(24, 128);
    for (int i = 0; i < kRoutesPerFamily; ++i) {
      v4.emplace_back(Prefix(toAddress(randomBytes(rng, 4)), len4(rng)));
      v6.emplace_back(Prefix(toAddress(randomBytes(rng, 16)), len6(rng)));
    }
    for (const auto* ranges : {&v4, &v6}) {
      for (std::size_t i = 0; i < ranges->size(); ++i)
        (void)t->router.AddRoute((*ranges)[i], "peer-" + std::to_string(i));
    }
    auto fill = [&](std::vector<Bytes>& hits, std::vector<Bytes>& misses,
                    const std::vector<IpNet>& ranges, std::size_t size) {
      while (hits.size() < kDestinations)
        hits.push_back(inside(rng, ranges[rng() % ranges.size()]));
      while (misses.size() < kDestinations) {
        Bytes b = randomBytes(rng, size);
        if (size == 16) b[0] = 0x20;
        if (!t->router.FindRoute(b)) misses.push_back(std::move(b));
      }
    };
    fill(t->v4Hits, t->v4Misses, v4, 4);
    fill(t->v6Hits, t->v6Misses, v6, 16);
    return t;
  }();
  return *t;
}

enum Kind { kV4Hit, kV4Miss, kV6Hit, kV6Miss };

void BM_FindRoute(benchmark::State& state) {
  const Table& t = table();
  const std::vector<Bytes>* lists[] = {&t.v4Hits, &t.v4Misses, &t.v6Hits, &t.v6Misses};
  const auto& dsts = *lists[state.range(0)];
  const bool wantHit = state.range(0) == kV4Hit || state.range(0) == kV6Hit;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997;
  std::int64_t wrong = 0;
  for (auto _ : state) {
    auto found = t.router.FindRoute(dsts[i++ & (kDestinations - 1)]);
    wrong += found.has_value() != wantHit;
    benchmark::DoNotOptimize(found);
  }
  if (wrong != 0) state.SkipWithError("lookup gave the wrong kind of answer");
  state.SetItemsProcessed(state.iterations());
}

void lookupArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("kind");  // 0 IPv4 hit, 1 IPv4 miss, 2 IPv6 hit, 3 IPv6 miss
  for (int kind : {kV4Hit, kV4Miss, kV6Hit, kV6Miss})
    b->Arg(kind);
}

BENCHMARK(BM_FindRoute)->Apply(lookupArgs)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
