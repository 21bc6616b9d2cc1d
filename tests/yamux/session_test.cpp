// Two sessions over a loopback TCP pair (or one session facing a raw socket
// that plays a broken peer): streams both ways, windows under a slow reader,
// half-close and reset, pings and keep-alive, go-away, refusals, and Close
// waking every blocked call.

#include "yamux/session.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/errors.h"
#include "base/net/net_test_util.h"
#include "logger/capture.h"
#include "yamux/frame.h"
#include "yamux/stream.h"

namespace ostrel::yamux {
namespace {

using namespace std::chrono_literals;
using net::testing::Async;
using net::testing::Finishes;
using net::testing::Pattern;
using net::testing::ReadExactly;
using Bytes = std::vector<std::uint8_t>;

// Turns keep-alive off so no background pings mix with a test's frames, and caps connection
// writes, stream opens and stream closes at 5 s each. Tests that need other values copy this and
// change fields.
Config TestConfig() {
  Config config;
  config.enable_keepalive = false;
  config.connection_write_timeout = 5s;
  config.stream_open_timeout = 5s;
  config.stream_close_timeout = 5s;
  return config;
}

// Both sessions run over the two ends of one loopback connection. Either pointer stays null if its
// Create failed, so tests check both before going on.
struct Pair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot return from a function that returns
// a value. A failed Create instead leaves its pointer null, and the caller's
// ASSERT_TRUE(pair.client && pair.server) stops the test.
Pair MakePair(const Config& clientConfig = TestConfig(),
              const Config& serverConfig = TestConfig()) {
  auto tcp = net::testing::MakeTcpPair();
  Pair pair;
  auto client = Session::Create(std::shared_ptr<net::Conn>(std::move(tcp.client)), Role::kClient,
                                clientConfig);
  auto server = Session::Create(std::shared_ptr<net::Conn>(std::move(tcp.server)), Role::kServer,
                                serverConfig);
  EXPECT_TRUE(client) << client.error().message();
  EXPECT_TRUE(server) << server.error().message();
  if (client) pair.client = *client;
  if (server) pair.server = *server;
  return pair;
}

// One session and the raw socket of its peer, for scripting a peer by hand.
struct RawPeer {
  std::shared_ptr<Session> session;
  std::unique_ptr<net::TcpConn> raw;
  std::unique_ptr<net::TcpListener> listener;
};

// The session always takes the tcp.server end of the connection, whatever its role. With
// Role::kClient it acts as a client on that end and the raw socket plays the server. The listener
// is moved out with the raw socket so it is kept for as long as the RawPeer.
RawPeer MakeRawPeer(const Config& config, Role role = Role::kServer) {
  auto tcp = net::testing::MakeTcpPair();
  RawPeer peer;
  auto session = Session::Create(std::shared_ptr<net::Conn>(std::move(tcp.server)), role, config);
  EXPECT_TRUE(session) << session.error().message();
  if (session) peer.session = *session;
  peer.raw = std::move(tcp.client);
  peer.listener = std::move(tcp.listener);
  return peer;
}

// Encodes the header into the first kHeaderSize bytes, appends the payload and sends the whole
// frame with a single Write. The header's length field is taken as the caller set it and is not
// derived from the payload.
Status WriteFrame(net::Conn& conn, const Header& header, const Bytes& payload = {}) {
  Bytes frame(kHeaderSize);
  EncodeHeader(header, std::span(frame).first<kHeaderSize>());
  frame.insert(frame.end(), payload.begin(), payload.end());
  auto n = conn.Write(frame);
  if (!n) return Fail(n.error());
  return Ok();
}

// Reads exactly kHeaderSize bytes and decodes them. A short read and a decode error both come back
// as the failure.
Result<Header> ReadFrameHeader(net::Conn& conn) {
  auto bytes = ReadExactly(conn, kHeaderSize);
  if (!bytes) return Fail(bytes.error());
  return DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(bytes->data(), kHeaderSize));
}

// Reads frames until one matches, skipping payloads; bounded by count.
Result<Header> ReadUntil(net::Conn& conn, FrameType type, std::uint16_t flag = 0) {
  // The 1000-frame cap keeps a peer that never sends the wanted frame from looping forever. Frames
  // of other types are read and dropped.
  for (int i = 0; i < 1000; ++i) {
    auto header = ReadFrameHeader(conn);
    if (!header) return header;
    // Only data frames have payload bytes after the header. For other types the length field holds
    // a value instead: a go-away's code, as checked further down, is one such value. So only data
    // payloads are skipped, and this happens before the match test, so even a matched data frame
    // has its payload consumed.
    if (header->type == static_cast<std::uint8_t>(FrameType::kData) && header->length > 0) {
      if (auto skipped = ReadExactly(conn, header->length); !skipped) return Fail(skipped.error());
    }
    // A flag of 0 accepts any flags. Otherwise the frame must carry that flag.
    if (header->type == static_cast<std::uint8_t>(type) && (flag == 0 || header->Has(flag))) {
      return header;
    }
  }
  return Fail(Error("frame never came"));
}

// Reads until end of stream, which counts as success, so a stream closed without data yields an
// empty vector. Any other error fails and throws away what was read so far.
Result<Bytes> ReadToEnd(net::Conn& conn) {
  Bytes out;
  std::array<std::uint8_t, 8192> chunk;
  for (;;) {
    auto n = conn.Read(chunk);
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) return out;
      return Fail(n.error());
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Mixes each byte in with an xor and then a 64-bit wrapping multiply. Bytes that are reordered or
// shifted change the result, so two multi-mebibyte buffers can be compared without printing either
// one on failure.
std::uint64_t Checksum(const Bytes& bytes) {
  std::uint64_t sum = 1469598103934665603ull;
  for (std::uint8_t b : bytes)
    sum = (sum ^ b) * 1099511628211ull;
  return sum;
}

TEST(YamuxSessionTest, ManyStreamsBothWaysEchoIntact) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  // The sizes are 100000 + i bytes, so no two streams carry the same length. An echo that comes
  // back truncated or on the wrong stream shows up in its size.
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = 100 * 1000;

  // Each side echoes what the other side's streams send.
  const auto echo = [](std::shared_ptr<Session> session) {
    // Accepts exactly kStreams streams, the number the other side opens. It stops early if an
    // accept fails, for example once the session closes. Each stream gets its own thread so that
    // one slow echo does not hold up the next accept.
    std::vector<std::thread> handlers;
    for (int i = 0; i < kStreams; ++i) {
      auto stream = session->AcceptStream(Background());
      if (!stream) break;
      handlers.emplace_back([s = *stream] {
        auto data = ReadToEnd(*s);
        // The whole request is read before the reply goes out. The handler therefore returns only
        // after the driver's CloseWrite arrives.
        if (data) (void)s->Write(*data);
        (void)s->Close();
      });
    }
    for (auto& t : handlers)
      t.join();
  };
  // Returns how many of its streams came back byte for byte.
  const auto drive = [](std::shared_ptr<Session> session, std::uint8_t seed) {
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kStreams; ++i) {
      results.push_back(Async([session, seed, i] {
        auto stream = session->OpenStream(Background());
        if (!stream) return false;
        // The seed differs per stream and per side (1 + i from the client, 100 + i from the
        // server), so the payloads differ as well as the lengths.
        const Bytes sent = Pattern(kSize + static_cast<std::size_t>(i), seed + i);
        if (!(*stream)->Write(sent)) return false;
        // Half-closing the write side ends the echo handler's ReadToEnd. The read side stays open
        // for the reply.
        if (!(*stream)->CloseWrite()) return false;
        auto back = ReadToEnd(**stream);
        (void)(*stream)->Close();
        if (!back) {
          ADD_FAILURE() << "stream " << (*stream)->StreamID() << ": " << back.error().message();
          return false;
        }
        EXPECT_TRUE(*back == sent) << "stream " << (*stream)->StreamID() << " echoed "
                                   << back->size() << " bytes, not the " << sent.size() << " sent";
        return *back == sent;
      }));
    }
    int good = 0;
    // Finishes bounds the wait for each stream. Because of the short-circuit &&, get() is only
    // reached for a future that has finished.
    for (auto& r : results)
      good += Finishes(r) && r.get() ? 1 : 0;
    return good;
  };
  // All four run at once, so each side both opens and accepts streams over the same connection.
  auto serverEcho = Async([&] { echo(pair.server); });
  auto clientEcho = Async([&] { echo(pair.client); });
  auto fromClient = Async([&] { return drive(pair.client, 1); });
  auto fromServer = Async([&] { return drive(pair.server, 100); });
  // The lambda closes the client session and is handed to Finishes. Closing wakes any blocked
  // call, as CloseWakesEveryBlockedCall shows.
  ASSERT_TRUE(Finishes(fromClient, [&] { (void)pair.client->Close(); }));
  ASSERT_TRUE(Finishes(fromServer, [&] { (void)pair.server->Close(); }));
  EXPECT_EQ(fromClient.get(), kStreams);
  EXPECT_EQ(fromServer.get(), kStreams);
  // The echo loops return once their kStreams accepts have been served and their handler threads
  // joined.
  ASSERT_TRUE(Finishes(serverEcho));
  ASSERT_TRUE(Finishes(clientEcho));
  // Neither session closed during the exchange, so all 32 streams ran on live sessions.
  EXPECT_FALSE(pair.client->IsClosed());
  EXPECT_FALSE(pair.server->IsClosed());
}

