// The reading side of StreamContext: control chunks onto the read queue,
// data frames into packet buffers with headroom, the limits of both framings,
// and what happens to a buffer nobody takes. Also the stream's log text.

#include <mutex>
#include <thread>

#include "connection/stream_context_fixture.h"
#include "logger/capture.h"

namespace ostrel::connection {
namespace {

using namespace std::chrono_literals;
using testing::AppendBE32;
using testing::ControlFrame;
using testing::DataFrame;
using testing::Pattern;
using testing::StreamContextTest;

using Bytes = std::vector<std::uint8_t>;

// Concatenates the parts in order, so a case can spell out a raw wire layout that ControlFrame
// cannot make, such as one type byte followed by several chunks.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The four big-endian bytes of v, the same layout the stream uses for every length; BE32(2) gives
// {0, 0, 0, 2}.
Bytes BE32(std::uint32_t v) {
  Bytes out;
  AppendBE32(out, v);
  return out;
}

// Type byte + chunk, the way a message arrives on the read queue.
Bytes Msg(std::uint8_t type, const Bytes& chunk) {
  return Join({{type}, chunk});
}

// Each case feeds its whole input and then the end of input. messages lists what the read queue
// must hold afterwards, in order, each as its type byte followed by one chunk.
struct ControlReadCase {
  const char* name;
  Bytes input;
  std::vector<Bytes> messages;
  std::string warning;  // a logged line that must appear, if any
};

std::vector<ControlReadCase> ControlReadCases() {
  const Bytes largest = Pattern(kMaxControlChunk, 5);
  // A control frame is a type byte and then length-prefixed chunks up to a zero length. Each chunk
  // becomes a message of its own with that type, and a type followed at once by a zero length
  // delivers nothing. A chunk or length cut short by the end of input delivers nothing and is not
  // warned about. One byte over kMaxControlChunk ends the stream and logs the warning.
  return {
      {"OneChunk", ControlFrame({5, 'a', 'b', 'c'}), {{5, 'a', 'b', 'c'}}, ""},
      {"MessagesInOrder",
       Join({ControlFrame({1, 'x'}), ControlFrame({2, 'y', 'z'})}),
       {{1, 'x'}, {2, 'y', 'z'}},
       ""},
      {"EachChunkIsAMessageOfTheSameType",
       Join({{33}, BE32(2), {'x', 'y'}, BE32(1), {'z'}, BE32(0)}),
       {{33, 'x', 'y'}, {33, 'z'}},
       ""},
      {"EmptyMessageIsSkipped", Join({{9}, BE32(0), ControlFrame({5, 'q'})}), {{5, 'q'}}, ""},
      {"LargestChunkIsDelivered",
       Join({{34}, BE32(kMaxControlChunk), largest, BE32(0)}),
       {Msg(34, largest)},
       ""},
      {"OversizedChunkEndsTheStream",
       Join({{34}, BE32(kMaxControlChunk + 1), Pattern(kMaxControlChunk + 1, 5), BE32(0)}),
       {},
       "Data stream frame too large, closing stream: peer_id=peer-A, data_len=65553, "
       "kind=control, stream_id=7, active=true, session=nil"},
      {"TruncatedChunkDeliversNothing",
       Join({ControlFrame({1, 'k'}), {5}, BE32(10), {1, 2, 3}}),
       {{1, 'k'}},
       ""},
      {"TruncatedLengthEndsQuietly", Join({{5}, {0, 0}}), {}, ""},
  };
}

class ControlReadTest : public testing::StreamContextTest,
                        public ::testing::WithParamInterface<ControlReadCase> {};

// The input is fed and ended before StartLoops, so the read loop finds all of it at once and stops
// at the end of input or at the bad chunk.
TEST_P(ControlReadTest, DeliversTypeByteAndChunk) {
  const ControlReadCase& c = GetParam();
  logger::ScopedLogCapture logs;
  auto s = Make(kStreamKindControl);
  stream->Feed(c.input);
  stream->FeedEnd();
  s->StartLoops();
  // The loop ends at the end of the input (or at the bad chunk) and has
  // queued everything by then.
  ASSERT_TRUE(Ended(*s));
  EXPECT_FALSE(s->IsActive());
  // Ending the loops also closes the underlying RecordingStream, not only the context.
  EXPECT_TRUE(stream->closed());

  std::vector<Bytes> got;
  // TryRecv drains without blocking, and the queued messages stay readable after the stream has
  // ended.
  while (auto m = s->ReadCh()->TryRecv())
    got.emplace_back(m->bytes().begin(), m->bytes().end());
  EXPECT_EQ(got, c.messages);
  // With no expected warning there must be no WARN line at all, so a clean end or a cut-short
  // chunk ends quietly.
  if (!c.warning.empty()) {
    EXPECT_EQ(logs.Count(c.warning), 1u);
  } else {
    EXPECT_EQ(logs.Count("WARN"), 0u);
  }
}

// The case name becomes the test name, so each name must stay a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Control, ControlReadTest, ::testing::ValuesIn(ControlReadCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamContextTest, CloseDropsTheMessageBeingDelivered) {
  auto s = Make(kStreamKindControl);
  // One message more than the read queue holds: the loop is left holding
  // the last one, waiting for room, with only its end marker unread.
  for (std::size_t i = 0; i <= kStreamQueueCapacity; ++i) {
    // Each frame is 13 bytes: type 1, a 4-byte length, 4 body bytes and a 4-byte end marker. The
    // loop fills the queue with kStreamQueueCapacity messages, reads the last chunk and blocks,
    // leaving 4 bytes unread.
    stream->Feed(ControlFrame({1, 2, 3, 4, 5}));
  }
  s->StartLoops();
  // Polls for up to about 10 s until the loop reaches that blocked state. Close must come after
  // this point, or it would test something else.
  for (int i = 0; i < 10000 && (stream->Unread() > 4 || s->ReadCh()->size() < kStreamQueueCapacity);
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(stream->Unread(), 4u);
  ASSERT_EQ(s->ReadCh()->size(), kStreamQueueCapacity);

  s->Close();
  EXPECT_TRUE(s->ReadCh()->closed());
  EXPECT_EQ(s->ReadCh()->size(), kStreamQueueCapacity) << "nothing was delivered after Close";
  // The message in hand is 5 bytes (type plus 4 body bytes), so it came from the byte pool's size
  // class for 5. It must be the one idle buffer of that class after Close.
  const std::size_t capacity = buffer::ByteBufferCapacity(5);
  EXPECT_EQ(bytes->idle(capacity), 1u) << "the message in hand went back to the pool";
}

// --- data frames -------------------------------------------------------------

// Collects what the inbound handler is given; takes every buffer unless told
// to decline.
struct Inbound {
  // Guards the fields below, because the handler runs on the stream's read loop while the test
  // thread reads them.
  std::mutex mu;
  std::vector<buffer::Buffer> packets;
  std::vector<std::string> peers;
  bool take = true;

