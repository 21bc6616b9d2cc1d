/*
 * Tests UDP sockets opened by ListenUDP. Each test binds loopback sockets through listenLoopback
 * and sends datagrams with WriteTo and WriteBatch, reading them with ReadFrom and ReadBatch. It
 * then checks byte counts, payloads and the sender endpoint reported for each datagram. Further
 * cases cover truncation of a datagram larger than the buffer, dual-stack address handling and the
 * refusal of an IPv6 destination on an IPv4 socket. They also cover read deadlines, Close and
 * deadlines arriving from another thread, and the errno and text kept in bind errors.
 */
#include "base/net/udp.h"

#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/net_test_util.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::Finishes;
using testing::Pattern;

// Binds to port 0 so the system picks a free port and tests never collide. On failure it records a
// non-fatal expectation with the error text and returns nullptr, so every caller still asserts the
// pointer before using it.
std::unique_ptr<UdpConn> listenLoopback(std::string_view address = "127.0.0.1:0") {
  auto conn = ListenUDP(address);
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

TEST(UdpTest, RoundTripReportsTheSender) {
  auto a = listenLoopback();
  auto b = listenLoopback();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->LocalAddr().Network(), "udp");
  // Port 0 was requested, so a nonzero port shows endpoint() reports the port the system actually
  // assigned.
  EXPECT_NE(a->endpoint().port(), 0);

  auto hello = Pattern(100, 1);
  ASSERT_TRUE(a->WriteTo(hello, b->endpoint()));
  std::vector<std::uint8_t> buf(2048);
  Endpoint from;
  auto n = b->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, hello.size());
  EXPECT_TRUE(std::equal(hello.begin(), hello.end(), buf.begin()));
  // ReadFrom fills `from` with the sender's address, which must equal a's own bound endpoint; the
  // reply below relies on that by sending straight to `from`.
  EXPECT_EQ(from, a->endpoint());

  // Echoes only the first three bytes, proving the reported sender is usable as a destination and
  // that the reply's size is kept.
  ASSERT_TRUE(b->WriteTo(std::span(buf).first(3), from));
  auto back = a->ReadFrom(buf, from);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 3u);
  EXPECT_EQ(from, b->endpoint());
}

TEST(UdpTest, EmptyAndOversizedDatagrams) {
  auto a = listenLoopback();
  auto b = listenLoopback();
  ASSERT_TRUE(a && b);
  // An empty span is sent as a zero-length datagram; the read must succeed with 0 rather than
  // fail.
  ASSERT_TRUE(a->WriteTo({}, b->endpoint()));
  std::vector<std::uint8_t> buf(16);
  Endpoint from;
  auto n = b->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(from, a->endpoint());

  // A datagram longer than the buffer keeps its head and loses its tail.
  auto big = Pattern(100, 9);
  ASSERT_TRUE(a->WriteTo(big, b->endpoint()));
  auto cut = b->ReadFrom(buf, from);
  ASSERT_TRUE(cut);
  // The result is the bytes kept, 16 here, not the 100 that were sent; the rest of the datagram is
  // dropped.
  EXPECT_EQ(*cut, buf.size());
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.begin()));
}

