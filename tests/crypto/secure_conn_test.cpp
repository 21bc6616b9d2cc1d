// The sealed-record channel: its bytes on the wire (checked against the AEAD
// directly), reads that hand a record out in pieces, every way a hostile or
// broken peer can upset the reader, and real traffic over loopback TCP with a
// reader and a writer on each end at once.

#include "crypto/secure_conn.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/net/net_test_util.h"

namespace ostrel::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using net::testing::Async;
using net::testing::Finishes;
using net::testing::Pattern;
using net::testing::ReadExactly;

// A fixed 32-byte key shared by both ends, so records sealed by hand and by the channel open under
// each other.
constexpr std::array<std::uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                               12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                               23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// What a scripted connection saw and will hand out; shared with the test,
// since the SecureConn owns the connection itself.
struct Script {
  // Reads hand these bytes out in order; once all are read, Read fails with an end-of-stream
  // error.
  Bytes input;                                           // what reads hand out, then end of stream
  std::size_t readPos = 0;                               // how much of input has been read
  // The default is the largest size_t, so reads are limited only by the buffer and what is left.
  std::size_t readChunk = static_cast<std::size_t>(-1);  // at most this much per read
  // Each socket write call is kept whole, so a test can count records and compare each one
  // exactly.
  std::vector<Bytes> writes;                             // one entry per write call
  // Once set, every write fails with this error and nothing is stored.
  std::optional<Error> writeError;                       // fails every write when set
  // Counts Close calls on the wrapped connection, so a double close can be seen.
  int closes = 0;
  net::Deadline readDeadline;
  net::Deadline writeDeadline;
};

