/*
 * Checks a pool of byte buffers that rounds each request up to a power-of-two capacity, files
 * returned storage by a size class worked out from that capacity, and hands it out again only to
 * requests of the same class. The sizing helpers are checked on their own first. Then Get and Put
 * are checked through a fresh pool, along with the per-class cap on idle buffers, the process-wide
 * pool, and four threads sharing one pool.
 */
#include "buffer/byte_pool.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::buffer {
namespace {

// 2^31 bytes is the edge: at and above it capacities stop rounding and size classes stop existing.
constexpr std::size_t kTwo31 = std::size_t{1} << 31;

TEST(BytePoolTest, SizingRules) {
  struct Case {
    std::size_t n;
    std::size_t capacity;
  };
  // Capacity is the next power of two at or above n, so 1000 becomes 1024 and 65552 becomes
  // 131072. Zero stays zero, and a request above 2^31 is kept as asked, so 2^31+5 stays 2^31+5.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{1000, 1024}, Case{1024, 1024},
                 Case{1025, 2048}, Case{65552, 131072}, Case{(std::size_t{1} << 30) + 1, kTwo31},
                 Case{kTwo31 - 1, kTwo31}, Case{kTwo31, kTwo31}, Case{kTwo31 + 5, kTwo31 + 5}}) {
    EXPECT_EQ(ByteBufferCapacity(c.n), c.capacity) << c.n;
  }
  struct ClassCase {
    std::size_t capacity;
    std::optional<unsigned> cls;
  };
  // A class is the floor of log2 of the capacity, so 1000 falls in class 9 and both 1024 and 1500
  // fall in class 10. Zero and any capacity of 2^31 or more have no class.
  for (ClassCase c : {ClassCase{0, std::nullopt}, ClassCase{1, 0u}, ClassCase{1000, 9u},
                      ClassCase{1024, 10u}, ClassCase{1500, 10u}, ClassCase{kTwo31 - 1, 30u},
                      ClassCase{kTwo31, std::nullopt}, ClassCase{kTwo31 * 2, std::nullopt}}) {
    EXPECT_EQ(ByteBufferClass(c.capacity), c.cls) << c.capacity;
  }
}

TEST(BytePoolTest, GetGivesLengthAndPowerOfTwoCapacity) {
  struct Case {
    std::size_t n, capacity;
  };
  auto pool = NewBytePool();
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{1000, 1024}, Case{1025, 2048}, Case{4096, 4096}}) {
    SCOPED_TRACE(c.n);
    Buffer b = pool->Get(c.n);
    EXPECT_EQ(b.length(), c.n);
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.offset(), 0u);
    // Only a zero-length request comes back without storage.
    EXPECT_EQ(b.data() == nullptr, c.n == 0);
  }
}

TEST(BytePoolTest, ReturnedBufferIsReusedWithinItsClassOnly) {
  auto pool = NewBytePool();
  Buffer first = pool->Get(1000);
  std::uint8_t* data = first.data();
  pool->Put(std::move(first));
  // idle() takes a size and counts the buffers the pool keeps in that size's class.
  EXPECT_EQ(pool->idle(1024), 1u);

  // 1500 rounds to a capacity of 2048, which is class 11, so the idle 1024-byte buffer in class 10
  // is left where it is.
  Buffer other = pool->Get(1500);  // the next class up
  EXPECT_NE(other.data(), data);
  EXPECT_EQ(pool->idle(1024), 1u);

  Buffer again = pool->Get(513);  // same class, different length
  EXPECT_EQ(again.data(), data);
  // The length follows the request, while the capacity stays at the stored 1024.
  EXPECT_EQ(again.length(), 513u);
  EXPECT_EQ(again.capacity(), 1024u);
  EXPECT_EQ(pool->idle(1024), 0u);
}

TEST(BytePoolTest, IdleBuffersAreCappedPerClass) {
  struct Case {
    std::size_t n;
    int returned;
    std::size_t kept;
  };
  // The per-class caps are 64 idle buffers at 1 KiB, 4 at 1 MiB, 1 at 4 MiB and none at 8 MiB.
  // Each case gives back more buffers than its cap allows.
  for (Case c :
       {Case{1024, 70, 64}, Case{1 << 20, 6, 4}, Case{4 << 20, 2, 1}, Case{8 << 20, 1, 0}}) {
    SCOPED_TRACE(c.n);
    auto pool = NewBytePool();
    std::vector<Buffer> out;
    for (int i = 0; i < c.returned; ++i)
      out.push_back(pool->Get(c.n));
    // Destroying the held buffers is what returns them. The pool keeps up to the cap and drops the
    // rest.
    out.clear();
    EXPECT_EQ(pool->idle(c.n), c.kept);
    // The static idleLimit reports the same cap the pool applied.
    EXPECT_EQ(BytePool::idleLimit(c.n), c.kept);
  }
}

TEST(BytePoolTest, ProcessPoolIsOneInstance) {
  BytePool& a = ProcessBytePool();
  EXPECT_EQ(&a, &ProcessBytePool());
  Buffer b = a.Get(100);
  // A request of 100 rounds up to 128.
  EXPECT_EQ(b.capacity(), 128u);
}

// Threads take buffers of random sizes, stamp them and check the stamp before
// giving them back: a buffer handed to two owners at once shows as a broken
// stamp (or, under ThreadSanitizer, as a race).
TEST(BytePoolTest, ConcurrentUseNeverSharesABuffer) {
  auto pool = NewBytePool();
  std::atomic<int> corrupted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::uniform_int_distribution<std::size_t> size(1, 3000);
      std::vector<Buffer> held;
      for (int i = 0; i < 2000; ++i) {
        Buffer b = pool->Get(size(rng));
        // Stamps differ by thread and iteration and wrap modulo 256. The check below compares
        // every byte with the buffer's own first byte, so the wrap does no harm.
        std::uint8_t stamp = static_cast<std::uint8_t>(t * 64 + i);
        std::memset(b.data(), stamp, b.length());
        held.push_back(std::move(b));
        // Each thread holds at most four buffers and otherwise drops the oldest at random, so
        // storage goes back and is reused while other threads still hold theirs.
        if (held.size() > 3 || rng() % 2 == 0) {
          Buffer& victim = held.front();
          std::uint8_t want = victim.data()[0];
          for (std::uint8_t byte : victim.bytes()) {
            if (byte != want) corrupted.fetch_add(1);
          }
          // Erasing destroys the buffer, which returns it to the pool where other threads can take
          // it.
          held.erase(held.begin());
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(corrupted.load(), 0);
}

}  // namespace
}  // namespace ostrel::buffer
