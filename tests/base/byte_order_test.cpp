/*
 * Checks the big- and little-endian load and store helpers for 16, 32 and 64 bits, through
 * pointers and spans, at compile time and at run time. It also checks that a span too short for
 * the width aborts.
 */
#include "base/byte_order.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The last four bytes are above 0x7f, so any sign extension would show in the results.
constexpr std::array<std::uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0xf5, 0xf6, 0xf7, 0xf8};

// Usable in constant expressions, in both directions.
constexpr std::uint32_t RoundTripBE32(std::uint32_t v) {
  std::array<std::uint8_t, 4> buf{};
  StoreBE32(buf, v);
  return LoadBE32(buf);
}
static_assert(LoadBE16(kBytes.data()) == 0x0102);
static_assert(LoadLE64(kBytes.data()) == 0xf8f7f6f504030201ull);
static_assert(RoundTripBE32(0xdeadbeef) == 0xdeadbeef);

TEST(ByteOrderTest, LoadsReadTheDocumentedByteOrder) {
  struct Case {
    const char* name;
    std::uint64_t got;
    std::uint64_t want;
  };
  const std::uint8_t* p = kBytes.data();
  const Case cases[] = {
      {"BE16", LoadBE16(p), 0x0102},
      {"BE32", LoadBE32(p), 0x01020304},
      {"BE64", LoadBE64(p), 0x01020304f5f6f7f8ull},
      {"LE16", LoadLE16(p), 0x0201},
      {"LE32", LoadLE32(p), 0x04030201},
      {"LE64", LoadLE64(p), 0xf8f7f6f504030201ull},
      // High bytes above 0x7f must not sign-extend into the result.
      {"BE16 high", LoadBE16(p + 4), 0xf5f6},
      {"LE32 high", LoadLE32(p + 4), 0xf8f7f6f5},
      {"BE32 span", LoadBE32(std::span(kBytes).subspan(4)), 0xf5f6f7f8},
      {"LE16 span", LoadLE16(std::span(kBytes).last(2)), 0xf8f7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(ByteOrderTest, StoresWriteExactlyTheirBytesAtAnyOffset) {
  // Odd offsets inside a larger buffer: no alignment is assumed and the
  // neighbouring bytes are left alone.
  for (size_t offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE(offset);
    // A fresh 0xaa buffer for each offset makes a store that writes a byte too many or too few
    // show in its neighbours.
    std::vector<std::uint8_t> buf(24, 0xaa);
    StoreBE64(buf.data() + offset, 0x0102030405060708ull);
    EXPECT_EQ(buf[offset], 0x01);
    EXPECT_EQ(buf[offset + 7], 0x08);
    EXPECT_EQ(buf[offset + 8], 0xaa);
    if (offset > 0) {
      EXPECT_EQ(buf[offset - 1], 0xaa);
    }
    EXPECT_EQ(LoadBE64(buf.data() + offset), 0x0102030405060708ull);

    StoreLE32(std::span(buf).subspan(offset), 0x0a0b0c0d);
    EXPECT_EQ(buf[offset], 0x0d);
    EXPECT_EQ(buf[offset + 3], 0x0a);
    // The 0x05 is byte 4 of the earlier BE64 value 0x0102030405060708, left over from that store.
    EXPECT_EQ(buf[offset + 4], 0x05) << "bytes past the store are untouched";

    StoreBE16(std::span(buf).subspan(offset), 0xbeef);
    EXPECT_EQ(LoadBE16(buf.data() + offset), 0xbeef);
    EXPECT_EQ(LoadLE16(buf.data() + offset), 0xefbe);
    // Stores at offset, offset + 4 and offset + 8 sit back to back and must not overlap. Each is
    // then read back through the span overloads.
    StoreLE16(buf.data() + offset, 0xbeef);
    StoreBE32(buf.data() + offset + 4, 0xcafef00d);
    StoreLE64(buf.data() + offset + 8, 0x1122334455667788ull);
    EXPECT_EQ(LoadLE16(std::span(buf).subspan(offset)), 0xbeef);
    EXPECT_EQ(LoadBE32(std::span(buf).subspan(offset + 4)), 0xcafef00d);
    EXPECT_EQ(LoadLE64(std::span(buf).subspan(offset + 8)), 0x1122334455667788ull);
    // Reading the LE64 bytes big-endian gives the same value reversed byte for byte.
    EXPECT_EQ(LoadBE64(std::span(buf).subspan(offset + 8)), 0x8877665544332211ull);
  }
}

TEST(ByteOrderDeathTest, ShortSpanAborts) {
  // The shared timer thread may already exist: re-execute rather than fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::array<std::uint8_t, 3> buf{};
  // Three bytes are fewer than the four or eight the width needs, both for a load and for a store.
  EXPECT_DEATH(LoadBE32(buf), "span too short");
  EXPECT_DEATH(StoreLE64(std::span(buf), 1), "span too short");
}

}  // namespace
}  // namespace ostrel