// A net::Conn driven by a shared Script: reads serve the script's input and writes are recorded
// into it, so a test can inspect the traffic after the SecureConn has taken ownership.
class ScriptConn final : public net::Conn {
 public:
  explicit ScriptConn(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (s_->readPos == s_->input.size()) return Fail(Error("EOF", ErrorKind::kEndOfStream));
    // Takes the smallest of the buffer, the bytes left and readChunk; with readChunk 1 every read
    // gives one byte.
    const std::size_t n = std::min({buf.size(), s_->input.size() - s_->readPos, s_->readChunk});
    std::copy_n(s_->input.begin() + long(s_->readPos), n, buf.begin());
    s_->readPos += n;
    return n;
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    // A set write error wins over recording, so no partial output is stored.
    if (s_->writeError) return Fail(*s_->writeError);
    s_->writes.emplace_back(data.begin(), data.end());
    return data.size();
  }
  Status Close() override {
    ++s_->closes;
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr("script", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("script", "remote"); }
  // Deadlines are only stored, so a test can check what the SecureConn passed on.
  Status SetReadDeadline(net::Deadline d) override {
    s_->readDeadline = d;
    return Ok();
  }
  Status SetWriteDeadline(net::Deadline d) override {
    s_->writeDeadline = d;
    return Ok();
  }

 private:
  // Shared with the test's Scripted, so the Script outlives the SecureConn that owns this
  // connection.
  std::shared_ptr<Script> s_;
};

// The test's handle on a scripted SecureConn: the Script to drive and inspect, and the channel
// wrapping it.
struct Scripted {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<SecureConn> conn;
};

Scripted wrapScripted(bool isClient, std::span<const std::uint8_t> key = kKey) {
  Scripted s;
  // isClient decides which direction's nonces this end seals under and which it expects to open.
  auto conn = WrapConn(std::make_unique<ScriptConn>(s.script), key, isClient);
  EXPECT_TRUE(conn) << conn.error().message();
  // If wrapping fails, conn stays null and the failure has already been recorded.
  if (conn) s.conn = std::move(*conn);
  return s;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The records one side sends for each of `writes`, as bytes on the wire.
std::vector<Bytes> recordsFrom(bool isClient, const std::vector<Bytes>& writes) {
  // Each record becomes its own socket write, so the returned list holds one record per entry.
  auto sender = wrapScripted(isClient);
  for (const auto& w : writes)
    EXPECT_TRUE(sender.conn->Write(w));
  return sender.script->writes;
}

// A record sealed by hand, for the cases the channel itself never sends.
Bytes sealRecord(std::uint8_t direction, std::uint64_t counter, const Bytes& plain) {
  // The AEAD is built straight from the key, outside the channel, so the channel's wire bytes are
  // checked against an independent seal.
  auto aead = NewSodiumAead(kKey);
  EXPECT_TRUE(aead);
  // Nonce layout: three zero bytes, the direction byte (0 for the dialler, 1 for the acceptor),
  // then the counter in big-endian from byte 4; the dialler's second record gets direction 0 and
  // counter 1.
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  nonce[3] = direction;
  StoreBE64(nonce.data() + 4, counter);
  Bytes record(kSecureHeaderSize + plain.size() + kAeadTagSize);
  // The header holds the ciphertext length, plaintext plus tag, as big-endian 16-bit; 10 plaintext
  // bytes give the tag size plus 10.
  StoreBE16(record.data(), static_cast<std::uint16_t>(plain.size() + kAeadTagSize));
  // No associated data; the ciphertext and tag go right after the header.
  EXPECT_TRUE((*aead)->Seal(nonce, plain, {}, std::span(record).subspan(kSecureHeaderSize)));
  return record;
}

TEST(SecureConnWire, EachRecordIsOneWriteSealedUnderItsDirectionAndCounter) {
  struct Case {
    const char* name;
    bool isClient;
    std::size_t writeSize;
    std::vector<std::size_t> recordPlainSizes;
  };
  // Sizes on and across the record limit: one byte, exactly full, one over (a full record plus 1),
  // and two full records plus 100.
  const Case cases[] = {
      {"dialler, one byte", true, 1, {1}},
      {"acceptor, one byte", false, 1, {1}},
      {"a full record", true, kSecureMaxPlaintext, {kSecureMaxPlaintext}},
      {"one byte over", false, kSecureMaxPlaintext + 1, {kSecureMaxPlaintext, 1}},
      {"three records",
       true,
       2 * kSecureMaxPlaintext + 100,
       {kSecureMaxPlaintext, kSecureMaxPlaintext, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pattern gives distinct content per case, so a record holding the wrong slice shows up.
    const Bytes data = Pattern(c.writeSize, 3);
    auto sender = wrapScripted(c.isClient);
    auto n = sender.conn->Write(data);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, data.size());
    const auto& writes = sender.script->writes;
    // One socket write per record, as many as the case expects.
    ASSERT_EQ(writes.size(), c.recordPlainSizes.size());
    std::size_t offset = 0;
    // Record i must carry the next plainSize bytes of the write, sealed under counter i, since
    // each direction's counter starts at 0.
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const std::size_t plainSize = c.recordPlainSizes[i];
      const Bytes plain(data.begin() + long(offset), data.begin() + long(offset + plainSize));
      offset += plainSize;
      // Byte for byte what the AEAD gives for this direction and counter:
      // header, ciphertext and tag, nothing in the clear.
      EXPECT_EQ(writes[i], sealRecord(c.isClient ? 0 : 1, i, plain)) << "record " << i;
      EXPECT_EQ(LoadBE16(writes[i].data()), plainSize + kAeadTagSize);
      // No record may be larger than the maximum frame, header included.
      EXPECT_LE(writes[i].size(), kSecureMaxFrameSize);
    }
    // The write counter ends at the number of records sent.
    EXPECT_EQ(sender.conn->WriteCounter(), writes.size());
  }
}

TEST(SecureConnWire, LaterWritesContinueTheCounter) {
  auto sender = wrapScripted(true);
  const Bytes a = Pattern(10, 1), b = Pattern(20, 2);
  ASSERT_TRUE(sender.conn->Write(a));
  ASSERT_TRUE(sender.conn->Write(b));
  ASSERT_EQ(sender.script->writes.size(), 2u);
  // The second Write call continues the count, so its record uses counter 1, not 0.
  EXPECT_EQ(sender.script->writes[1], sealRecord(0, 1, b));
}

TEST(SecureConnWire, EmptyWriteSendsNothing) {
  auto sender = wrapScripted(true);
  // An empty write reports 0 bytes and sends no record.
  auto n = sender.conn->Write({});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  const std::span<const std::uint8_t> parts[] = {{}, {}};
  // A gather of empty parts also sends nothing.
  ASSERT_TRUE(sender.conn->WriteV(parts));
  EXPECT_TRUE(sender.script->writes.empty());
  // No nonce is used up when nothing is sent.
  EXPECT_EQ(sender.conn->WriteCounter(), 0u);
}

// A multiplexer hands its frame header and body as two parts; they must not
// cost two records and two socket writes.
TEST(SecureConnWire, GatheredPartsShareRecords) {
  // 12 header bytes plus a full record of body make one record's worth plus 12.
  const Bytes header = Pattern(12, 1), body = Pattern(kSecureMaxPlaintext, 2);
  const Bytes empty;
  // An empty part in the middle must not end a record early.
  const std::span<const std::uint8_t> parts[] = {header, empty, body};
  auto sender = wrapScripted(true);
  auto n = sender.conn->WriteV(parts);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, header.size() + body.size());
  // The 12 + max bytes pack as one full record and one of 12 bytes, not as one record per part.
  ASSERT_EQ(sender.script->writes.size(), 2u);
  const Bytes all = concat({header, body});
  EXPECT_EQ(sender.script->writes[0],
            sealRecord(0, 0, Bytes(all.begin(), all.begin() + long(kSecureMaxPlaintext))));
  EXPECT_EQ(sender.script->writes[1],
            sealRecord(0, 1, Bytes(all.begin() + long(kSecureMaxPlaintext), all.end())));
}

TEST(SecureConnWire, WriteErrorOfTheConnectionComesBackUnchanged) {
  auto sender = wrapScripted(true);
  // The script fails every write with this error; the channel must pass on both its message and
  // its kind.
  sender.script->writeError = Error("broken pipe", ErrorKind::kClosed);
  auto n = sender.conn->Write(Pattern(5, 0));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "broken pipe");
  EXPECT_TRUE(n.error().Is(ErrorKind::kClosed));
}