  DataHandler Handler() {
    return [this](const std::string& peer, buffer::Buffer& packet) {
      std::lock_guard lock(mu);
      peers.push_back(peer);
      // Returning false declines the packet. The buffer then stays with the loop, which returns it
      // to the pool (see DeclinedPacketIsLoggedAndReturned).
      if (!take) return false;
      packets.push_back(std::move(packet));
      return true;
    };
  }
};

TEST_F(StreamContextTest, DataFramesLandAtOffset16UpToTheLimit) {
  logger::ScopedLogCapture logs;
  Inbound inbound;
  auto s = Make(kStreamKindData, inbound.Handler());
  const Bytes small = Pattern(20, 1);
  const Bytes largest = Pattern(kMaxDataPacket, 2);
  // Each zero-length frame comes before a real one. It must be skipped without ending the stream
  // or calling the handler, so exactly two packets arrive.
  stream->Feed(Join({BE32(0), DataFrame(small), BE32(0), DataFrame(largest)}));
  s->StartLoops();
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(inbound.mu);
      if (inbound.packets.size() == 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(s->IsActive()) << "zero-length frames do not end the stream";
  EXPECT_TRUE(s->GetLastRecvAt().has_value());

  // One byte over the limit ends the stream; what follows is never read.
  stream->Feed(Join({BE32(kMaxDataPacket + 1), DataFrame(small)}));
  ASSERT_TRUE(Ended(*s));
  EXPECT_FALSE(s->IsActive());
  EXPECT_EQ(logs.Count("WARN"), 0u);

  std::lock_guard lock(inbound.mu);
  ASSERT_EQ(inbound.packets.size(), 2u);
  const Bytes* want[] = {&small, &largest};
  for (std::size_t i = 0; i < 2; ++i) {
    const buffer::Buffer& p = inbound.packets[i];
    EXPECT_EQ(p.offset(), 0u);
    // Each packet buffer starts at offset 0, with kPacketHeadroom bytes ahead of the payload. A
    // 20-byte packet therefore has length kPacketHeadroom + 20.
    EXPECT_EQ(p.length(), kPacketHeadroom + want[i]->size());
    EXPECT_EQ(Bytes(p.bytes().begin() + kPacketHeadroom, p.bytes().end()), *want[i]);
  }
  EXPECT_EQ(inbound.peers, (std::vector<std::string>{"peer-A", "peer-A"}));
  // The pool still counts both buffers as lent, because the handler kept them.
  EXPECT_EQ(packets->outstanding(), 2) << "taken buffers belong to the handler";
}

TEST_F(StreamContextTest, DeclinedPacketIsLoggedAndReturned) {
  logger::ScopedLogCapture logs;
  Inbound inbound;
  inbound.take = false;
  auto s = Make(kStreamKindData, inbound.Handler());
  // ICMP echo request 10.0.0.1 -> 10.0.0.2, header and ICMP type/code only.
  Bytes packet(22, 0);
  // This is the IPv4 header layout: 0x45 is version 4 with a 5-word header, byte 9 is the protocol
  // (1 is ICMP), bytes 12 to 15 and 16 to 19 are the addresses, and byte 20 is the ICMP type. The
  // log line describes the packet from these bytes.
  packet[0] = 0x45;
  packet[9] = 1;
  for (std::uint8_t i : {0, 1, 2, 3}) {
    packet[12 + i] = Bytes{10, 0, 0, 1}[i];
    packet[16 + i] = Bytes{10, 0, 0, 2}[i];
  }
  packet[20] = 8;
  stream->Feed(DataFrame(packet));
  stream->FeedEnd();
  s->StartLoops();
  ASSERT_TRUE(Ended(*s));
  EXPECT_EQ(logs.Count("Data stream packet dropped by inbound handler: peer_id=peer-A, "
                       "packet={ip=4, proto=icmp, src=10.0.0.1, dst=10.0.0.2, len=22, "
                       "icmp_type=echo_request(8), icmp_code=0}, kind=data, stream_id=7, "
                       "active=true, session=nil"),
            1u);
  // The declined buffer went back to the packet pool: nothing is lent and one buffer is idle.
  EXPECT_EQ(packets->outstanding(), 0);
  EXPECT_EQ(packets->idle(), 1u);
}

TEST_F(StreamContextTest, DescribeNamesKindNumberAndState) {
  EXPECT_EQ(DescribeStreamContext(nullptr), "stream=nil");
  EXPECT_EQ(DescribeSession(nullptr), "session=nil");
  struct Case {
    StreamKind kind;
    const char* text;
  } cases[] = {
      {kStreamKindControl, "kind=control, stream_id=7, active=true, session=nil"},
      {kStreamKindData, "kind=data, stream_id=7, active=true, session=nil"},
      {3, "kind=unknown(3), stream_id=7, active=true, session=nil"},
  };
  for (const Case& c : cases) {
    auto s = Make(c.kind);
    EXPECT_EQ(DescribeStreamContext(s.get()), c.text);
  }
  auto closed = Make(kStreamKindData);
  closed->Close();
  EXPECT_EQ(DescribeStreamContext(closed.get()),
            "kind=data, stream_id=7, active=false, session=nil");
}

TEST_F(StreamContextTest, UnknownKindEndsAtOnce) {
  // Kind 3 is neither control nor data. Such a stream gets no read queue, and its loops end at
  // once without reading.
  auto s = Make(3);
  stream->Feed(ControlFrame({1, 2}));
  s->StartLoops();
  ASSERT_TRUE(Ended(*s));
  EXPECT_FALSE(s->IsActive());
  EXPECT_EQ(s->ReadCh(), nullptr);
  // ControlFrame({1, 2}) is 1 + 4 + 1 + 4 = 10 bytes, and all 10 must still be unread.
  EXPECT_EQ(stream->Unread(), 10u) << "nothing was read";
}

}  // namespace
}  // namespace ostrel::connection