// Client-opened streams take odd IDs counting up by two from 1. Server-opened streams take even
// IDs from 2, so the client's second open gets 3 while the server's first gets 2.
TEST(YamuxSessionTest, StreamNumbersFollowTheRoles) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto a = pair.client->OpenStream(Background());
  auto b = pair.client->OpenStream(Background());
  auto c = pair.server->OpenStream(Background());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->StreamID(), 1u);
  EXPECT_EQ((*b)->StreamID(), 3u);
  EXPECT_EQ((*c)->StreamID(), 2u);
}

TEST(YamuxSessionTest, SeveralMebibytesThroughASlowReaderArriveIntact) {
  Config config = TestConfig();
  // Even the raised 4 MiB window is smaller than the 6 MiB + 123 bytes sent. The writer therefore
  // cannot finish unless the slow reader's window updates arrive.
  config.max_stream_window = 4 * 1024 * 1024;
  config.measure_rtt_interval = 50ms;
  Pair pair = MakePair(config, config);
  ASSERT_TRUE(pair.client && pair.server);
  const Bytes sent = Pattern(6 * 1024 * 1024 + 123, 7);

  auto writer = Async([&] {
    auto stream = pair.client->OpenStream(Background());
    if (!stream) return false;
    // Pieces of odd sizes through WriteV, so frames cut across them.
    std::vector<std::span<const std::uint8_t>> parts;
    for (std::size_t at = 0; at < sent.size();) {
      // Piece sizes are 1000 + at % 70000, clipped to what is left. Tracing it: 1000 at offset 0,
      // 2000 at 1000, 4000 at 3000, 8000 at 7000, and later 58000 at 127000. No piece size lines
      // up with the frame size.
      const std::size_t n = std::min<std::size_t>(sent.size() - at, 1000 + at % 70000);
      parts.emplace_back(sent.data() + at, n);
      at += n;
    }
    // One WriteV call covers every piece. has_value turns its result into the bool the future
    // returns.
    const bool ok = (*stream)->WriteV(parts).has_value();
    (void)(*stream)->Close();
    return ok;
  });
  auto accepted = pair.server->AcceptStream(Background());
  ASSERT_TRUE(accepted) << accepted.error().message();
  Bytes got;
  std::array<std::uint8_t, 3000> chunk;
  // At most 100000 reads of up to 3000 bytes bounds the loop well above the 6 MiB expected. The
  // small buffer and the periodic yield keep the reader behind the writer.
  for (int i = 0; i < 100000; ++i) {
    auto n = (*accepted)->Read(chunk);
    if (!n) {
      // The loop is expected to end on end of stream. Any other error fails the test here.
      EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream)) << n.error().message();
      break;
    }
    got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    if (i % 64 == 0) std::this_thread::yield();
  }
  // The writer is waited for only after the reader has seen the end, because its Close has to
  // reach the reader first.
  ASSERT_TRUE(Finishes(writer, [&] { (void)pair.client->Close(); }));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(Checksum(got), Checksum(sent));
}