TEST(SecureConnRead, SmallBufferTakesOneRecordInPiecesBeforeTheNext) {
  const Bytes first = Pattern(100, 1), second = Pattern(30, 2);
  auto receiver = wrapScripted(false);
  // The dialler's two records are read by an acceptor, the end that opens direction-0 nonces.
  receiver.script->input = concat(recordsFrom(true, {first, second}));
  // Size on the wire of the first record: header, 100 plaintext bytes, tag.
  const std::size_t firstRecordSize = kSecureHeaderSize + first.size() + kAeadTagSize;

  Bytes got;
  // Ten reads of 10 bytes drain the first 100-byte record.
  for (int i = 0; i < 10; ++i) {
    std::array<std::uint8_t, 10> buf{};
    // Each read is served from the already opened record, so the connection is read no further.
    auto n = receiver.conn->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_EQ(*n, 10u);
    got.insert(got.end(), buf.begin(), buf.end());
    // Nothing of the second record is read while the first lasts.
    EXPECT_EQ(receiver.script->readPos, firstRecordSize);
    // Only the first record has been opened, so the read counter stays at 1.
    EXPECT_EQ(receiver.conn->ReadCounter(), 1u);
  }
  EXPECT_EQ(got, first);

  // A large buffer still gets only the second record.
  Bytes big(1000);
  // Even with room for 1000 bytes, a read returns at most one record, here the 30 bytes of the
  // second.
  auto n = receiver.conn->Read(big);
  ASSERT_TRUE(n);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + long(*n)), second);
}

// After 20 of 25 bytes, the next read returns the 5 left and does not read the next record to fill
// the buffer.
TEST(SecureConnRead, ARemainderIsReturnedWithoutReadingMore) {
  const Bytes first = Pattern(25, 1);
  auto receiver = wrapScripted(false);
  receiver.script->input = concat(recordsFrom(true, {first, Pattern(5, 2)}));
  Bytes buf(20);
  // A failed read counts as 0 and fails the equality.
  ASSERT_EQ(receiver.conn->Read(buf).value_or(0), 20u);
  // Room for 20 more, but only the 5 left of the first record come back.
  auto n = receiver.conn->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), Bytes(first.begin() + 20, first.end()));
}

TEST(SecureConnRead, RecordsArrivingAByteAtATimeAreReassembled) {
  const Bytes data = Pattern(3000, 9);
  auto receiver = wrapScripted(false);
  receiver.script->input = concat(recordsFrom(true, {data}));
  // Every underlying read gives one byte, so the header and the body must each be built up across
  // many reads.
  receiver.script->readChunk = 1;
  auto got = ReadExactly(*receiver.conn, data.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data);
}

