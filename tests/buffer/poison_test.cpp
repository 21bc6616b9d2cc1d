// Idle pooled storage is poisoned for AddressSanitizer, so that a pointer kept
// past a buffer's return is reported at the faulty access.

#include <gtest/gtest.h>

#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace ostrel::buffer {
namespace {

#if defined(__SANITIZE_ADDRESS__)

TEST(PoisonTest, IdleStorageIsPoisonedAndHandedOutClean) {
  auto packets = NewPacketPool();
  auto bytes = NewBytePool();
  struct Case {
    const char* name;
    std::function<Buffer()> get;
  };
  for (const Case& c : {Case{"packet pool", [&] { return packets->Get(); }},
                        Case{"byte pool", [&] { return bytes->Get(1000); }}}) {
    SCOPED_TRACE(c.name);
    Buffer b = c.get();
    std::uint8_t* data = b.data();
    const std::size_t capacity = b.capacity();
    // __asan_region_is_poisoned returns null when no byte in the range is poisoned, so a freshly
    // handed-out buffer must be usable over its whole capacity.
    EXPECT_EQ(__asan_region_is_poisoned(data, capacity), nullptr);
    b.Release();
    // Once released, the storage reads as poisoned at both its first and its last byte.
    EXPECT_TRUE(__asan_address_is_poisoned(data));
    EXPECT_TRUE(__asan_address_is_poisoned(data + capacity - 1));
    Buffer again = c.get();
    // The same storage must come back, or the unpoison check that follows would say nothing about
    // this buffer.
    ASSERT_EQ(again.data(), data);
    EXPECT_EQ(__asan_region_is_poisoned(data, capacity), nullptr);
  }
}

TEST(PoisonDeathTest, WriteAfterReturnIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = NewPacketPool();
  Buffer b = pool->Get();
  // volatile keeps the store below from being dropped as a dead write.
  volatile std::uint8_t* stale = b.data() + 17;
  b.Release();
  // The write into released storage must trip ASan's use-after-poison report and end the process.
  EXPECT_DEATH(*stale = 1, "use-after-poison");
}

#else

TEST(PoisonTest, NeedsAddressSanitizer) {
  GTEST_SKIP() << "poisoning is only observable in the asan build";
}

#endif

}  // namespace
}  // namespace ostrel::buffer
