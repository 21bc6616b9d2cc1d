// The send path: packets reach the peer's inbound handler byte for byte, the
// fallback opens then reuses a data stream with rate-limited debug lines, a
// failed write is reported with the packet, and the best-stream path
// allocates nothing.
//
//   linked:    TestNode a --- tcp 127.0.0.1 --- TestNode b   (a sends, b's inbound handler records)
//   fallback:  TestNode   --- tcp 127.0.0.1 --- RawPeer      (no round trip, so no best stream)
//   failing:   TestNode with a data stream over a connection whose writes fail
//
// This file holds the binary's counting operator new (support/counting_new.h).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/net/errors.h"
#include "buffer/byte_pool.h"
#include "connection/packet_summary.h"
#include "connection/streams_fixture.h"
#include "logger/capture.h"
#include "manager_fixture.h"
#include "raw_peer.h"
#include "support/counting_new.h"
#include "support/packets.h"

namespace ostrel::connection::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint8_t kHeadroomFill = 0xAA;

// A pool buffer holding `packet` at `offset`, the bytes before it filled with
// kHeadroomFill.
buffer::Buffer PacketAt(const std::vector<std::uint8_t>& packet, std::size_t offset) {
  static const auto pool = buffer::NewBytePool();
  buffer::Buffer b = pool->Get(offset + packet.size());
  std::fill_n(b.data(), offset, kHeadroomFill);
  std::copy(packet.begin(), packet.end(), b.data() + offset);
  return b;
}

std::vector<std::uint8_t> Whole(const buffer::Buffer& b) {
  auto w = b.whole();
  return {w.begin(), w.end()};
}

// Every packet an inbound handler was given (the bytes behind the 16-byte
// headroom), in arrival order.
struct Received {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> packets;  // guarded by mu

  Manager::InboundHandler Handler() {
    return [this](buffer::Buffer& packet) {
      auto bytes = packet.bytes().subspan(kPacketHeadroom);
      std::lock_guard lock(mu);
      packets.emplace_back(bytes.begin(), bytes.end());
      buffer::Buffer taken = std::move(packet);
      return true;
    };
  }
  std::vector<std::vector<std::uint8_t>> Snapshot() {
    std::lock_guard lock(mu);
    return packets;
  }
};

// a linked to b over loopback TCP, with a's best data stream to b in place.
struct LinkedPair {
  Received received;
  TestNode a;
  TestNode b{received.Handler()};

  LinkedPair() {
    a.Trust(b);
    b.Trust(a);
    std::string addr = b.ListenTcp();
    auto connected = a.manager->Connect(b.id, TestNode::PeerAt(b, {addr}));
    EXPECT_TRUE(connected) << connected.error().message();
    // The new session's first pong gives its data stream the evidence that
    // makes it the best one.
    EXPECT_TRUE(WaitUntil([&] { return a.manager->Streams().GetBestDataStream(b.id) != nullptr; }));
  }
};

TEST(SendPath, PeerWithoutSessionGetsAnErrorAndNoLogLine) {
  logger::ScopedLogCapture capture;
  TestNode node;
  auto packet = PacketAt(test_support::IPv4Packet({10, 0, 0, 2}), 16);
  buffer::Buffer* batch[] = {&packet};
  const std::int64_t offsets[] = {16};
  const std::int64_t lengths[] = {28};

  auto single = node.manager->SendZeroCopy("nobody", packet, 16, 28);
  auto many = node.manager->SendBatch("nobody", batch, offsets, lengths);

  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "no active session available for peer nobody");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "no active session available for peer nobody");
  EXPECT_EQ(capture.Count("nobody"), 0u);
}

TEST(SendPath, PacketArrivesByteForByteAndOnlyTheHeadroomIsOverwritten) {
  LinkedPair link;
  const auto packet = test_support::IPv4Packet({10, 0, 0, 2}, 7, 1400);
  buffer::Buffer buf = PacketAt(packet, 16);
  std::vector<std::uint8_t> expected = Whole(buf);
  StoreBE32(expected.data() + 12, 1400);

  auto sent = link.a.manager->SendZeroCopy(link.b.id, buf, 16, 1400);
  ASSERT_TRUE(sent) << sent.error().message();

  ASSERT_TRUE(WaitUntil([&] { return link.received.Snapshot().size() == 1; }));
  EXPECT_EQ(link.received.Snapshot()[0], packet);
  EXPECT_EQ(Whole(buf), expected);
}