TEST(SecureConnRead, EmptyRecordReadsAsZeroBytes) {
  // The receiver here is the dialler, so the records it opens are sealed under direction 1.
  auto receiver = wrapScripted(true);
  receiver.script->input = concat({sealRecord(1, 0, {}), sealRecord(1, 1, {7, 8})});
  Bytes buf(10);
  auto n = receiver.conn->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  // An empty record gives a successful read of 0 bytes, which is not end of stream.
  EXPECT_EQ(*n, 0u);
  n = receiver.conn->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(*n)), (Bytes{7, 8}));
}

// Everything a broken or hostile peer can send the reader. Lengths are
// refused before any ciphertext is read; the rest fail to open.
TEST(SecureConnRead, BadInputIsRefused) {
  // One valid 100-byte record, used whole or with one change.
  const Bytes good = recordsFrom(true, {Pattern(100, 4)})[0];
  const Bytes twoRecords = concat(recordsFrom(true, {Pattern(10, 1), Pattern(10, 2)}));
  // Wire size of the first of two 10-byte records, used to split and reorder them.
  const std::size_t firstOfTwo = kSecureHeaderSize + 10 + kAeadTagSize;
  // A record whose header claims the given length, followed by 64 filler bytes that are never
  // opened.
  auto withHeader = [](std::uint16_t length) {
    Bytes b(kSecureHeaderSize + 64, 0x55);
    StoreBE16(b.data(), length);
    return b;
  };
  // The record with one bit flipped at the given offset.
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  // The header claims 4 bytes less: the record is cut, its tag is wrong.
  Bytes shortened = good;
  StoreBE16(shortened.data(), static_cast<std::uint16_t>(LoadBE16(good.data()) - 4));
  // The second record put first: it was sealed under counter 1 but is opened under 0.
  const Bytes secondThenFirst =
      concat({Bytes(twoRecords.begin() + long(firstOfTwo), twoRecords.end()),
              Bytes(twoRecords.begin(), twoRecords.begin() + long(firstOfTwo))});
  // The first record sent twice: the copy arrives when counter 1 is expected.
  const Bytes firstTwice =
      concat({Bytes(twoRecords.begin(), twoRecords.begin() + long(firstOfTwo)),
              Bytes(twoRecords.begin(), twoRecords.begin() + long(firstOfTwo))});
  std::array<std::uint8_t, 32> otherKey = kKey;
  otherKey[0] ^= 0xff;

  struct Case {
    const char* name;
    Bytes input;
    // How many reads succeed before the failing one.
    int goodReads;      // records that open before the failure
    std::string error;  // exact text, or a prefix when it ends in ": "
    // Length and decryption errors are generic; only a cut-off stream gives kEndOfStream.
    ErrorKind kind = ErrorKind::kGeneric;
    // The largest size_t means the read position is not checked.
    std::size_t consumed = static_cast<std::size_t>(-1);  // input read at the failure
    // The records were sealed by the dialler, so a receiver that is also the dialler is opening
    // its own direction.
    bool isClient = false;
    std::span<const std::uint8_t> key = kKey;
  };
  // The length cases expect a read position of 2: only the length header is read before the
  // refusal, so no ciphertext is consumed.
  const Case cases[] = {
      {"zero length", withHeader(0), 0, "invalid ciphertext length: too short", {}, 2},
      {"length 15", withHeader(15), 0, "invalid ciphertext length: too short", {}, 2},
      {"length 65526", withHeader(65526), 0, "invalid ciphertext length: too long", {}, 2},
      {"length 65535", withHeader(0xffff), 0, "invalid ciphertext length: too long", {}, 2},
      {"ciphertext bit", flipped(kSecureHeaderSize), 0, "decryption failed: "},
      {"tag bit", flipped(good.size() - 1), 0, "decryption failed: "},
      {"length shortened", shortened, 0, "decryption failed: "},
      {"wrong key", good, 0, "decryption failed: ", {}, good.size(), false, otherKey},
      {"own record reflected", good, 0, "decryption failed: ", {}, good.size(), true},
      {"record repeated", firstTwice, 1, "decryption failed: "},
      {"records reordered", secondThenFirst, 0, "decryption failed: "},
      {"truncated body", Bytes(good.begin(), good.begin() + 50), 0, "EOF", ErrorKind::kEndOfStream},
      {"truncated header", Bytes(good.begin(), good.begin() + 1), 0, "EOF",
       ErrorKind::kEndOfStream},
      {"nothing", {}, 0, "EOF", ErrorKind::kEndOfStream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh channel, so its counters start at 0.
    auto receiver = wrapScripted(c.isClient, c.key);
    receiver.script->input = c.input;
    // A buffer of a full record, so no good record is split over reads.
    Bytes buf(kSecureMaxPlaintext);
    for (int i = 0; i < c.goodReads; ++i)
      ASSERT_TRUE(receiver.conn->Read(buf));
    auto n = receiver.conn->Read(buf);
    // Prints how many bytes came back when a read that should fail succeeds.
    ASSERT_FALSE(n) << "read " << *n << " bytes";
    // An expected error ending in ": " is matched as a prefix, since the text after it comes from
    // the AEAD.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(n.error().message().starts_with(c.error)) << n.error().message();
    } else {
      EXPECT_EQ(n.error().message(), c.error);
    }
    EXPECT_EQ(n.error().kind(), c.kind) << n.error().message();
    if (c.consumed != static_cast<std::size_t>(-1)) {
      EXPECT_EQ(receiver.script->readPos, c.consumed);
    }
  }
}