TEST(UdpTest, ReadBatchTakesSeveralDatagramsWithTheirSources) {
  auto receiver = listenLoopback();
  ASSERT_TRUE(receiver);
  std::vector<std::unique_ptr<UdpConn>> senders;
  // Each sender's payload sizes differ (10 + 100*s + k), so the (port, size) pair names one
  // datagram whatever order they arrive in.
  std::map<std::pair<std::uint16_t, std::size_t>, std::vector<std::uint8_t>> sent;  // (port, size)
  for (int s = 0; s < 3; ++s) {
    senders.push_back(listenLoopback());
    ASSERT_TRUE(senders.back());
    for (int k = 0; k < 2; ++k) {
      // Sizes are 10 and 11 for sender 0, 110 and 111 for sender 1, and 210 and 211 for sender 2,
      // all larger than slot 5's 4 bytes.
      auto payload = Pattern(10 + 100 * s + k, static_cast<std::uint8_t>(s * 16 + k));
      ASSERT_TRUE(senders.back()->WriteTo(payload, receiver->endpoint()));
      sent[{senders.back()->endpoint().port(), payload.size()}] = payload;
    }
  }
  // More slots than datagrams; slot 5 is too small for any of them.
  std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(2048));
  // Six datagrams fill slots 0 to 5, so slot 5 always receives exactly one of them, cut to 4
  // bytes.
  buffers[5].resize(4);
  std::vector<Datagram> slots(buffers.size());
  // Each slot's buffer refers to the matching vector in buffers, which is where ReadBatch writes
  // the bytes.
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = buffers[i];

  std::size_t received = 0;
  std::size_t largestBatch = 0;
  std::size_t truncated = 0;
  while (received < 6) {
    // Each call starts at the first unfilled slot, so the i-th datagram received always lands in
    // slots[i].
    auto n = receiver->ReadBatch(std::span(slots).subspan(received));
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GE(*n, 1u);
    largestBatch = std::max(largestBatch, *n);
    for (std::size_t i = received; i < received + *n; ++i) {
      const Datagram& d = slots[i];
      ASSERT_TRUE(d.from.ip().IsLoopback());
      if (d.truncated) {
        ++truncated;
        // A truncated slot reports a size equal to its 4-byte buffer, so its datagram cannot be
        // matched by size and is skipped.
        EXPECT_EQ(d.size, d.buffer.size());
        continue;
      }
      auto it = sent.find({d.from.port(), d.size});
      ASSERT_NE(it, sent.end()) << d.from.String() << " size " << d.size;
      EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), d.buffer.begin()));
      // Erasing the match means a datagram delivered twice would fail the lookup.
      sent.erase(it);
    }
    received += *n;
  }
  // Everything was queued before the first call, so one call takes several.
  EXPECT_GT(largestBatch, 1u);
  // The 4-byte slot took one datagram, cut; every other one matched.
  EXPECT_EQ(truncated, 1u);
  // The one entry left is the datagram that went into slot 5 and was never matched.
  EXPECT_EQ(sent.size(), 1u);
}

TEST(UdpTest, WriteBatchSendsMoreThanOneCallHoldsInOrder) {
  auto a = listenLoopback();
  auto b = listenLoopback();
  ASSERT_TRUE(a && b);
  // Two full batches plus seven, so the datagrams cannot fit in one batch of kMaxBatch and must
  // still all be reported.
  constexpr std::size_t kCount = UdpConn::kMaxBatch * 2 + 7;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<OutgoingDatagram> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Sizes 8, 9, 10 and so on give every datagram its own length, so a reordering is caught by
    // the size check below.
    payloads.push_back(Pattern(8 + i, static_cast<std::uint8_t>(i)));
  }
  for (const auto& p : payloads)
    out.push_back({p, b->endpoint()});
  auto n = a->WriteBatch(out);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, kCount);

  std::vector<std::vector<std::uint8_t>> buffers(UdpConn::kMaxBatch,
                                                 std::vector<std::uint8_t>(512));
  std::vector<Datagram> slots(buffers.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    slots[i].buffer = buffers[i];
  std::size_t next = 0;
  while (next < kCount) {
    auto got = b->ReadBatch(slots);
    ASSERT_TRUE(got) << got.error().message();
    // next runs across all calls, so the datagrams are checked in the order they were sent.
    for (std::size_t i = 0; i < *got; ++i, ++next) {
      // ASSERT stops at the first mismatch, since every later index would be misaligned too.
      ASSERT_EQ(slots[i].size, payloads[next].size()) << "datagram " << next;
      EXPECT_TRUE(std::equal(payloads[next].begin(), payloads[next].end(), buffers[i].begin()));
      EXPECT_EQ(slots[i].from, a->endpoint());
    }
  }
}

TEST(UdpTest, DualStackSocketSeesIpv4PeersAsIpv4AndAnswersThem) {
  // ":0" with no host binds the wildcard address, which the next check shows as [::].
  auto dual = listenLoopback(":0");
  auto v4 = listenLoopback("127.0.0.1:0");
  ASSERT_TRUE(dual && v4);
  EXPECT_EQ(dual->LocalAddr().String(), fmt::format("[::]:{}", dual->endpoint().port()));
  // Reaches the dual-stack socket's port through the IPv4 loopback address.
  Endpoint to(IpAddress::Loopback4(), dual->endpoint().port());
  ASSERT_TRUE(v4->WriteTo(Pattern(5, 0), to));
  std::vector<std::uint8_t> buf(64);
  Endpoint from;
  ASSERT_TRUE(dual->ReadFrom(buf, from));
  // The sender appears as its plain IPv4 endpoint and prints the same as v4's own address, rather
  // than in an IPv6 form.
  EXPECT_EQ(from, v4->endpoint());
  EXPECT_EQ(from.String(), v4->LocalAddr().String());
  // Replying to that IPv4 endpoint from the IPv6 socket must also reach v4.
  ASSERT_TRUE(dual->WriteTo(Pattern(6, 0), from));
  auto n = v4->ReadFrom(buf, from);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 6u);
}

