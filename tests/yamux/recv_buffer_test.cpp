// The receive ring: growth bounded by the limit, wrap-around, and room
// reserved while the reader empties the ring.

#include "yamux/recv_buffer.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::yamux {
namespace {

void FillFrom(std::array<std::span<std::uint8_t>, 2> room, std::uint8_t& next) {
  for (auto piece : room) {
    for (auto& b : piece)
      b = next++;
  }
}

TEST(YamuxRecvBufferTest, ReservedRoomSurvivesTheReaderEmptyingTheRing) {
  RecvBuffer ring;
  std::uint8_t next = 0;
  FillFrom(ring.Reserve(100, 1 << 20), next);
  ring.Commit(100);
  // The reading thread reserves room for the next payload ...
  auto room = ring.Reserve(50, 1 << 20);
  FillFrom(room, next);
  // ... while the stream's reader takes every buffered byte.
  std::vector<std::uint8_t> out(100);
  ASSERT_EQ(ring.Read(out), 100u);
  ring.Commit(50);
  out.assign(50, 0);
  ASSERT_EQ(ring.Read(out), 50u);
  for (std::size_t i = 0; i < out.size(); ++i)
    EXPECT_EQ(out[i], 100 + i) << i;
}

TEST(YamuxRecvBufferTest, GrowsNoFurtherThanTheLimitAndKeepsOrderAcrossTheWrap) {
  RecvBuffer ring;
  constexpr std::size_t kLimit = 40000;
  std::uint8_t next = 0;
  std::uint8_t expect = 0;
  std::vector<std::uint8_t> out(9000);
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = std::min<std::size_t>(kLimit - ring.size(), 1000 + round * 313 % 9000);
    FillFrom(ring.Reserve(n, kLimit), next);
    ring.Commit(n);
    ASSERT_LE(ring.capacity(), kLimit);
    const std::size_t got = ring.Read(std::span(out).first(round % 2 == 0 ? 7000 : 3000));
    for (std::size_t i = 0; i < got; ++i)
      ASSERT_EQ(out[i], expect++) << "round " << round;
  }
}

TEST(YamuxRecvBufferTest, AReservationLargerThanTheLimitStillFits) {
  // The engine never asks for more than the window; if it did, the data must
  // still land intact rather than overrun the storage.
  RecvBuffer ring;
  auto room = ring.Reserve(100, 10);
  EXPECT_EQ(room[0].size() + room[1].size(), 100u);
  EXPECT_GE(ring.capacity(), 100u);
}

}  // namespace
}  // namespace ostrel::yamux
