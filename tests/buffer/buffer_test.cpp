/*
 * Tests Buffer, a handle over Storage with a window (offset, length) into it that returns its
 * storage to a Recycler when dropped or released. CountingHome counts every return and records the
 * capacity it got back. The first test runs many lifetimes, including moves, self-move,
 * overwriting and double release, and each must return its storage exactly once. The other tests
 * check that moves keep the window, that windows and Prepend stay inside the storage, and that a
 * buffer with no recycler handles its storage itself.
 */
#include "buffer/buffer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::buffer {
namespace {

// Counts the storage that comes back.
class CountingHome final : public Recycler {
 public:
  int returns = 0;
  std::vector<std::size_t> capacities;

 private:
  // Runs once per returned storage; it only counts and records the capacity, and the storage is
  // freed when the parameter goes.
  void Recycle(Storage storage) noexcept override {
    ++returns;
    capacities.push_back(storage.capacity());
  }
};

Buffer Make(const std::shared_ptr<CountingHome>& home, std::size_t capacity = 64) {
  // The length equals the capacity, so the window first covers all the storage.
  return Buffer(Storage::Allocate(capacity), capacity, home);
}

TEST(BufferTest, StorageGoesHomeExactlyOnce) {
  struct Case {
    const char* name;
    // Also the number of returns expected, each with capacity 64.
    int buffers;  // taken from the home
    std::function<void(std::vector<Buffer>&)> lifecycle;
  };
  const std::vector<Case> cases = {
      {"dropped", 1, [](std::vector<Buffer>&) {}},
      {"released, then dropped", 1, [](std::vector<Buffer>& b) { b[0].Release(); }},
      {"released twice", 1,
       [](std::vector<Buffer>& b) {
         b[0].Release();
         b[0].Release();
       }},
      {"moved out, both dropped", 1,
       [](std::vector<Buffer>& b) {
         Buffer moved(std::move(b[0]));
         // Release on the moved-from handle must return nothing; `moved` returns the storage at
         // the end of the lambda.
         b[0].Release();  // the moved-from handle owns nothing
       }},
      {"move-assigned over a held buffer", 2,
       [](std::vector<Buffer>& b) { b[1] = std::move(b[0]); }},
      {"self move-assigned", 1,
       [](std::vector<Buffer>& b) {
         Buffer& same = b[0];
         // Self-move must keep ownership; a count of one rules out both a double return and a
         // leak.
         b[0] = std::move(same);
       }},
      {"handed through a chain of owners", 1,
       [](std::vector<Buffer>& b) {
         Buffer first(std::move(b[0]));
         Buffer second;
         second = std::move(first);
         b[0] = std::move(second);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto home = std::make_shared<CountingHome>();
    {
      std::vector<Buffer> buffers;
      for (int i = 0; i < c.buffers; ++i)
        buffers.push_back(Make(home));
      c.lifecycle(buffers);
    }
    // The buffers vector was destroyed at the end of the block, so all held storage is back by
    // now.
    EXPECT_EQ(home->returns, c.buffers);
    EXPECT_EQ(home->capacities, std::vector<std::size_t>(c.buffers, 64));
  }
}

TEST(BufferTest, MovedFromHandleIsEmptyAndTargetKeepsWindow) {
  auto home = std::make_shared<CountingHome>();
  Buffer a = Make(home);
  // Sets the window to offset 17 and length 20.
  ASSERT_TRUE(a.SetWindow(17, 20));
  std::uint8_t* data = a.data();
  Buffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(b.data(), data);
  EXPECT_EQ(b.offset(), 17u);
  EXPECT_EQ(b.length(), 20u);
  EXPECT_EQ(b.bytes().data(), data + 17);
  // A move transfers ownership and returns nothing.
  EXPECT_EQ(home->returns, 0);
}

TEST(BufferTest, WindowStaysInsideStorage) {
  struct Case {
    std::size_t offset, length;
    bool ok;
  };
  // Capacity 64: a window fits when offset plus length is at most 64. 17+48=65 and 0+65 fail,
  // offset 64 with length 0 fits, and 1+SIZE_MAX must fail rather than wrap around.
  for (Case c : {Case{0, 64, true}, Case{16, 48, true}, Case{64, 0, true}, Case{17, 48, false},
                 Case{65, 0, false}, Case{0, 65, false}, Case{1, SIZE_MAX, false}}) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    auto home = std::make_shared<CountingHome>();
    Buffer b = Make(home);
    ASSERT_TRUE(b.SetWindow(4, 8));
    EXPECT_EQ(b.SetWindow(c.offset, c.length), c.ok);
    // A refused window leaves the earlier 4+8 window unchanged.
    EXPECT_EQ(b.offset(), c.ok ? c.offset : 4u);
    EXPECT_EQ(b.length(), c.ok ? c.length : 8u);
  }
}

TEST(BufferTest, PrependGrowsIntoHeadroomOnly) {
  struct Case {
    std::size_t prepend;
    bool ok;
    std::size_t offset, length;
  };
  // From offset 17, prepending n gives offset 17-n and adds n to the length, so 17 bytes of
  // headroom is the limit. Prepending 18 is refused and leaves the window as it was.
  for (Case c : {Case{1, true, 16, 101}, Case{17, true, 0, 117}, Case{0, true, 17, 100},
                 Case{18, false, 17, 100}}) {
    SCOPED_TRACE(c.prepend);
    auto home = std::make_shared<CountingHome>();
    Buffer b = Make(home, 65552);
    ASSERT_TRUE(b.SetWindow(17, 100));
    EXPECT_EQ(b.Prepend(c.prepend), c.ok);
    EXPECT_EQ(b.offset(), c.offset);
    EXPECT_EQ(b.length(), c.length);
  }
}

TEST(BufferTest, BufferWithoutHomeFreesItsStorage) {
  // With no recycler the buffer still owns its storage and gives it up on Release.
  Buffer b(Storage::Allocate(32), 100, nullptr);
  EXPECT_EQ(b.length(), 32u) << "length is clamped to the capacity";
  b.Release();
  // After Release the handle owns nothing.
  EXPECT_EQ(b.data(), nullptr);
}

}  // namespace
}  // namespace ostrel::buffer