TEST(YamuxSessionTest, LargeWritesLeaveAsFramesOfTheMessageSize) {
  Config config = TestConfig();
  // 100000 bytes at 16 KiB per frame is six full frames of 16384 bytes plus one of 1696. Every
  // data frame is checked against this limit.
  config.max_message_size = 16 * 1024;
  RawPeer peer = MakeRawPeer(config, Role::kClient);
  ASSERT_TRUE(peer.session);
  auto stream = peer.session->OpenStream(Background());
  ASSERT_TRUE(stream);
  // 100000 bytes fit in the initial stream window, which DataBeyondTheWindowEndsTheSession fills
  // with 4 × 64 KiB. So Write and CloseWrite return before the raw peer reads anything or sends
  // window updates.
  const Bytes sent = Pattern(100 * 1000, 8);
  ASSERT_TRUE((*stream)->Write(sent));
  ASSERT_TRUE((*stream)->CloseWrite());

  // The stream opens with an empty window update carrying SYN.
  auto syn = ReadFrameHeader(*peer.raw);
  // ID 1 is expected because the session has the client role even though it sits on the server
  // socket.
  ASSERT_TRUE(syn);
  EXPECT_EQ(*syn, MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0));
  Bytes got;
  // Data frames are collected until the half-close shows up as a window update. The loop is capped
  // at 100 frames.
  for (int i = 0; i < 100; ++i) {
    auto header = ReadFrameHeader(*peer.raw);
    ASSERT_TRUE(header) << header.error().message();
    ASSERT_EQ(header->streamId, 1u);
    if (header->type == static_cast<std::uint8_t>(FrameType::kWindowUpdate)) {
      // The FIN comes as an empty window update on the same stream.
      EXPECT_EQ(*header, MakeHeader(FrameType::kWindowUpdate, kFlagFIN, 1, 0));
      break;
    }
    ASSERT_EQ(header->type, static_cast<std::uint8_t>(FrameType::kData));
    EXPECT_LE(header->length, config.max_message_size);
    auto payload = ReadExactly(*peer.raw, header->length);
    ASSERT_TRUE(payload);
    got.insert(got.end(), payload->begin(), payload->end());
  }
  // The payloads, taken in order, must rebuild exactly what was written.
  EXPECT_EQ(got, sent);
}

