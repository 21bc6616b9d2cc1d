#include "buffer/wait_pool.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::buffer {
namespace {

using namespace std::chrono_literals;

// Makes buffers of the given capacities in turn (the last one repeats), and
// counts how many it made.
struct Maker {
  std::vector<std::size_t> sizes;
  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0);
  WaitPool::Constructor constructor() const {
    return [sizes = sizes, made = made] {
      std::size_t i = std::min<std::size_t>(made->fetch_add(1), sizes.size() - 1);
      return Storage::Allocate(sizes[i]);
    };
  }
};

// Waits a short while and reports whether the future is ready by then. Used to
// show a Get is still blocked: a wrongly unblocked Get returns at once.
template <typename T>
bool ReadyWithin(std::future<T>& f, std::chrono::milliseconds d) {
  return f.wait_for(d) == std::future_status::ready;
}

TEST(WaitPoolTest, ThirdGetWaitsForAReturnThatCounts) {
  Maker maker{{kPacketBufferSize, 1500}};
  auto pool = NewWaitPool(2, maker.constructor());
  Buffer big = pool->Get();
  Buffer small = pool->Get();
  ASSERT_EQ(small.capacity(), 1500u);
  EXPECT_EQ(pool->outstanding(), 2);

  std::future<Buffer> third = std::async(std::launch::async, [&] { return pool->Get(); });
  EXPECT_FALSE(ReadyWithin(third, 50ms));

  small.Release();  // too small to keep: neither kept nor counted
  EXPECT_EQ(pool->outstanding(), 2);
  EXPECT_EQ(pool->idle(), 0u);
  EXPECT_FALSE(ReadyWithin(third, 50ms));

  std::uint8_t* bigData = big.data();
  pool->Put(std::move(big));
  ASSERT_TRUE(ReadyWithin(third, 10s));
  Buffer got = third.get();
  EXPECT_EQ(got.data(), bigData) << "the returned buffer is reused";
  EXPECT_EQ(maker.made->load(), 2);
  EXPECT_EQ(pool->outstanding(), 2) << "the small buffer's slot is never given back";
}

TEST(WaitPoolTest, ReturnedBufferComesBackAtFullCapacity) {
  auto pool = NewPacketPool();
  Buffer b = pool->Get();
  EXPECT_EQ(b.capacity(), kPacketBufferSize);
  EXPECT_EQ(b.length(), kPacketBufferSize);
  EXPECT_EQ(b.offset(), 0u);
  std::uint8_t* data = b.data();
  ASSERT_TRUE(b.SetWindow(17, 1400));
  b.Release();
  EXPECT_EQ(pool->idle(), 1u);
  Buffer again = pool->Get();
  EXPECT_EQ(again.data(), data);
  EXPECT_EQ(again.offset(), 0u);
  EXPECT_EQ(again.length(), kPacketBufferSize);
  EXPECT_EQ(pool->idle(), 0u);
}

TEST(WaitPoolTest, NoLimitWhenMaxIsNotPositive) {
  for (std::int64_t max : {0, -1}) {
    SCOPED_TRACE(max);
    auto pool = NewWaitPool(max, Maker{{kPacketBufferSize}}.constructor());
    auto taken = std::async(std::launch::async, [&] {
      std::vector<Buffer> out;
      for (int i = 0; i < 8; ++i)
        out.push_back(pool->Get());
      return out.size();
    });
    ASSERT_TRUE(ReadyWithin(taken, 10s));
    EXPECT_EQ(taken.get(), 8u);
  }
}

TEST(WaitPoolTest, BuffersKeepTheirPoolAlive) {
  Buffer b;
  std::weak_ptr<WaitPool> watch;
  {
    auto pool = NewWaitPool(1, Maker{{kPacketBufferSize}}.constructor());
    watch = pool;
    b = pool->Get();
  }
  EXPECT_FALSE(watch.expired());
  b.Release();
  EXPECT_TRUE(watch.expired());
}

// Many threads take and return buffers through a pool of three. No more than
// three may ever be out, and no buffer may have two owners at once (each
// owner stamps the bytes and checks the stamp before giving them back).
TEST(WaitPoolTest, ConcurrentTakersStayWithinLimit) {
  constexpr int kMax = 3;
  Maker maker{{kPacketBufferSize}};
  auto pool = NewWaitPool(kMax, maker.constructor());
  std::atomic<int> out{0};
  std::atomic<int> peak{0};
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        Buffer b = pool->Get();
        int now = out.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::uint8_t stamp = static_cast<std::uint8_t>(t * 31 + i);
        std::memset(b.data() + 16, stamp, 64);
        std::this_thread::yield();
        for (int j = 16; j < 80; ++j) {
          if (b.data()[j] != stamp) corrupted.fetch_add(1);
        }
        out.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_LE(peak.load(), kMax);
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(pool->outstanding(), 0);
  EXPECT_LE(maker.made->load(), kMax);
}

}  // namespace
}  // namespace ostrel::buffer
