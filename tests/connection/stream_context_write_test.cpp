// The writing side of StreamContext: control batching and large messages,
// the data writing loop, direct packet writes (single and batched), and
// queueing against a closing stream. Write counts matter as much as bytes:
// each stream write is a frame of the multiplexer.

#include <numeric>
#include <thread>

#include "connection/stream_context_fixture.h"

namespace ostrel::connection {
namespace {

using testing::AppendBE32;
using testing::ControlFrame;
using testing::DataFrame;
using testing::Pattern;
using testing::StreamContextTest;

// For a message of n bytes (type included), the control frame is n + 8 bytes: type, 4-byte length,
// n - 1 body bytes and a 4-byte end marker. writes lists the sizes of the resulting stream writes,
// in order.
struct BatchCase {
  const char* name;
  std::vector<std::size_t> messages;  // sizes, type byte included
  std::vector<std::size_t> writes;    // the stream writes they cost
};

class ControlBatchTest : public testing::StreamContextTest,
                         public ::testing::WithParamInterface<BatchCase> {};

TEST_P(ControlBatchTest, QueuedMessagesLeaveInTheExpectedWrites) {
  const BatchCase& c = GetParam();
  auto s = Make(kStreamKindControl);
  std::vector<std::uint8_t> expected;
  // Counts the queued messages per byte-pool size class, so that their return to the pool can be
  // checked class by class.
  std::map<std::size_t, std::size_t> perCapacity;
  // Queued before the loop starts, so that the loop finds them all waiting.
  for (std::size_t i = 0; i < c.messages.size(); ++i) {
    std::vector<std::uint8_t> content = Pattern(c.messages[i], static_cast<std::uint8_t>(i + 1));
    const auto frame = ControlFrame(content);
    expected.insert(expected.end(), frame.begin(), frame.end());
    buffer::Buffer m = Message(content);
    ++perCapacity[m.capacity()];
    ASSERT_TRUE(s->Write(m));
    // Write takes the buffer itself into the queue and leaves the caller's Buffer empty.
    EXPECT_EQ(m.capacity(), 0u) << "the queue owns a queued message";
  }
  s->StartLoops();
  // Close waits until every expected byte is written; closing earlier could drop queued messages.
  ASSERT_TRUE(stream->WaitForBytes(expected.size()));
  s->Close();

  EXPECT_EQ(stream->WriteSizes(), c.writes);
  EXPECT_EQ(stream->Written(), expected);
  // Every sent message went back to the byte pool.
  for (const auto& [capacity, count] : perCapacity) {
    EXPECT_EQ(bytes->idle(capacity), count) << "capacity " << capacity;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Batching, ControlBatchTest,
    ::testing::Values(
        BatchCase{"TenSmallMessagesInOneWrite", std::vector<std::size_t>(10, 100), {1080}},
        BatchCase{"MessageOf4096IsBatched", {4096}, {4104}},
        BatchCase{"MessageOf4097GoesAloneInFourWrites", {4097}, {1, 4, 4096, 4}},
        BatchCase{"BatchFilledToExactly8192", {4088, 4088}, {8192}},
        BatchCase{"OverflowingMessageFlushesTheBatchFirst", {4088, 4089}, {4096, 4097}},
        BatchCase{"LargeMessageSplitsTheBatch", {100, 5000, 100}, {108, 1, 4, 4999, 4, 108}},
        BatchCase{"TypeByteWithOneByteBody", {2, 2}, {20}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamContextTest, DataWritingLoopSendsLengthThenPacket) {
  auto s = Make(kStreamKindData);
  const auto packet = Pattern(1400, 9);
  buffer::Buffer m = Message(packet);
  ASSERT_TRUE(s->Write(m));
  s->StartLoops();
  ASSERT_TRUE(stream->WaitForBytes(1404));
  s->Close();
  // The data loop writes the 4-byte length and the packet as two separate writes, so a 1400-byte
  // packet costs writes of 4 and 1400.
  EXPECT_EQ(stream->WriteSizes(), (std::vector<std::size_t>{4, 1400}));
  EXPECT_EQ(stream->Written(), DataFrame(packet));
}

TEST_F(StreamContextTest, FailedLoopWriteEndsTheStream) {
  for (StreamKind kind : {kStreamKindControl, kStreamKindData}) {
    SCOPED_TRACE(StreamKindText(kind));
    // Each round replaces the fixture's stream before Make, so the new context gets a
    // RecordingStream whose writes fail.
    stream = std::make_shared<testing::RecordingStream>();
    stream->FailWrites();
    auto s = Make(kind);
    buffer::Buffer m = Message(Pattern(50, 1));
    ASSERT_TRUE(s->Write(m));
    s->StartLoops();
    ASSERT_TRUE(Ended(*s));
    EXPECT_FALSE(s->IsActive());

    buffer::Buffer late = Message(Pattern(50, 2));
    // Once the failed write has ended the stream, Write refuses new messages and leaves them in
    // the caller's buffer.
    auto queued = s->Write(late);
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message(), "stream is closed");
    EXPECT_EQ(late.length(), 50u) << "a refused message stays with the caller";
  }
}

TEST_F(StreamContextTest, WriteRacingCloseNeverLosesTheMessage) {
  auto s = Make(kStreamKindControl);
  // No loops: fill the queue so that the next Write has to wait.
  for (std::size_t i = 0; i < kStreamQueueCapacity; ++i) {
    buffer::Buffer m = Message(Pattern(10, 1));
    // No loops run, so nothing drains the queue; after kStreamQueueCapacity messages it is full.
    ASSERT_TRUE(s->Write(m));
  }
  buffer::Buffer waiting = Message(Pattern(10, 2));
  Status result;
  // The writer blocks for room in the full queue. Whether Close lands before or during that Write,
  // the call must fail and the message must stay with the writer.
  std::thread writer([&] { result = s->Write(waiting); });
  s->Close();
  writer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stream is closed");
  EXPECT_EQ(waiting.length(), 10u);
  EXPECT_FALSE(s->IsActive());
  EXPECT_TRUE(stream->closed());
  s->Close();  // a second Close does nothing
}

// --- direct packet writes ---------------------------------------------------

struct DirectCase {
  const char* name;
  std::int64_t offset;
  std::int64_t length;
  // A buffer of 200 bytes is used, so offset + length up to 200 is in range. A zero or negative
  // length succeeds without writing anything.
  std::string error;                // empty: success
  std::vector<std::size_t> writes;  // stream writes it costs
};

class DirectWriteTest : public testing::StreamContextTest,
                        public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectWriteTest, FramesThePacket) {
  const DirectCase& c = GetParam();
  auto s = Make(kStreamKindData);
  std::vector<std::uint8_t> buf = Pattern(200, 3);
  const std::vector<std::uint8_t> before = buf;
  // offset and length are counted in buffer bytes.
  auto status = s->WriteDirectDataFromBuffer(std::span(buf), c.offset, c.length);
  if (!c.error.empty()) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  } else {
    EXPECT_TRUE(status) << status.error().message();
  }
  EXPECT_EQ(stream->WriteSizes(), c.writes);
  if (c.writes.empty()) {
    EXPECT_EQ(buf, before);
    return;
  }
  const auto start = static_cast<std::size_t>(c.offset);
  const auto size = static_cast<std::size_t>(c.length);
  const std::vector<std::uint8_t> packet(before.begin() + start, before.begin() + start + size);
  EXPECT_EQ(stream->Written(), DataFrame(packet));
  // With at least 4 bytes of headroom, the 4-byte length is stored just before the packet and the
  // frame goes out in one write. With less headroom the buffer is left untouched, and the length
  // and packet go out as two writes.
  if (c.offset >= 4) {
    // Framed in place: the length now sits in the 4 bytes before the packet
    // and nothing else changed.
    std::vector<std::uint8_t> framed = before;
    StoreBE32(framed.data() + start - 4, static_cast<std::uint32_t>(size));
    EXPECT_EQ(buf, framed);
  } else {
    EXPECT_EQ(buf, before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Direct, DirectWriteTest,
    ::testing::Values(DirectCase{"HeadroomOf16IsOneWrite", 16, 100, "", {104}},
                      DirectCase{"HeadroomOf4IsOneWrite", 4, 196, "", {200}},
                      DirectCase{"HeadroomOf2IsTwoWrites", 2, 100, "", {4, 100}},
                      DirectCase{"ZeroLengthSendsNothing", 0, 0, "", {}},
                      DirectCase{"NegativeLengthSendsNothing", 16, -1, "", {}},
                      DirectCase{"NegativeOffset", -1, 10, "invalid buffer range", {}},
                      DirectCase{"RangePastTheEnd", 150, 51, "invalid buffer range", {}},
                      DirectCase{"RangeToTheEnd", 150, 50, "", {54}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamContextTest, DirectWriteFailuresNameTheStep) {
  struct Case {
    std::int64_t offset;
    std::size_t writesAllowed;
    std::string error;
  } cases[] = {
      {16, 0, "failed to write frame: write refused by test"},
      {2, 0, "failed to write length: write refused by test"},
      {2, 1, "failed to write payload: write refused by test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    stream = std::make_shared<testing::RecordingStream>();
    // Lets the given number of writes succeed and fails the next one. The error names whichever
    // step failed: the single framed write, the length or the payload.
    stream->FailWritesAfter(c.writesAllowed);
    auto s = Make(kStreamKindData);
    std::vector<std::uint8_t> buf(100);
    auto status = s->WriteDirectDataFromBuffer(std::span(buf), c.offset, 20);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
  }
}

TEST_F(StreamContextTest, DirectWritesNeedADataStream) {
  auto s = Make(kStreamKindControl);
  std::vector<std::uint8_t> buf(100);
  const std::span<const std::uint8_t> one[] = {buf};
  const std::int64_t offsets[] = {0};
  const std::int64_t lengths[] = {10};
  // Both the single and the batched direct write are data-only. A control stream refuses them
  // before writing anything.
  auto direct = s->WriteDirectDataFromBuffer(std::span(buf), 16, 10);
  auto batch = s->WriteDirectDataBatch(one, offsets, lengths);
  ASSERT_FALSE(direct);
  ASSERT_FALSE(batch);
  EXPECT_EQ(direct.error().message(), "invalid stream kind");
  EXPECT_EQ(batch.error().message(), "invalid stream kind");
  EXPECT_TRUE(stream->Writes().empty());
}

TEST_F(StreamContextTest, PoolBufferOffsetsCountFromTheStorageStart) {
  auto s = Make(kStreamKindData);
  buffer::Buffer b = packets->Get();
  const auto packet = Pattern(60, 4);
  std::copy(packet.begin(), packet.end(), b.data() + 16);
  // Even though the buffer's window starts at 16, the offset given to the write is counted from
  // the start of the storage.
  b.SetWindow(16, 60);
  ASSERT_TRUE(s->WriteDirectDataFromBuffer(b, 16, 60));
  // 4 length bytes plus 60 packet bytes are framed in place into a single 64-byte write.
  EXPECT_EQ(stream->WriteSizes(), (std::vector<std::size_t>{64}));
  EXPECT_EQ(stream->Written(), DataFrame(packet));
}

// Batches of 1400-byte packets: 46 frames (64 584 bytes) fit a packet
// buffer, 47 (65 988 bytes) take a byte-pool buffer. Which pool lent the
// buffer shows in which one holds an idle buffer afterwards.
TEST_F(StreamContextTest, BatchTakesItsBufferFromThePoolItFits) {
  for (std::size_t count : {46u, 47u}) {
    SCOPED_TRACE(count);
    stream = std::make_shared<testing::RecordingStream>();
    // Fresh pools each round, so the idle counts below show only this round's batch buffer.
    bytes = buffer::NewBytePool();
    packets = buffer::NewPacketPool();
    auto s = Make(kStreamKindData);

    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::span<const std::uint8_t>> bufs;
    std::vector<std::int64_t> offsets, lengths;
    std::vector<std::uint8_t> expected;
    for (std::size_t i = 0; i < count; ++i) {
      // Each storage is 1416 bytes with the 1400-byte packet at offset 16, so each frame is 1404
      // bytes.
      storage.push_back(Pattern(1416, static_cast<std::uint8_t>(i)));
    }
    for (std::size_t i = 0; i < count; ++i) {
      bufs.emplace_back(storage[i]);
      offsets.push_back(16);
      lengths.push_back(1400);
      const auto frame = DataFrame({storage[i].begin() + 16, storage[i].end()});
      expected.insert(expected.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(s->WriteDirectDataBatch(bufs, offsets, lengths));
    // However many packets the batch holds, it is packed and sent as one write of count × 1404
    // bytes.
    EXPECT_EQ(stream->WriteSizes(), std::vector<std::size_t>{count * 1404});
    EXPECT_EQ(stream->Written(), expected);
    const bool fitsPacket = count * 1404 <= buffer::kPacketBufferSize;
    EXPECT_EQ(fitsPacket, count == 46);
    EXPECT_EQ(packets->idle(), fitsPacket ? 1u : 0u);
    EXPECT_EQ(packets->outstanding(), 0);
    EXPECT_EQ(bytes->idle(buffer::ByteBufferCapacity(count * 1404)), fitsPacket ? 0u : 1u);
  }
}

TEST_F(StreamContextTest, BatchOfPoolBuffersMatchesTheirWindows) {
  auto s = Make(kStreamKindData);
  std::vector<buffer::Buffer> held;
  std::vector<buffer::Buffer*> bufs;
  // The middle entry has length 0 but is still framed, as 4 bytes of zero length. Unlike a single
  // direct write, the batch does not skip it: 104 + 4 + 34 = 142 bytes go out in one write.
  std::vector<std::int64_t> offsets{16, 4, 0}, lengths{100, 0, 30};
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    held.push_back(packets->Get());
    const auto packet = Pattern(static_cast<std::size_t>(lengths[i]), static_cast<std::uint8_t>(i));
    std::copy(packet.begin(), packet.end(), held.back().data() + offsets[i]);
    const auto frame = DataFrame(packet);
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  for (auto& b : held)
    bufs.push_back(&b);
  ASSERT_TRUE(s->WriteDirectDataBatch(std::span<buffer::Buffer* const>(bufs), offsets, lengths));
  EXPECT_EQ(stream->WriteSizes(), std::vector<std::size_t>{expected.size()});
  EXPECT_EQ(stream->Written(), expected);
}

TEST_F(StreamContextTest, BatchRefusesBadListsAndReportsWriteFailure) {
  auto s = Make(kStreamKindData);
  std::vector<std::uint8_t> a(100), b(100);
  const std::span<const std::uint8_t> two[] = {a, b};
  const std::int64_t offsets[] = {0, 0};
  const std::int64_t lengths[] = {10, 10};
  const std::int64_t tooLong[] = {10, 101};
  const std::int64_t negative[] = {10, -1};

  // An empty batch succeeds with nothing to write.
  EXPECT_TRUE(s->WriteDirectDataBatch(std::span<const std::span<const std::uint8_t>>(), {}, {}));
  struct Case {
    const char* name;
    std::span<const std::int64_t> offsets, lengths;
  } refused[] = {
      {"fewer offsets", std::span(offsets).first(1), lengths},
      {"fewer lengths", offsets, std::span(lengths).first(1)},
      {"past the end", offsets, tooLong},
      {"negative length", offsets, negative},
  };
  // Offset and length lists shorter than the buffer list, a range past a buffer's end (0 + 101 >
  // 100) and a negative length are all refused with the same error. None of them writes anything.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto status = s->WriteDirectDataBatch(two, c.offsets, c.lengths);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "invalid buffer range");
  }
  EXPECT_TRUE(stream->Writes().empty());

  stream->FailWrites();
  auto failed = s->WriteDirectDataBatch(two, offsets, lengths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to write batch: write refused by test");
  // The batch was packed into a pool buffer. Even when the write fails, that buffer is back and
  // none is left lent.
  EXPECT_EQ(packets->outstanding(), 0) << "the packed buffer goes back on failure too";
}

}  // namespace
}  // namespace ostrel::connection
