// The batch and gather operations that Conn and PacketConn give layers which
// only implement the single-message ones (WebSocket, virtual datagram
// connections): driven here through thin wrappers over real sockets.

#include <gtest/gtest.h>

#include "base/net/conn.h"
#include "base/net/net_test_util.h"
#include "base/net/udp.h"

namespace ostrel::net {
namespace {

using testing::MakeTcpPair;
using testing::Pattern;
using testing::ReadExactly;

// Forwards only the single-datagram calls to a real UdpConn and counts WriteTo, so WriteBatch,
// ReadBatch and SetDeadline come from PacketConn's defaults.
class SingleDatagramConn final : public PacketConn {
 public:
  explicit SingleDatagramConn(UdpConn& inner) : inner_(inner) {}
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, Endpoint& from) override {
    return inner_.ReadFrom(buf, from);
  }
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const Endpoint& to) override {
    ++writes;
    return inner_.WriteTo(data, to);
  }
  Status Close() override { return inner_.Close(); }
  Addr LocalAddr() const override { return inner_.LocalAddr(); }
  Status SetReadDeadline(Deadline d) override { return inner_.SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return inner_.SetWriteDeadline(d); }

  int writes = 0;

 private:
  UdpConn& inner_;
};

// Forwards only the single-buffer stream calls and counts Write, so WriteV runs Conn's default.
class WriteCountingConn final : public Conn {
 public:
  explicit WriteCountingConn(Conn& inner) : inner_(inner) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_.Read(buf); }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    ++writes;
    return inner_.Write(data);
  }
  Status Close() override { return inner_.Close(); }
  Addr LocalAddr() const override { return inner_.LocalAddr(); }
  Addr RemoteAddr() const override { return inner_.RemoteAddr(); }
  Status SetReadDeadline(Deadline d) override { return inner_.SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return inner_.SetWriteDeadline(d); }

  int writes = 0;

 private:
  Conn& inner_;
};

TEST(ConnDefaultsTest, PacketBatchesFallBackToSingleDatagrams) {
  auto a = ListenUDP("127.0.0.1:0");
  auto b = ListenUDP("127.0.0.1:0");
  ASSERT_TRUE(a && b);
  SingleDatagramConn sender(**a);
  SingleDatagramConn receiver(**b);

  std::vector<std::vector<std::uint8_t>> payloads = {Pattern(3, 1), Pattern(5, 2), Pattern(7, 3)};
  std::vector<OutgoingDatagram> out;
  for (const auto& p : payloads)
    out.push_back({p, (*b)->endpoint()});
  // The default WriteBatch sends each datagram with its own WriteTo and returns how many were
  // sent: three datagrams, three writes.
  auto sent = sender.WriteBatch(out);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(sender.writes, 3);

  std::vector<std::uint8_t> buf(64);
  // All four slots share one 64-byte buffer. The default ReadBatch fills only the first slot per
  // call with its size and sender, so the loop expects one payload per call in send order.
  std::vector<Datagram> slots(4);
  for (auto& s : slots)
    s.buffer = buf;
  for (const auto& p : payloads) {
    auto n = receiver.ReadBatch(slots);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, 1u);  // one datagram per call, in the first slot
    EXPECT_EQ(slots[0].size, p.size());
    EXPECT_EQ(slots[0].from, (*a)->endpoint());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
  }

  // SetDeadline with a past time covers both directions: the batched read and the single write
  // both fail with kTimeout.
  ASSERT_TRUE(receiver.SetDeadline(Clock::now() - std::chrono::seconds(1)));
  EXPECT_EQ(receiver.ReadBatch(slots).error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(receiver.WriteTo(buf, (*a)->endpoint()).error().kind(), ErrorKind::kTimeout);
}

TEST(ConnDefaultsTest, GatherWriteFallsBackToOneWritePerPart) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  WriteCountingConn conn(*pair.client);
  auto head = Pattern(2, 1);
  auto body = Pattern(1000, 2);
  // WriteV returns the total of 2 + 0 + 1000 = 1002 bytes and skips the empty part, so only two
  // Writes reach the socket.
  const std::span<const std::uint8_t> parts[] = {head, {}, body};
  auto n = conn.WriteV(parts);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1002u);
  EXPECT_EQ(conn.writes, 2);  // the empty part costs no write
  auto got = ReadExactly(*pair.server, 1002);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), got->begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got->begin() + 2));

  ASSERT_TRUE(conn.Close());
  // After Close, WriteV reports the underlying Write's kClosed error.
  auto closed = conn.WriteV(parts);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::kClosed);
}

}  // namespace
}  // namespace ostrel::net
