// Randomized multi-threaded runs of Map against references.
//
// Each thread owns a set of keys that only it writes, and mirrors them in its
// own std::map: every result on those keys must match the reference exactly
// (same shared_ptr), and a Range run by the owner must visit each of its live
// keys exactly once with the current value. Keys shared by all threads cannot
// be predicted, so every value read from them must be one that some thread
// really wrote to that key (checked against a log under a mutex). Values count
// their instances, so leaks and double frees show once the map is gone.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "xmap/map.h"

namespace ostrel::xmap {
namespace {

struct Value {
  Value(std::string k, int w, std::uint64_t s) : key(std::move(k)), writer(w), seq(s) {
    live.fetch_add(1);
  }
  ~Value() { live.fetch_sub(1); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  const std::string key;
  const int writer;
  const std::uint64_t seq;
  static inline std::atomic<long> live{0};
};
using Ptr = std::shared_ptr<const Value>;
using TestMap = Map<std::string, Ptr>;

enum Op { kLoad, kStore, kLoadOrStore, kLoadAndDelete, kDelete, kSwap, kCompareAndDelete, kRange };
constexpr int kOps = 8;

struct Mix {
  const char* name;
  std::array<int, kOps> weights;  // in Op order
  friend void PrintTo(const Mix& mix, std::ostream* os) { *os << mix.name; }
};

constexpr int kThreads = 4;
constexpr int kOwnKeys = 12;
constexpr int kSharedKeys = 6;

std::string OwnKey(int thread, int i) {
  return fmt::format("t{}/{}", thread, i);
}
std::string SharedKey(int i) {
  return fmt::format("shared/{}", i);
}

// Collects the first few failures from any thread.
class Failures {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    ++count_;
    if (messages_.size() < 8) messages_.push_back(std::move(what));
  }
  void Report() {
    std::lock_guard lock(mu_);
    EXPECT_EQ(count_, 0);
    for (const auto& m : messages_)
      ADD_FAILURE() << m;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::string> messages_;
};

// Which (writer, seq) pairs were ever written to each shared key.
class WriteLog {
 public:
  void Record(const Ptr& v) {
    std::lock_guard lock(mu_);
    written_[v->key].emplace(v->writer, v->seq);
  }
  bool WasWritten(const std::string& key, const Value& v) {
    std::lock_guard lock(mu_);
    auto it = written_.find(key);
    return v.key == key && it != written_.end() && it->second.contains({v.writer, v.seq});
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::set<std::pair<int, std::uint64_t>>> written_;
};

class Worker {
 public:
  Worker(TestMap& m, WriteLog& log, Failures& failures, int id, std::uint32_t seed)
      : m_(m), log_(log), failures_(failures), id_(id), rng_(seed) {}

  void Run(const Mix& mix, int iterations) {
    std::discrete_distribution<int> pickOp(mix.weights.begin(), mix.weights.end());
    std::uniform_int_distribution<int> pickKey(0, kOwnKeys + kSharedKeys - 1);
    for (int i = 0; i < iterations; ++i) {
      int k = pickKey(rng_);
      Op op = static_cast<Op>(pickOp(rng_));
      if (op == kRange) {
        CheckRange();
      } else if (k < kOwnKeys) {
        OwnOp(op, OwnKey(id_, k));
      } else {
        SharedOp(op, SharedKey(k - kOwnKeys));
      }
    }
  }

  const std::map<std::string, Ptr>& reference() const { return ref_; }
  void ClearReference() { ref_.clear(); }

 private:
  Ptr Fresh(const std::string& key) {
    auto v = std::make_shared<const Value>(key, id_, ++seq_);
    if (!key.starts_with("t")) log_.Record(v);
    return v;
  }

  Ptr Ref(const std::string& key) const {
    auto it = ref_.find(key);
    return it == ref_.end() ? nullptr : it->second;
  }

  void Expect(bool ok, const std::string& what) {
    if (!ok) failures_.Add(fmt::format("thread {}: {}", id_, what));
  }
  void ExpectSame(const std::optional<Ptr>& got, const Ptr& want, const char* op,
                  const std::string& key) {
    Ptr g = got.value_or(nullptr);
    Expect(g == want, fmt::format("{} {}: got seq {}, want seq {}", op, key, g ? g->seq : 0,
                                  want ? want->seq : 0));
  }

  void OwnOp(Op op, const std::string& key) {
    Ptr cur = Ref(key);
    switch (op) {
      case kLoad: ExpectSame(m_.Load(key), cur, "Load", key); break;
      case kStore: {
        Ptr v = Fresh(key);
        m_.Store(key, v);
        ref_[key] = v;
        break;
      }
      case kLoadOrStore: {
        Ptr v = Fresh(key);
        auto [got, loaded] = m_.LoadOrStore(key, v);
        Expect(loaded == (cur != nullptr), "LoadOrStore loaded flag " + key);
        ExpectSame(got, cur ? cur : v, "LoadOrStore", key);
        if (!cur) ref_[key] = v;
        break;
      }
      case kLoadAndDelete:
        ExpectSame(m_.LoadAndDelete(key), cur, "LoadAndDelete", key);
        ref_.erase(key);
        break;
      case kDelete:
        m_.Delete(key);
        ref_.erase(key);
        break;
      case kSwap: {
        Ptr v = Fresh(key);
        ExpectSame(m_.Swap(key, v), cur, "Swap", key);
        ref_[key] = v;
        break;
      }
      case kCompareAndDelete: {
        // Half the time the right value, half a lookalike that must not match.
        bool matching = cur && (seq_ % 2 == 0);
        Ptr expected = matching ? cur : Fresh(key);
        Expect(m_.CompareAndDelete(key, expected) == matching, "CompareAndDelete " + key);
        if (matching) ref_.erase(key);
        break;
      }
      case kRange: break;
    }
  }

