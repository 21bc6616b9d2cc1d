// Lookups of promoted keys are the per-packet cost of every registry; they are
// compared here with a hash map behind a reader-writer lock, the obvious
// alternative, with readers on several threads.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "xmap/map.h"

namespace {

// Compares per-key lookups in an ostrel xmap Map, filled and then walked once with Range, against
// an unordered_map behind a shared_mutex, on one to four threads, and also times stores and full
// walks. Both maps are function-local statics filled once with the same 64 keys, so every
// benchmark and thread works on the same two tables.
constexpr int kKeys = 64;

// Each call builds a fresh vector, so the benchmarks copy it once before their loops rather than
// rebuilding keys per lookup.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i)
    keys.push_back("12D3KooWPeerNodeIdentifier" + std::to_string(i));
  return keys;
}

using Value = std::shared_ptr<int>;

ostrel::xmap::Map<std::string, Value>& PromotedMap() {
  static ostrel::xmap::Map<std::string, Value> map;
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (const auto& k : Keys())
      map.Store(k, std::make_shared<int>(1));
    map.Range([](const std::string&, const Value&) { return true; });  // promotes
  });
  return map;
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, Value> m;
};

LockedMap& Locked() {
  static LockedMap locked;
  static std::once_flag filled;
  std::call_once(filled, [] {
    for (const auto& k : Keys())
      locked.m.emplace(k, std::make_shared<int>(1));
  });
  return locked;
}

void BM_MapLoadPromoted(benchmark::State& state) {
  auto& m = PromotedMap();
  const auto keys = Keys();
  // Starting at the thread index puts concurrent threads on different keys; i++ % 64 then cycles
  // through all of them.
  std::size_t i = state.thread_index();
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.Load(keys[i++ % kKeys]));
  }
}
BENCHMARK(BM_MapLoadPromoted)->ThreadRange(1, 4)->UseRealTime();

void BM_SharedMutexMapLoad(benchmark::State& state) {
  auto& l = Locked();
  const auto keys = Keys();
  std::size_t i = state.thread_index();
  for (auto _ : state) {
    std::shared_lock lock(l.mu);
    auto it = l.m.find(keys[i++ % kKeys]);
    // The value is copied while the shared lock is still held, so its reference-count update falls
    // inside the locked span.
    Value v = it == l.m.end() ? nullptr : it->second;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SharedMutexMapLoad)->ThreadRange(1, 4)->UseRealTime();

void BM_MapStorePromoted(benchmark::State& state) {
  auto& m = PromotedMap();
  const auto keys = Keys();
  auto v = std::make_shared<int>(2);
  std::size_t i = state.thread_index();
  // Stores replace values in the shared map that the load benchmarks read; every thread writes the
  // same pointer v.
  for (auto _ : state)
    m.Store(keys[i++ % kKeys], v);
}
BENCHMARK(BM_MapStorePromoted)->ThreadRange(1, 2)->UseRealTime();

void BM_MapRange(benchmark::State& state) {
  auto& m = PromotedMap();
  for (auto _ : state) {
    int n = 0;
    // The callback returns true for every entry, and n ends equal to the number of entries
    // visited.
    m.Range([&](const std::string&, const Value&) { return ++n > 0; });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_MapRange);

}  // namespace