TEST(SendPath, BatchArrivesAsSeparatePacketsInOrder) {
  LinkedPair link;
  // Offsets with and without headroom: a batch is copied, never framed in
  // place.
  const std::size_t offsets[] = {16, 0, 2, 4, 100};
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<buffer::Buffer> buffers;
  std::vector<buffer::Buffer*> batch;
  std::vector<std::int64_t> offsets64;
  std::vector<std::int64_t> lengths;
  for (std::size_t i = 0; i < std::size(offsets); ++i) {
    packets.push_back(
        test_support::IPv4Packet({10, 0, 0, 2}, static_cast<std::uint8_t>(i), 40 + 100 * i));
    buffers.push_back(PacketAt(packets.back(), offsets[i]));
    offsets64.push_back(static_cast<std::int64_t>(offsets[i]));
    lengths.push_back(static_cast<std::int64_t>(packets.back().size()));
  }
  std::vector<std::vector<std::uint8_t>> before;
  for (auto& b : buffers) {
    batch.push_back(&b);
    before.push_back(Whole(b));
  }

  auto sent = link.a.manager->SendBatch(link.b.id, batch, offsets64, lengths);
  ASSERT_TRUE(sent) << sent.error().message();

  ASSERT_TRUE(WaitUntil([&] { return link.received.Snapshot().size() >= packets.size(); }));
  EXPECT_EQ(link.received.Snapshot(), packets);
  for (std::size_t i = 0; i < buffers.size(); ++i)
    EXPECT_EQ(Whole(buffers[i]), before[i]) << "buffer " << i;
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<WallClock::time_point>> now =
      std::make_shared<std::atomic<WallClock::time_point>>(
          WallClock::time_point(seconds(1'700'000'000)));

  ManagerOptions Options() const {
    ManagerOptions options;
    options.wallNow = [now = now] { return now->load(); };
    return options;
  }
  void Advance(Duration d) { now->store(now->load() + d); }
};

TEST(SendPath, FallbackCreatesThenReusesADataStreamWithRateLimitedLines) {
  logger::ScopedLogCapture capture;
  ManualClock clock;
  TestNode node({}, clock.Options());
  RawPeer peer("peer-fb", "tcp");
  ASSERT_TRUE(peer.session());
  peer.RegisterAsRelayed(*node.manager);

  const auto packet = test_support::IPv4Packet({10, 0, 0, 9}, 1, 60);
  const std::string summary = SummarizePacket(packet, 0, 60);
  const std::string missing =
      "SendZeroCopy best stream missing: peer_id=peer-fb, packet={" + summary + "}";
  const std::string session = "SendZeroCopy using fallback session: peer_id=peer-fb, packet={" +
                              summary +
                              "}, protocol=tcp, session_id=" + std::to_string(peer.session()->ID());
  const std::string created =
      "SendZeroCopy created fallback data stream: peer_id=peer-fb, selected_by=session_fallback, "
      "packet={" +
      summary + "}, kind=data";
  const std::string reused =
      "SendZeroCopy reused fallback data stream: peer_id=peer-fb, selected_by=session_fallback, "
      "packet={" +
      summary + "}, kind=data";
  auto send = [&] {
    buffer::Buffer buf = PacketAt(packet, 16);
    auto sent = node.manager->SendZeroCopy(peer.id(), buf, 16, 60);
    EXPECT_TRUE(sent) << sent.error().message();
  };
  struct Counts {
    std::size_t missing, session, created, reused;
    bool operator==(const Counts&) const = default;
  };
  auto counts = [&] {
    return Counts{capture.Count(missing), capture.Count(session), capture.Count(created),
                  capture.Count(reused)};
  };

  send();
  EXPECT_EQ(counts(), (Counts{1, 1, 1, 0}));
  clock.Advance(seconds(1));
  send();  // the stream is found again: a new situation for the stream line only
  EXPECT_EQ(counts(), (Counts{1, 1, 1, 1}));
  clock.Advance(seconds(1));
  send();
  EXPECT_EQ(counts(), (Counts{1, 1, 1, 1}));
  clock.Advance(seconds(6));
  send();  // the same situation once the interval has passed
  EXPECT_EQ(counts(), (Counts{2, 2, 1, 2}));

  // Every packet went out on the one data stream the fallback opened.
  std::vector<std::uint8_t> frame(4);
  StoreBE32(frame.data(), 60);
  frame.insert(frame.end(), packet.begin(), packet.end());
  std::vector<std::uint8_t> expected{kStreamKindData};
  for (int i = 0; i < 4; ++i)
    expected.insert(expected.end(), frame.begin(), frame.end());
  ASSERT_TRUE(peer.WaitForBytes(0, expected.size()));
  EXPECT_EQ(peer.StreamBytes(0), expected);
  EXPECT_EQ(peer.StreamCount(), 1u);

  // Another session for the peer is a new situation: written at once, well
  // within the interval.
  RawPeer replacement("peer-fb", "tcp");
  ASSERT_TRUE(replacement.session());
  replacement.RegisterAsRelayed(*node.manager);
  clock.Advance(seconds(1));
  send();
  EXPECT_EQ(capture.Count("SendZeroCopy best stream missing: peer_id=peer-fb"), 3u);
  ASSERT_NE(replacement.session()->ID(), peer.session()->ID());
  // The session line and the stream line name the new session.
  EXPECT_EQ(capture.Count("session_id=" + std::to_string(replacement.session()->ID()) + ","), 2u);
  EXPECT_EQ(capture.Count("SendZeroCopy created fallback data stream"), 2u);

  // The batch lines are limited under keys of their own.
  buffer::Buffer first = PacketAt(packet, 16);
  buffer::Buffer second = PacketAt(packet, 16);
  buffer::Buffer* batch[] = {&first, &second};
  const std::int64_t offsets[] = {16, 16};
  const std::int64_t lengths[] = {60, 60};
  ASSERT_TRUE(node.manager->SendBatch(peer.id(), batch, offsets, lengths));
  const std::string samples = "#0{" + summary + "}; #1{" + summary + "}";
  EXPECT_EQ(capture.Count("SendBatch best stream missing: peer_id=peer-fb, packets=2, samples=[" +
                          samples + "]"),
            1u);
  EXPECT_EQ(capture.Count("SendBatch using fallback session: peer_id=peer-fb, packets=2"), 1u);
  EXPECT_EQ(capture.Count("SendBatch reused fallback data stream: peer_id=peer-fb, "
                          "selected_by=session_fallback, packets=2, samples=[" +
                          samples + "]"),
            1u);
}

// Writes always fail; reads find the end of the stream.
class FailingConn final : public net::Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return Fail(net::EndOfStreamError());
  }
  Result<std::size_t> Write(std::span<const std::uint8_t>) override {
    return Fail(Error("broken pipe", ErrorKind::kClosed));
  }
  Status Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return net::Addr("memory", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("memory", "remote"); }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }
};