// Several writers share one stream (a queue's writer and direct packet
// writers do): each Write spans many frames and waits for window, yet the
// reader must see every message whole, never another writer's bytes inside.
TEST(YamuxSessionTest, ConcurrentWritesToOneStreamStayWhole) {
  // 4 KiB frames turn each 100000-byte message into 25 frames (24 full ones plus 1696 bytes).
  // Other writers have many chances to slip frames in between.
  Config config = TestConfig();
  config.max_message_size = 4 * 1024;
  Pair pair = MakePair(config, config);
  ASSERT_TRUE(pair.client && pair.server);
  auto opened = pair.client->OpenStream(Background());
  ASSERT_TRUE(opened);
  // Each writer thread gets a copy of the one shared_ptr, so all four write to the same stream.
  std::shared_ptr<Stream> stream = *opened;

  constexpr int kWriters = 4;
  constexpr int kMessagesEach = 8;
  constexpr std::size_t kMessageSize = 100 * 1000;  // 25 frames, half the window
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Async([stream, w] {
      // Each writer fills its messages with its own letter, 'a' through 'd'.
      const Bytes message(kMessageSize, static_cast<std::uint8_t>('a' + w));
      for (int i = 0; i < kMessagesEach; ++i) {
        if (!stream->Write(message)) return false;
      }
      return true;
    }));
  }
  auto accepted = pair.server->AcceptStream(Background());
  ASSERT_TRUE(accepted) << accepted.error().message();
  std::array<int, kWriters> messages{};
  Bytes message(kMessageSize);
  for (int i = 0; i < kWriters * kMessagesEach; ++i) {
    // The reader takes message-sized blocks. If every Write is delivered whole, each block starts
    // on a message boundary and holds one letter. An interleaved write puts two letters in one
    // block.
    auto got = ReadExactly(**accepted, kMessageSize);
    ASSERT_TRUE(got) << got.error().message();
    const std::uint8_t first = got->front();
    ASSERT_GE(first, 'a');
    ASSERT_LT(first, 'a' + kWriters);
    ASSERT_EQ(std::count(got->begin(), got->end(), first),
              static_cast<std::ptrdiff_t>(kMessageSize))
        << "message " << i << " mixes writers";
    // The per-letter counts show that no message was lost or repeated, on top of none being mixed.
    ++messages[first - 'a'];
  }
  // Writers are waited for only after all 32 messages were read, because some of their Writes can
  // only finish once the reader frees window.
  for (auto& writer : writers) {
    ASSERT_TRUE(Finishes(writer, [&] { (void)pair.client->Close(); }));
    EXPECT_TRUE(writer.get());
  }
  for (int count : messages)
    EXPECT_EQ(count, kMessagesEach);
}

TEST(YamuxSessionTest, PingsGetThroughWhileBothSidesWaitForWindow) {
  // Each side fills a stream the other never reads. Both writers stall on
  // their windows, yet each reader keeps taking frames off the connection,
  // so pings (answered by the writer threads) still get through.
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto fromClient = pair.client->OpenStream(Background());
  auto fromServer = pair.server->OpenStream(Background());
  ASSERT_TRUE(fromClient && fromServer);
  // Twice the initial window, so each Write stalls once half of it is sent and the other side
  // never reads.
  const Bytes big = Pattern(2 * kInitialStreamWindow, 1);
  auto clientWrite = Async([&] { return (*fromClient)->Write(big); });
  auto serverWrite = Async([&] { return (*fromServer)->Write(big); });
  // Three pings each way go out while both writers are blocked. Each Ping must return a round-trip
  // time.
  for (int i = 0; i < 3; ++i) {
    auto a = pair.client->Ping();
    auto b = pair.server->Ping();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
  }
  // Closing both sessions is what unblocks the stalled writes.
  ASSERT_TRUE(pair.client->Close());
  ASSERT_TRUE(pair.server->Close());
  ASSERT_TRUE(Finishes(clientWrite));
  ASSERT_TRUE(Finishes(serverWrite));
  // Both writes fail, since neither side ever read enough to open more window.
  EXPECT_FALSE(clientWrite.get());
  EXPECT_FALSE(serverWrite.get());
}