// A record that fails still uses up its counter, so the next one (sealed
// with the next counter) opens: the failure is not a reason to stay stuck on
// one nonce.
TEST(SecureConnRead, AFailedRecordUsesUpItsCounter) {
  // Sealed under direction 0, counter 0, then its last tag byte flipped so it fails to open.
  Bytes bad = sealRecord(0, 0, Pattern(10, 1));
  bad.back() ^= 1;
  const Bytes next = Pattern(10, 2);
  auto receiver = wrapScripted(false);
  // The next record is sealed under counter 1, the one the reader moves on to after the failure.
  receiver.script->input = concat({bad, sealRecord(0, 1, next)});
  Bytes buf(64);
  ASSERT_FALSE(receiver.conn->Read(buf));
  // The failed record still advanced the read counter.
  EXPECT_EQ(receiver.conn->ReadCounter(), 1u);
  auto n = receiver.conn->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(*n)), next);
}

TEST(SecureConnWrap, RefusesKeysOfAnyOtherSize) {
  // Anything but 32 bytes is refused, empty and off-by-one alike.
  for (std::size_t size : {0, 31, 33}) {
    const Bytes key(size, 9);
    auto conn = WrapConn(std::make_unique<ScriptConn>(std::make_shared<Script>()), key, true);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), fmt::format("invalid key size: expected 32, got {}", size));
  }
}

TEST(SecureConnWrap, ClosesTheConnectionOnceAndForwardsTheRest) {
  auto s = wrapScripted(true);
  EXPECT_EQ(s.conn->LocalAddr().String(), "local");
  EXPECT_EQ(s.conn->RemoteAddr().String(), "remote");
  // A time point is compared as stored, so the deadline reaching the script must be the same
  // value.
  const TimePoint when = Clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(s.conn->SetReadDeadline(when));
  EXPECT_EQ(s.script->readDeadline, when);
  // A read deadline leaves the write deadline unset.
  EXPECT_FALSE(s.script->writeDeadline);
  // SetDeadline passes the deadline on to the write side as well.
  ASSERT_TRUE(s.conn->SetDeadline(when + std::chrono::seconds(1)));
  EXPECT_EQ(s.script->writeDeadline, when + std::chrono::seconds(1));
  ASSERT_TRUE(s.conn->Close());
  // A second Close still succeeds but does not reach the wrapped connection again.
  ASSERT_TRUE(s.conn->Close());
  EXPECT_EQ(s.script->closes, 1);
}

// Both ends over loopback TCP.
struct SecurePair {
  // Held so the listening socket lives as long as the pair.
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<SecureConn> client;
  std::unique_ptr<SecureConn> server;
};

// Wraps both ends of a loopback TCP pair with the same key, the client as dialler and the server
// as acceptor.
SecurePair makeSecurePair() {
  auto tcp = net::testing::MakeTcpPair();
  SecurePair pair;
  pair.listener = std::move(tcp.listener);
  // If the TCP pair failed, both ends stay null and the test's ASSERT stops it.
  if (!tcp.client || !tcp.server) return pair;
  auto client = WrapConn(std::move(tcp.client), kKey, true);
  auto server = WrapConn(std::move(tcp.server), kKey, false);
  EXPECT_TRUE(client && server);
  if (client) pair.client = std::move(*client);
  if (server) pair.server = std::move(*server);
  return pair;
}