// A node whose best data stream to `peer` runs over `conn` (its loops never
// start): its session has a fresh round trip.
struct NodeWithBestStream {
  TestNode node;
  SessionPair pair;
  std::shared_ptr<StreamContext> stream;

  NodeWithBestStream(const std::string& peer, std::shared_ptr<net::Conn> conn)
      : pair(MakeSessionPair(peer, "tcp")) {
    EXPECT_TRUE(pair.client);
    if (!pair.client) return;
    pair.client->UpdateRTT(milliseconds(5));
    stream = node.manager->Streams().CreateStreamContext(peer, pair.client, std::move(conn), 3,
                                                         kStreamKindData);
    EXPECT_EQ(node.manager->Streams().GetBestDataStream(peer), stream);
  }
};

TEST(SendPath, FailedWriteIsReportedAndLeavesTheBufferAlone) {
  struct Case {
    std::size_t offset;
    const char* cause;
    bool headroomWritten;
  };
  for (const Case& c : {Case{16, "failed to write frame: broken pipe", true},
                        Case{4, "failed to write frame: broken pipe", true},
                        Case{2, "failed to write length: broken pipe", false}}) {
    SCOPED_TRACE(c.offset);
    logger::ScopedLogCapture capture;
    NodeWithBestStream setup("peer-w", std::make_shared<FailingConn>());
    ASSERT_TRUE(setup.stream);
    const auto packet = test_support::IPv4Packet({10, 0, 0, 3}, 2, 100);
    buffer::Buffer buf = PacketAt(packet, c.offset);
    std::vector<std::uint8_t> expected = Whole(buf);
    if (c.headroomWritten) StoreBE32(expected.data() + c.offset - 4, 100);

    auto sent =
        setup.node.manager->SendZeroCopy("peer-w", buf, static_cast<std::int64_t>(c.offset), 100);

    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), std::string("failed to send data to stream: ") + c.cause);
    EXPECT_EQ(Whole(buf), expected);
    EXPECT_EQ(capture.Count("SendZeroCopy failed on selected stream: peer_id=peer-w, "
                            "selected_by=best_cache, packet={" +
                            SummarizePacket(packet, 0, 100) + "}, kind=data, stream_id=3"),
              1u);
    EXPECT_EQ(capture.Count(std::string("error=") + c.cause), 1u);
  }
}