TEST(YamuxSessionTest, HalfCloseKeepsTheOtherDirectionOpen) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto client = pair.client->OpenStream(Background());
  ASSERT_TRUE(client);
  // 5000 bytes go up, and a 70000-byte reply comes back on the same stream after the client's
  // half-close.
  const Bytes request = Pattern(5000, 3);
  ASSERT_TRUE((*client)->Write(request));
  ASSERT_TRUE((*client)->CloseWrite());
  // Writing after the half-close is refused locally.
  EXPECT_FALSE((*client)->Write(request));

  auto server = pair.server->AcceptStream(Background());
  ASSERT_TRUE(server);
  // The server's read ends at the client's FIN. Its own direction is still open, so it can reply.
  auto got = ReadToEnd(**server);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, request);
  const Bytes reply = Pattern(70000, 9);
  ASSERT_TRUE((*server)->Write(reply));
  ASSERT_TRUE((*server)->Close());

  auto back = ReadToEnd(**client);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, reply);
  ASSERT_TRUE((*client)->Close());
  // Both FINs went through: neither side keeps the stream.
  for (int i = 0; i < 1000 && (pair.client->NumStreams() + pair.server->NumStreams()) > 0; ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // The loop above polls up to 1000 × 2 ms for the streams to be removed, since each session drops
  // a stream only after the last FIN has been processed.
  EXPECT_EQ(pair.client->NumStreams(), 0u);
  EXPECT_EQ(pair.server->NumStreams(), 0u);
}

TEST(YamuxSessionTest, ResetFailsThePeersReadsAndWrites) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto client = pair.client->OpenStream(Background());
  ASSERT_TRUE(client);
  // A first write on the new stream, before the server accepts it.
  ASSERT_TRUE((*client)->Write(Pattern(10, 1)));
  auto server = pair.server->AcceptStream(Background());
  ASSERT_TRUE(server);
  auto blockedRead = Async([&] {
    std::array<std::uint8_t, 100> buf;
    auto first = (*client)->Read(buf);  // blocks until the reset
    // Returns the error text rather than the Result so it can be compared with "stream reset".
    return first ? std::string("read data") : first.error().message();
  });
  // The server resets the stream while the client's read is blocked on it.
  ASSERT_TRUE((*server)->Reset());
  ASSERT_TRUE(Finishes(blockedRead, [&] { (void)pair.client->Close(); }));
  EXPECT_EQ(blockedRead.get(), "stream reset");
  auto write = (*client)->Write(Pattern(10, 1));
  ASSERT_FALSE(write);
  // The peer's writes fail after the reset with the same message as its reads.
  EXPECT_EQ(write.error().message(), "stream reset");
  // The side that reset it fails with kClosed.
  std::array<std::uint8_t, 10> buf;
  // On the resetting side the stream counts as closed, so its read fails with kClosed rather than
  // "stream reset".
  auto read = (*server)->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kClosed));
}

TEST(YamuxSessionTest, PingMeasuresTheRoundTrip) {
  // The answering side gathers its control frames for a moment before
  // writing them, as the node's sessions do.
  Config answering = TestConfig();
  // Only the answering server waits 100 µs before writing its control frames. The reply is
  // delayed, but the measured time must still be positive.
  answering.write_coalesce_delay = 100us;
  Pair pair = MakePair(TestConfig(), answering);
  ASSERT_TRUE(pair.client && pair.server);
  // Ping returns once the answer arrives, giving the round-trip time. The same value must then be
  // kept as LastRTT.
  auto rtt = pair.client->Ping();
  ASSERT_TRUE(rtt) << rtt.error().message();
  EXPECT_GT(*rtt, Duration::zero());
  ASSERT_TRUE(pair.client->LastRTT().has_value());
  EXPECT_EQ(*pair.client->LastRTT(), *rtt);
}