TEST(SecureConnTcp, RoundTripsWritesOfEverySize) {
  auto pair = makeSecurePair();
  ASSERT_TRUE(pair.client && pair.server);
  // Sizes around the record limit and the maximum frame, plus 1 MiB spread over many records.
  const std::size_t sizes[] = {
      1, 1399, kSecureMaxPlaintext, kSecureMaxPlaintext + 1, kSecureMaxFrameSize, 1 << 20};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Both directions are run, since each seals under its own direction byte.
    for (bool fromClient : {true, false}) {
      SecureConn& from = fromClient ? *pair.client : *pair.server;
      SecureConn& to = fromClient ? *pair.server : *pair.client;
      const Bytes data = Pattern(size, static_cast<std::uint8_t>(size));
      // The write runs on its own thread, since a large write can block until the reader drains
      // the socket.
      auto writer = Async([&] { return from.Write(data); });
      auto got = ReadExactly(to, size);
      // Finishes is given a close of the writing end as its way to unblock a writer that does not
      // end.
      ASSERT_TRUE(Finishes(writer, [&] { (void)from.Close(); }));
      auto n = writer.get();
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, size);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, data);
    }
  }
}

TEST(SecureConnTcp, PeerCloseEndsTheStream) {
  auto pair = makeSecurePair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.client->Write(Pattern(10, 1)));
  // The ten bytes are sent before the close, so they must still be delivered.
  ASSERT_TRUE(pair.client->Close());
  ASSERT_TRUE(ReadExactly(*pair.server, 10));
  Bytes buf(10);
  // With the data read, the next read must report end of stream, not a decryption error.
  auto n = pair.server->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream)) << n.error().message();
}

// Each end writes and reads at once, with write sizes that straddle record
// boundaries, so both directions' state is in use by two threads per end.
TEST(SecureConnTcp, ReaderAndWriterRunAtOnceOnBothEnds) {
  auto pair = makeSecurePair();
  ASSERT_TRUE(pair.client && pair.server);
  // 3 MiB each way, so many records go out while the other direction is busy.
  const Bytes toServer = Pattern(3 << 20, 11), toClient = Pattern(3 << 20, 29);
  auto send = [](SecureConn& conn, const Bytes& data) -> Status {
    // Step sizes, used in turn, that straddle record boundaries: 1, 1400, a 70000-byte write over
    // several records, 12, exactly one full record, 333.
    const std::size_t steps[] = {1, 1400, 70000, 12, kSecureMaxPlaintext, 333};
    for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
      // The last write takes only what is left of the data.
      const std::size_t n = std::min(steps[i % std::size(steps)], data.size() - at);
      auto r = conn.Write(std::span(data).subspan(at, n));
      if (!r) return Fail(r.error());
      at += n;
    }
    return Ok();
  };
  // Closing both ends wakes any thread stuck in a read or a write.
  auto unblock = [&] {
    (void)pair.client->Close();
    (void)pair.server->Close();
  };
  // Four threads: each end has one writer and one reader running at once.
  auto clientWrites = Async([&] { return send(*pair.client, toServer); });
  auto serverWrites = Async([&] { return send(*pair.server, toClient); });
  auto clientReads = Async([&] { return ReadExactly(*pair.client, toClient.size()); });
  auto serverReads = Async([&] { return ReadExactly(*pair.server, toServer.size()); });
  // Each task must finish; if it does not, both ends are closed so the rest can end.
  ASSERT_TRUE(Finishes(clientWrites, unblock));
  ASSERT_TRUE(Finishes(serverWrites, unblock));
  ASSERT_TRUE(Finishes(clientReads, unblock));
  ASSERT_TRUE(Finishes(serverReads, unblock));
  EXPECT_TRUE(clientWrites.get());
  EXPECT_TRUE(serverWrites.get());
  auto atClient = clientReads.get();
  auto atServer = serverReads.get();
  ASSERT_TRUE(atClient) << atClient.error().message();
  ASSERT_TRUE(atServer) << atServer.error().message();
  // The received bytes are compared with operator== rather than printed, since a failure would
  // dump 3 MiB.
  EXPECT_TRUE(*atClient == toClient);
  EXPECT_TRUE(*atServer == toServer);
}

}  // namespace
}  // namespace ostrel::crypto
