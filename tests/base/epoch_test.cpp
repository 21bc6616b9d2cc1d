#include "base/epoch.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Counts its destructions; an optional follower is retired from the
// destructor, as a record that drops the last reference to an entry does.
struct Tracked : Retirable {
  explicit Tracked(std::atomic<int>* destroyed, std::unique_ptr<Tracked> follower = nullptr)
      : destroyed_(destroyed), follower_(std::move(follower)) {}
  ~Tracked() override {
    destroyed_->fetch_add(1);
    if (follower_) Retire(std::move(follower_));
  }
  std::atomic<int>* destroyed_;
  std::unique_ptr<Tracked> follower_;
};

// A second thread that holds guards on command, for tests that need a reader
// parked inside the critical section.
class ParkedReader {
 public:
  explicit ParkedReader(int depth) {
    thread_ = std::thread([this, depth] {
      {
        EpochGuard outer;
        for (int i = 1; i < depth; ++i)
          EpochGuard inner;  // nested guards that close again
        pinned_.count_down();
        release_.wait();
      }
      unpinned_.count_down();
    });
    pinned_.wait();
  }
  ~ParkedReader() {
    if (thread_.joinable()) Leave();
  }
  void Leave() {
    release_.count_down();
    unpinned_.wait();
    thread_.join();
  }

 private:
  std::latch pinned_{1};
  std::latch release_{1};
  std::latch unpinned_{1};
  std::thread thread_;
};

TEST(EpochTest, RetireWithoutReadersDestroysAtOnce) {
  ReclaimRetired();
  std::atomic<int> destroyed{0};
  Retire(std::make_unique<Tracked>(&destroyed));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(RetiredPendingCount(), 0u);
}

// A reader inside a guard keeps what it may have seen alive until it leaves,
// whether its outermost guard is the only one or has had nested ones closed.
TEST(EpochTest, ParkedReaderDelaysDestructionUntilItLeaves) {
  for (int depth : {1, 3}) {
    SCOPED_TRACE(depth);
    ReclaimRetired();
    std::atomic<int> destroyed{0};
    ParkedReader reader(depth);
    Retire(std::make_unique<Tracked>(&destroyed));
    Retire(std::make_unique<Tracked>(&destroyed));
    // Give the background reclaimer a chance to (wrongly) free them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(RetiredPendingCount(), 2u);
    reader.Leave();
    ReclaimRetired();
    EXPECT_EQ(destroyed.load(), 2);
    EXPECT_EQ(RetiredPendingCount(), 0u);
  }
}

// Without help from anyone, the background reclaimer frees what waited on a
// reader once it has left.
TEST(EpochTest, BackgroundReclaimerFreesAfterReaderLeaves) {
  ReclaimRetired();
  std::atomic<int> destroyed{0};
  {
    ParkedReader reader(1);
    Retire(std::make_unique<Tracked>(&destroyed));
  }
  for (int i = 0; i < 5000 && destroyed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(EpochTest, RetireInsideOwnGuardWaitsForTheGuard) {
  ReclaimRetired();
  std::atomic<int> destroyed{0};
  {
    EpochGuard guard;
    {
      EpochGuard nested;
      Retire(std::make_unique<Tracked>(&destroyed));
    }
    EXPECT_TRUE(InsideEpochGuard());
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_FALSE(InsideEpochGuard());
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(EpochTest, DestructorsMayRetireMore) {
  ReclaimRetired();
  std::atomic<int> destroyed{0};
  auto chain = std::make_unique<Tracked>(&destroyed);
  for (int i = 0; i < 4; ++i)
    chain = std::make_unique<Tracked>(&destroyed, std::move(chain));
  Retire(std::move(chain));
  ReclaimRetired();
  EXPECT_EQ(destroyed.load(), 5);
  EXPECT_EQ(RetiredPendingCount(), 0u);
}

TEST(EpochTest, ExitedThreadsGiveTheirSlotsBack) {
  {
    std::thread warm([] { EpochGuard guard; });
    warm.join();
  }
  const std::size_t before = EpochThreadSlotCount();
  for (int i = 0; i < 8; ++i) {
    std::thread t([] { EpochGuard guard; });
    t.join();
  }
  EXPECT_EQ(EpochThreadSlotCount(), before);
}

// Readers follow a shared pointer and check the object's contents while
// writers replace and retire it. A premature free shows as a wrong stamp (the
// destructor scrubs it) or as a sanitizer report.
TEST(EpochTest, ConcurrentReplaceAndReadNeverSeesFreedObject) {
  constexpr std::uint64_t kAlive = 0x5a5a5a5a5a5a5a5aULL;
  struct Node : Retirable {
    explicit Node(std::uint64_t v) : value(v), check(v ^ kAlive) {}
    ~Node() override {
      value = 0;
      check = 0;
    }
    std::uint64_t value;
    std::uint64_t check;
  };
  std::atomic<Node*> shared{std::make_unique<Node>(1).release()};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bad{0};
  std::atomic<std::uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EpochGuard guard;
        const Node* n = shared.load();
        for (int spin = 0; spin < 8; ++spin) {
          if (n->value == 0 || (n->value ^ kAlive) != n->check) bad.fetch_add(1);
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937_64 rng(w);
      for (int i = 0; i < 20000; ++i) {
        auto next = std::make_unique<Node>(rng() | 1);
        Node* old = shared.exchange(next.release());
        Retire(std::unique_ptr<Retirable>(old));
      }
    });
  }
  for (auto& w : writers)
    w.join();
  stop.store(true);
  for (auto& r : readers)
    r.join();
  Retire(std::unique_ptr<Retirable>(shared.exchange(nullptr)));
  ReclaimRetired();

  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(RetiredPendingCount(), 0u);
}

}  // namespace
}  // namespace ostrel