TEST(YamuxSessionTest, MeasurementPingsRecordTheRoundTrip) {
  Config config = TestConfig();
  // Only the client is set to send measurement pings, so only the client ever records a round
  // trip. The server's LastRTT stays empty.
  config.measure_rtt_interval = 20ms;
  Pair pair = MakePair(config, TestConfig());
  ASSERT_TRUE(pair.client && pair.server);
  // Polls up to 1000 × 2 ms for the first measurement.
  for (int i = 0; i < 1000 && !pair.client->LastRTT(); ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(pair.client->LastRTT().has_value());
  EXPECT_GT(*pair.client->LastRTT(), Duration::zero());
  EXPECT_FALSE(pair.server->LastRTT().has_value());
}

TEST(YamuxSessionTest, KeepaliveEndsTheSessionWhenThePeerStopsAnswering) {
  // Captures warnings so the test can count the keep-alive failure message.
  logger::ScopedLogCapture logs(logger::Level::kWarn);
  Config config = TestConfig();
  config.enable_keepalive = true;
  config.keepalive_interval = 20ms;
  // Pings are due every 20 ms and the session is expected to give up on an unanswered one. The
  // close then follows within the kGenerous wait below.
  config.connection_write_timeout = 100ms;
  RawPeer peer = MakeRawPeer(config);
  ASSERT_TRUE(peer.session);
  // The raw peer reads the pings and never answers.
  auto ping = ReadUntil(*peer.raw, FrameType::kPing, kFlagSYN);
  ASSERT_TRUE(ping) << ping.error().message();
  // Keep-alive pings are session-level and go on stream 0.
  EXPECT_EQ(ping->streamId, 0u);
  // Done() returns something that can be waited on. The wait is bounded by kGenerous.
  ASSERT_TRUE(peer.session->Done()->WaitFor(net::testing::kGenerous));
  EXPECT_TRUE(peer.session->IsClosed());
  ASSERT_TRUE(peer.session->CloseReason().has_value());
  // The reason is both worded as a keep-alive timeout and of kind kTimeout.
  EXPECT_EQ(peer.session->CloseReason()->message(), "keepalive timeout");
  EXPECT_TRUE(peer.session->CloseReason()->Is(ErrorKind::kTimeout));
  // Exactly one warning is logged, however many pings fell due before the session ended.
  EXPECT_EQ(logs.Count("Keep-alive failed"), 1u);
}

TEST(YamuxSessionTest, KeepaliveAnsweredKeepsTheSessionUp) {
  Config config = TestConfig();
  config.enable_keepalive = true;
  config.keepalive_interval = 10ms;
  // Both sides send keep-alives every 10 ms and answer each other's, with 500 ms allowed per
  // connection write.
  config.connection_write_timeout = 500ms;
  Pair pair = MakePair(config, config);
  ASSERT_TRUE(pair.client && pair.server);
  // Several intervals pass; the answers come from the peer's reader and
  // writer threads without any help from the test.
  for (int i = 0; i < 1000 && !pair.client->LastRTT(); ++i)
    std::this_thread::sleep_for(2ms);
  // After the first round trip the test waits 100 ms more, about ten keep-alive intervals, before
  // checking that both sessions are still up.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pair.client->IsClosed());
  EXPECT_FALSE(pair.server->IsClosed());
  EXPECT_TRUE(pair.client->LastRTT().has_value());
}

TEST(YamuxSessionTest, CloseWakesEveryBlockedCall) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto client = pair.client->OpenStream(Background());
  ASSERT_TRUE(client);
  auto server = pair.server->AcceptStream(Background());
  ASSERT_TRUE(server);
  // Three calls are blocked in three different ways. The accept has nothing incoming, the read has
  // nothing sent to it, and the write below runs out of window on 1 MiB.
  auto blockedAccept = Async([&] { return pair.client->AcceptStream(Background()); });
  auto blockedRead = Async([&] {
    std::array<std::uint8_t, 16> buf;
    return (*client)->Read(buf);
  });
  // Nobody reads on the server side, so this write runs out of window.
  auto blockedWrite = Async([&] { return (*client)->Write(Pattern(1024 * 1024, 5)); });
  // Gives all three calls time to block before Close.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(pair.client->Close());
  ASSERT_TRUE(Finishes(blockedAccept));
  ASSERT_TRUE(Finishes(blockedRead));
  ASSERT_TRUE(Finishes(blockedWrite));
  auto accept = blockedAccept.get();
  auto read = blockedRead.get();
  auto write = blockedWrite.get();
  ASSERT_FALSE(accept);
  ASSERT_FALSE(read);
  ASSERT_FALSE(write);
  EXPECT_TRUE(accept.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(read.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(write.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(pair.client->IsClosed());
  // Done() reports done once Close has returned.
  EXPECT_TRUE(pair.client->Done()->Done());
  // New opens on a closed session fail with the same kind as the woken calls.
  auto open = pair.client->OpenStream(Background());
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(ErrorKind::kClosed));
  // The peer sees the connection end and ends too.
  EXPECT_TRUE(pair.server->Done()->WaitFor(net::testing::kGenerous));
  // A second Close on an already closed session still succeeds.
  EXPECT_TRUE(pair.client->Close());  // idempotent
}

TEST(YamuxSessionTest, StreamCloseWakesItsBlockedRead) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto client = pair.client->OpenStream(Background());
  ASSERT_TRUE(client);
  auto blockedRead = Async([&] {
    std::array<std::uint8_t, 16> buf;
    return (*client)->Read(buf);
  });
  std::this_thread::sleep_for(10ms);
  // Closing the stream, not the session, must wake the read blocked on it.
  ASSERT_TRUE((*client)->Close());
  ASSERT_TRUE(Finishes(blockedRead, [&] { (void)pair.client->Close(); }));
  auto read = blockedRead.get();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kClosed));
  // The peer's accepted stream ends with FIN.
  auto server = pair.server->AcceptStream(Background());
  // The server accepts only after the client closed the stream. It still receives the stream, then
  // its FIN.
  ASSERT_TRUE(server);
  auto rest = ReadToEnd(**server);
  ASSERT_TRUE(rest) << rest.error().message();
  // Nothing was written, so the FIN ends an empty stream.
  EXPECT_TRUE(rest->empty());
}