TEST(SendPath, FailedBatchWriteIsReported) {
  logger::ScopedLogCapture capture;
  NodeWithBestStream setup("peer-w", std::make_shared<FailingConn>());
  ASSERT_TRUE(setup.stream);
  const auto packet = test_support::IPv4Packet({10, 0, 0, 3}, 2, 100);
  std::vector<buffer::Buffer> buffers;
  for (int i = 0; i < 5; ++i)
    buffers.push_back(PacketAt(packet, 16));
  std::vector<buffer::Buffer*> batch;
  for (auto& b : buffers)
    batch.push_back(&b);
  const std::vector<std::int64_t> offsets(5, 16);
  const std::vector<std::int64_t> lengths(5, 100);

  auto sent = setup.node.manager->SendBatch("peer-w", batch, offsets, lengths);

  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            "failed to send batch data to stream: failed to write batch: broken pipe");
  const std::string item = SummarizePacket(packet, 0, 100);
  EXPECT_EQ(capture.Count("SendBatch failed on selected stream: peer_id=peer-w, "
                          "selected_by=best_cache, packets=5, samples=[#0{" +
                          item + "}; #1{" + item + "}; #2{" + item + "}; ...+2 more], kind=data"),
            1u);
}

TEST(SendPath, BestStreamPathAllocatesNothing) {
  NodeWithBestStream setup("peer-fast", std::make_shared<InertConn>());
  ASSERT_TRUE(setup.stream);
  const auto packet = test_support::IPv4Packet({10, 0, 0, 4}, 3, 1400);
  buffer::Buffer buf = PacketAt(packet, 16);
  buffer::Buffer second = PacketAt(packet, 16);
  buffer::Buffer* batch[] = {&buf, &second};
  const std::int64_t offsets[] = {16, 16};
  const std::int64_t lengths[] = {1400, 1400};
  // The first calls on this thread may set up per-thread state.
  ASSERT_TRUE(setup.node.manager->SendZeroCopy("peer-fast", buf, 16, 1400));
  ASSERT_TRUE(setup.node.manager->SendBatch("peer-fast", batch, offsets, lengths));

  test_support::AllocationCount count;
  bool allSent = true;
  for (int i = 0; i < 100; ++i) {
    allSent = setup.node.manager->SendZeroCopy("peer-fast", buf, 16, 1400).has_value() && allSent;
    allSent =
        setup.node.manager->SendBatch("peer-fast", batch, offsets, lengths).has_value() && allSent;
  }
  long allocations = count.Stop();
  EXPECT_TRUE(allSent);
  EXPECT_EQ(allocations, 0);

  // The counter sees the allocations of a call that builds an error text.
  test_support::AllocationCount failing;
  EXPECT_FALSE(setup.node.manager->SendZeroCopy("nobody", buf, 16, 1400));
  EXPECT_GT(failing.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::connection::testing