  void ExpectWritten(const std::optional<Ptr>& got, const char* op, const std::string& key) {
    if (got && *got) {
      Expect(log_.WasWritten(key, **got), fmt::format("{} {}: value never written", op, key));
    } else if (got) {
      Expect(false, fmt::format("{} {}: null value", op, key));
    }
  }

  void SharedOp(Op op, const std::string& key) {
    switch (op) {
      case kLoad: ExpectWritten(m_.Load(key), "Load", key); break;
      case kStore: m_.Store(key, Fresh(key)); break;
      case kLoadOrStore: {
        Ptr v = Fresh(key);
        auto [got, loaded] = m_.LoadOrStore(key, v);
        if (!loaded) Expect(got == v, "LoadOrStore stored another value " + key);
        ExpectWritten(got, "LoadOrStore", key);
        break;
      }
      case kLoadAndDelete: ExpectWritten(m_.LoadAndDelete(key), "LoadAndDelete", key); break;
      case kDelete: m_.Delete(key); break;
      case kSwap: ExpectWritten(m_.Swap(key, Fresh(key)), "Swap", key); break;
      case kCompareAndDelete:
        if (auto cur = m_.Load(key)) m_.CompareAndDelete(key, *cur);
        break;
      case kRange: break;
    }
  }

  void CheckRange() {
    std::map<std::string, int> visits;
    m_.Range([&](const std::string& key, const Ptr& v) {
      ++visits[key];
      if (key.starts_with("shared/")) {
        Expect(log_.WasWritten(key, *v), "Range: value never written to " + key);
      } else if (key.starts_with(fmt::format("t{}/", id_))) {
        ExpectSame(v, Ref(key), "Range", key);
      } else {
        Expect(v->key == key, "Range: value of another key under " + key);
      }
      return true;
    });
    for (const auto& [key, n] : visits)
      Expect(n == 1, "Range visited twice: " + key);
    for (const auto& [key, v] : ref_)
      Expect(visits.contains(key), "Range missed " + key);
  }

  TestMap& m_;
  WriteLog& log_;
  Failures& failures_;
  const int id_;
  std::mt19937 rng_;
  std::uint64_t seq_ = 0;
  std::map<std::string, Ptr> ref_;
};

// Bounded so that the whole binary stays well within its budget under
// ThreadSanitizer.
constexpr int kIterations = 8000;

class MapStressTest : public testing::TestWithParam<Mix> {};

TEST_P(MapStressTest, AgreesWithReferences) {
  const Mix& mix = GetParam();
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  ReclaimRetired();
  const long liveBefore = Value::live.load();
  WriteLog log;
  Failures failures;
  std::vector<std::unique_ptr<Worker>> workers;
  {
    TestMap m;
    for (int t = 0; t < kThreads; ++t) {
      workers.push_back(std::make_unique<Worker>(m, log, failures, t, seed + t));
    }
    std::vector<std::thread> threads;
    for (auto& w : workers)
      threads.emplace_back([&w, &mix] { w->Run(mix, kIterations); });
    for (auto& t : threads)
      t.join();
    failures.Report();

    // Quiescent now: the map holds exactly the own keys of the references.
    std::map<std::string, Ptr> expected;
    for (auto& w : workers)
      expected.insert(w->reference().begin(), w->reference().end());
    std::map<std::string, Ptr> actual;
    m.Range([&](const std::string& k, const Ptr& v) {
      if (!k.starts_with("shared/")) actual[k] = v;
      return true;
    });
    EXPECT_EQ(actual, expected);
    for (const auto& [k, v] : expected)
      EXPECT_EQ(m.Load(k).value_or(nullptr), v) << k;
    for (int i = 0; i < kSharedKeys; ++i) {
      if (auto v = m.Load(SharedKey(i))) {
        EXPECT_TRUE(log.WasWritten(SharedKey(i), **v));
      }
    }
  }
  for (auto& w : workers)
    w->ClearReference();
  ReclaimRetired();
  EXPECT_EQ(Value::live.load(), liveBefore) << "values leaked or freed twice";
}

INSTANTIATE_TEST_SUITE_P(
    Mixes, MapStressTest,
    testing::Values(
        // Load, Store, LoadOrStore, LoadAndDelete, Delete, Swap, CompareAndDelete, Range
        Mix{"WriteHeavy", {20, 15, 15, 10, 10, 15, 10, 5}},
        Mix{"ReadMostly", {85, 3, 3, 2, 2, 2, 1, 2}},
        Mix{"ChurnWithRanges", {30, 5, 10, 20, 15, 5, 5, 10}}),
    [](const testing::TestParamInfo<Mix>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::xmap