TEST(YamuxSessionTest, AcceptAndReadHonourTheirLimits) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  // A context timeout on accept fails with kDeadlineExceeded. A read deadline on a stream, further
  // down, fails with kTimeout instead.
  auto accept = pair.server->AcceptStream(WithTimeout(Background(), 20ms));
  ASSERT_FALSE(accept);
  EXPECT_TRUE(accept.error().Is(ErrorKind::kDeadlineExceeded));

  auto client = pair.client->OpenStream(Background());
  ASSERT_TRUE(client);
  // The client's stream gets a read deadline 20 ms ahead, and nothing is ever written to it.
  ASSERT_TRUE((*client)->SetReadDeadline(Clock::now() + 20ms));
  std::array<std::uint8_t, 16> buf;
  auto read = (*client)->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kTimeout));

  // A write that runs out of window gives up at its deadline.
  ASSERT_TRUE((*client)->SetWriteDeadline(Clock::now() + 50ms));
  // One byte more than the initial window. The server never reads, so no window update comes and
  // the last byte waits until the deadline.
  auto write = (*client)->Write(Pattern(kInitialStreamWindow + 1, 2));
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrorKind::kTimeout));
}

TEST(YamuxSessionTest, GoAwayRefusesNewStreamsAndKeepsOldOnes) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto before = pair.client->OpenStream(Background());
  ASSERT_TRUE(before);
  auto accepted = pair.server->AcceptStream(Background());
  ASSERT_TRUE(accepted);
  // Only the server sends the go-away. The stream opened before it, and its accepted end, are used
  // again below.
  ASSERT_TRUE(pair.server->GoAway());
  // What the server writes after GoAway returns arrives after the go-away,
  // so once the client has read it, its opens fail.
  const Bytes data = Pattern(1000, 4);
  ASSERT_TRUE((*accepted)->Write(data));
  auto got = ReadExactly(**before, data.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  auto refused = pair.client->OpenStream(Background());
  ASSERT_FALSE(refused);
  // A refused open fails with this message rather than an ErrorKind.
  EXPECT_EQ(refused.error().message(), "remote end is not accepting connections");

  // The stream from before still works the other way too.
  ASSERT_TRUE((*before)->Write(data));
  auto back = ReadExactly(**accepted, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // The server itself may still open streams.
  EXPECT_TRUE(pair.server->OpenStream(Background()));
}

TEST(YamuxSessionTest, StreamsBeyondTheBacklogAreReset) {
  Config server = TestConfig();
  // The server can hold at most two accepted-but-not-yet-taken streams. The client opens four
  // without the server accepting any.
  server.accept_backlog = 2;
  Pair pair = MakePair(TestConfig(), server);
  ASSERT_TRUE(pair.client && pair.server);
  std::vector<std::shared_ptr<Stream>> streams;
  // Opens succeed on the client side whatever the backlog. A refusal only shows later as a reset.
  for (int i = 0; i < 4; ++i) {
    auto stream = pair.client->OpenStream(Background());
    ASSERT_TRUE(stream);
    streams.push_back(*stream);
  }
  // The last two were refused: their reads end with the reset.
  for (int i = 2; i < 4; ++i) {
    std::array<std::uint8_t, 8> buf;
    // The kGenerous deadline makes a missing reset fail the test instead of blocking forever.
    ASSERT_TRUE(streams[i]->SetReadDeadline(Clock::now() + net::testing::kGenerous));
    auto read = streams[i]->Read(buf);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "stream reset") << i;
  }
  // The first two wait in the backlog and work.
  for (int i = 0; i < 2; ++i) {
    auto accepted = pair.server->AcceptStream(Background());
    ASSERT_TRUE(accepted);
    // The queued streams come out in the order they were opened, IDs 1 and 3.
    EXPECT_EQ((*accepted)->StreamID(), streams[i]->StreamID());
  }
}