TEST(UdpTest, Ipv6DestinationOnAnIpv4SocketIsRefused) {
  auto v4 = listenLoopback();
  ASSERT_TRUE(v4);
  auto r = v4->WriteTo(Pattern(1, 0), *Endpoint::Parse("[::1]:9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kInvalidArgument);
}

TEST(UdpTest, ReadDeadlineTimesOutAndClearingItRestoresReads) {
  auto a = listenLoopback();
  auto b = listenLoopback();
  ASSERT_TRUE(a && b);
  // The deadline is an absolute point 30ms ahead; nothing is sent to b, so the read can only end
  // by timing out.
  ASSERT_TRUE(b->SetReadDeadline(Clock::now() + 30ms));
  std::vector<std::uint8_t> buf(64);
  Endpoint from;
  auto r = b->ReadFrom(buf, from);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  // The message is checked exactly as "read udp <local address>: i/o timeout".
  EXPECT_EQ(r.error().message(), fmt::format("read udp {}: i/o timeout", b->LocalAddr().String()));
  std::vector<Datagram> slots(1);
  slots[0].buffer = buf;
  // The same expired deadline also ends ReadBatch with kTimeout.
  EXPECT_EQ(b->ReadBatch(slots).error().kind(), ErrorKind::kTimeout);

  // nullopt clears the deadline; while the old one stays, every read would fail at once.
  ASSERT_TRUE(b->SetReadDeadline(std::nullopt));
  ASSERT_TRUE(a->WriteTo(Pattern(2, 0), b->endpoint()));
  ASSERT_TRUE(b->ReadFrom(buf, from));
}

TEST(UdpTest, CloseAndDeadlinesFromAnotherThreadWakeBlockedReads) {
  auto conn = listenLoopback();
  ASSERT_TRUE(conn);
  std::vector<std::uint8_t> buf(64);
  std::vector<Datagram> slots(4);
  for (auto& s : slots)
    s.buffer = buf;

  auto batch = Async([&] { return conn->ReadBatch(slots); });
  std::this_thread::sleep_for(30ms);
  // A deadline of now, set while ReadBatch is blocked on the other thread, must wake it. The
  // expected kind is kTimeout, not kClosed, which shows the deadline ended the read.
  ASSERT_TRUE(conn->SetReadDeadline(Clock::now()));
  ASSERT_TRUE(Finishes(batch, [&] { conn->Close(); }));
  EXPECT_EQ(batch.get().error().kind(), ErrorKind::kTimeout);

  ASSERT_TRUE(conn->SetReadDeadline(std::nullopt));
  auto single = Async([&] {
    Endpoint from;
    return conn->ReadFrom(buf, from);
  });
  std::this_thread::sleep_for(30ms);
  // Close from this thread must wake the blocked ReadFrom, which then reports kClosed.
  ASSERT_TRUE(conn->Close());
  ASSERT_TRUE(Finishes(single));
  EXPECT_EQ(single.get().error().kind(), ErrorKind::kClosed);
  // After Close, writes and buffer-size changes also fail with kClosed.
  EXPECT_EQ(conn->WriteTo(Pattern(1, 0), conn->endpoint()).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(conn->SetReadBuffer(1 << 16).error().kind(), ErrorKind::kClosed);
}

TEST(UdpTest, BindErrorsKeepTheErrno) {
  auto first = listenLoopback();
  ASSERT_TRUE(first);
  // Binds the very address first already holds, so bind must fail.
  auto second = ListenUDP(first->LocalAddr().String());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasErrno(EADDRINUSE)) << second.error().message();
  // The message starts with "listen udp <address>: bind: " and the system's error text follows.
  EXPECT_TRUE(second.error().message().starts_with(
      fmt::format("listen udp {}: bind: ", first->LocalAddr().String())));
}

}  // namespace
}  // namespace ostrel::net
