/*
 * Tests MemoryPSKStore. It stores and hands out copies, and it refuses empty IDs and keys without
 * changing what it holds. It reports an unknown ID as kNotFound, and concurrent readers see only
 * whole values while writers replace them.
 */
#include "auth/psk_store.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::auth {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(MemoryPSKStore, KeepsItsOwnCopies) {
  MemoryPSKStore store;
  Bytes psk{1, 2, 3};
  ASSERT_TRUE(store.Set("node", psk).has_value());
  psk[0] = 9;  // the caller's bytes are not the stored ones

  auto got = store.Get("node");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{1, 2, 3}));
  (*got)[1] = 9;  // nor are the bytes handed out
  EXPECT_EQ(store.Get("node").value(), (Bytes{1, 2, 3}));

  // A second Set on the same ID replaces the value outright.
  ASSERT_TRUE(store.Set("node", Bytes{4}).has_value());
  EXPECT_EQ(store.Get("node").value(), (Bytes{4}));
}

TEST(MemoryPSKStore, RefusesEmptyIDsAndKeysWithoutChange) {
  MemoryPSKStore store;
  ASSERT_TRUE(store.Set("node", Bytes{1}).has_value());

  // The ID is checked before the key, so giving both empty reports the ID.
  const struct {
    std::string name, nodeId;
    Bytes psk;
    std::string error;
  } sets[] = {
      {"empty ID", "", {1}, "peer ID cannot be empty"},
      {"empty key", "node", {}, "PSK cannot be empty"},
      {"empty both", "", {}, "peer ID cannot be empty"},
  };
  for (const auto& c : sets) {
    auto status = store.Set(c.nodeId, c.psk);
    ASSERT_FALSE(status.has_value()) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
  // None of the refused Sets disturbed the earlier value.
  EXPECT_EQ(store.Get("node").value(), (Bytes{1}));

  auto empty = store.Get("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "peer ID cannot be empty");
  auto absent = store.Get("other");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "PSK not found for peer other");
  EXPECT_TRUE(absent.error().Is(ErrorKind::kNotFound));
}

// Writers keep replacing one entry with a value whose bytes are all equal;
// readers must only ever see a whole value, never a mix or a torn copy.
TEST(MemoryPSKStore, ReadersSeeWholeValuesWhileWritersReplace) {
  MemoryPSKStore store;
  ASSERT_TRUE(store.Set("node", Bytes(64, 0)).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, missing{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        // Writer 0 fills with 0 to 99 and writer 1 with 100 to 199. Every byte of a whole value is
        // therefore equal, and a mixed copy shows up as unequal bytes.
        const auto fill = static_cast<uint8_t>(w * 100 + i % 100);
        (void)store.Set("node", Bytes(64, fill));
        (void)store.Set("writer" + std::to_string(w), Bytes(8, fill));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // The entry exists before any thread starts and is only ever replaced, so any failed Get
        // counts as missing.
        auto got = store.Get("node");
        if (!got) {
          missing.fetch_add(1);
          continue;
        }
        if (got->size() != 64 || std::count(got->begin(), got->end(), (*got)[0]) != 64) {
          torn.fetch_add(1);
        }
      }
    });
  }
  // Threads 0 and 1 are the writers and 2 and 3 the readers. stop is raised only once both writers
  // finish, so the readers overlap every write.
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_TRUE(store.Get("writer0").has_value());
  EXPECT_TRUE(store.Get("writer1").has_value());
}

}  // namespace
}  // namespace ostrel::auth