TEST(YamuxSessionTest, ProtocolErrorEndsTheSessionWithAGoAway) {
  logger::ScopedLogCapture logs(logger::Level::kWarn);
  RawPeer peer = MakeRawPeer(TestConfig(), Role::kServer);
  ASSERT_TRUE(peer.session);
  // The raw side is the client; a version-1 header is refused.
  Header bad = MakeHeader(FrameType::kPing, kFlagSYN, 0, 1);
  // The frame is otherwise a ping with SYN on stream 0. Only its version field is wrong.
  bad.version = 1;
  ASSERT_TRUE(WriteFrame(*peer.raw, bad));
  auto goAway = ReadUntil(*peer.raw, FrameType::kGoAway);
  ASSERT_TRUE(goAway) << goAway.error().message();
  // The go-away carries its code in the length field.
  EXPECT_EQ(goAway->length, static_cast<std::uint32_t>(GoAwayCode::kProtocolError));
  ASSERT_TRUE(peer.session->Done()->WaitFor(net::testing::kGenerous));
  ASSERT_TRUE(peer.session->CloseReason());
  EXPECT_NE(peer.session->CloseReason()->message().find("unsupported version 1"),
            std::string::npos);
  // The protocol error is logged exactly once.
  EXPECT_EQ(logs.Count("Protocol error, closing session"), 1u);
  // After the go-away the connection ends.
  auto rest = ReadToEnd(*peer.raw);
  // ReadToEnd succeeds only on end of stream, so this shows the session shut the connection after
  // the go-away.
  EXPECT_TRUE(rest) << rest.error().message();
}

TEST(YamuxSessionTest, DataBeyondTheWindowEndsTheSession) {
  logger::ScopedLogCapture logs(logger::Level::kWarn);
  RawPeer peer = MakeRawPeer(TestConfig(), Role::kServer);
  ASSERT_TRUE(peer.session);
  // The raw client opens stream 1 and sends one byte more than the window in
  // two frames.
  ASSERT_TRUE(WriteFrame(*peer.raw, MakeHeader(FrameType::kWindowUpdate, kFlagSYN, 1, 0)));
  // 4 × 65536 = 262144 bytes exactly fill the stream's window. The one-byte frame after them goes
  // past it.
  const Bytes chunk(64 * 1024, 0xab);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WriteFrame(*peer.raw, MakeHeader(FrameType::kData, 0, 1, chunk.size()), chunk));
  }
  // This one byte is what the session must treat as a violation, ending the whole session rather
  // than just the stream.
  ASSERT_TRUE(WriteFrame(*peer.raw, MakeHeader(FrameType::kData, 0, 1, 1), Bytes{1}));
  ASSERT_TRUE(peer.session->Done()->WaitFor(net::testing::kGenerous));
  ASSERT_TRUE(peer.session->CloseReason());
  // The close reason text is printed on failure to show what ended the session instead.
  EXPECT_NE(peer.session->CloseReason()->message().find("beyond its window"), std::string::npos)
      << peer.session->CloseReason()->message();
}

TEST(YamuxSessionTest, PeerClosingTheConnectionEndsEverything) {
  RawPeer peer = MakeRawPeer(TestConfig(), Role::kServer);
  ASSERT_TRUE(peer.session);
  auto accept = Async([&] { return peer.session->AcceptStream(Background()); });
  // The raw peer closes its socket while the session has an accept pending.
  ASSERT_TRUE(peer.raw->Close());
  ASSERT_TRUE(Finishes(accept, [&] { (void)peer.session->Close(); }));
  auto accepted = accept.get();
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().Is(ErrorKind::kClosed));
  EXPECT_TRUE(peer.session->IsClosed());
  ASSERT_TRUE(peer.session->CloseReason());
  // The reason keeps the kind of the cause, the connection's end of stream. The woken accept
  // reports kClosed instead.
  EXPECT_TRUE(peer.session->CloseReason()->Is(ErrorKind::kEndOfStream));
}

TEST(YamuxSessionTest, StreamsOutliveTheirSessionSafely) {
  Pair pair = MakePair();
  ASSERT_TRUE(pair.client && pair.server);
  auto stream = pair.client->OpenStream(Background());
  ASSERT_TRUE(stream);
  // Dropping the test's reference ends the session while the test still holds one of its streams.
  pair.client.reset();  // the session's owner lets go: the session ends
  std::array<std::uint8_t, 8> buf;
  auto read = (*stream)->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kClosed));
  // Writes are refused, yet closing the stream still succeeds.
  EXPECT_FALSE((*stream)->Write(buf));
  EXPECT_TRUE((*stream)->Close());
}

}  // namespace
}  // namespace ostrel::yamux
