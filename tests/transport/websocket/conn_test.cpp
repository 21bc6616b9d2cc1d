// The message-stream connection against a raw peer over loopback TCP: the
// peer's frames are built byte by byte by the test, and what our side sends
// is read back the same way. Covers reassembly of fragments with control
// frames between them, refused message types and frames, what goes out for
// each role, and reads of any size from messages of any size.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net_test_util.h"
#include "transport/websocket/websocket_conn.h"
#include "transport/websocket/ws_test_util.h"

namespace ostrel::transport::websocket {
namespace {

using net::testing::Async;
using net::testing::Finishes;
using net::testing::Pattern;
using net::testing::ReadExactly;
using testing::Bytes;
using testing::EncodeFrame;
using testing::kMask;
using testing::ReadFrame;
using testing::ToBytes;
using testing::WriteAll;

// Opcode values as they appear on the wire. They are passed raw to EncodeFrame and compared with
// the opcode field that ReadFrame returns, so these tests check the bytes without going through
// the codec's Opcode enum.
constexpr std::uint8_t kText = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kContinuation = 0x0;
constexpr std::uint8_t kClose = 0x8;
constexpr std::uint8_t kPing = 0x9;
constexpr std::uint8_t kPong = 0xA;

// Our connection in `role` on one end of a TCP pair, the raw peer on the
// other. The peer masks its frames when it plays the client.
struct RawPeer {
  net::testing::TcpPair tcp;
  // Built from tcp.server in the constructor, so after construction tcp.server is moved-from and
  // only tcp.client stays usable, as the raw peer.
  std::unique_ptr<WebSocketConn> ws;
  Role role;

  // The connection is made only after tcp is set up, since it takes the server socket. `buffered`
  // is handed over as bytes that were already read off the socket before the connection existed;
  // BytesBufferedByTheHandshakeComeFirst relies on this.
  explicit RawPeer(Role r, const Bytes& buffered = {}) : tcp(net::testing::MakeTcpPair()), role(r) {
    ws = std::make_unique<WebSocketConn>(std::move(tcp.server), role, buffered);
  }
  net::TcpConn& peer() { return *tcp.client; }
  // A peer facing our server plays the client, and clients mask. So the peer masks with kMask
  // exactly when our role is kServer, and it sends unmasked frames to our client.
  std::optional<std::array<std::uint8_t, 4>> peerMask() const {
    if (role == Role::kServer) return kMask;
    return std::nullopt;
  }
  Bytes Frame(std::uint8_t opcode, const Bytes& payload, bool fin = true) const {
    return EncodeFrame(opcode, payload, fin, peerMask());
  }
  // ASSERT_TRUE inside a void helper returns only from Send: a failed write marks the test failed,
  // but the calling test body carries on.
  void Send(const Bytes& wire) { ASSERT_TRUE(WriteAll(peer(), wire)); }
};

// Reads exactly n bytes from the connection. On failure it records a non-fatal failure and returns
// an empty buffer, so the comparison that follows fails cleanly instead of dereferencing an error.
Bytes ReadFromWs(net::Conn& conn, std::size_t n) {
  auto got = ReadExactly(conn, n);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : Bytes{};
}

// Every TEST_P below runs twice, once with our side as client and once as server. The generator
// names the instances Client and Server.
class BothRolesTest : public ::testing::TestWithParam<Role> {};
INSTANTIATE_TEST_SUITE_P(Roles, BothRolesTest, ::testing::Values(Role::kClient, Role::kServer),
                         [](const auto& info) {
                           return info.param == Role::kClient ? "Client" : "Server";
                         });

TEST_P(BothRolesTest, FragmentsJoinAcrossControlFramesAndPingsAreAnswered) {
  RawPeer p(GetParam());
  // The wire holds a non-final binary "abc", a ping, an empty non-final continuation, a pong, the
  // final continuation "def", an empty binary message and a binary "g". Reading 7 bytes therefore
  // gives "abc" + "" + "def" + "" + "g" = "abcdefg". That shows control frames and empty fragments
  // do not break reassembly, and empty messages add no bytes.
  Bytes wire = p.Frame(kBinary, ToBytes("abc"), false);
  for (const Bytes& more : {p.Frame(kPing, ToBytes("hi")), p.Frame(kContinuation, {}, false),
                            p.Frame(kPong, ToBytes("x")), p.Frame(kContinuation, ToBytes("def")),
                            p.Frame(kBinary, {}), p.Frame(kBinary, ToBytes("g"))})
    wire.insert(wire.end(), more.begin(), more.end());
  p.Send(wire);

  EXPECT_EQ(ReadFromWs(*p.ws, 7), ToBytes("abcdefg"));
  // The first frame our side sends back is the answer to the ping. It is a single final pong
  // carrying the ping's payload, and it is masked only when our side is the client.
  auto pong = ReadFrame(p.peer());
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_TRUE(pong->fin);
  EXPECT_EQ(pong->payload, ToBytes("hi"));
  EXPECT_EQ(pong->masked, GetParam() == Role::kClient);
}

TEST_P(BothRolesTest, ReadsOfAnySizeFromMessagesOfAnySize) {
  RawPeer p(GetParam());
  // Messages around the read-ahead and direct-read sizes, read in sizes
  // that never line up with them.
  const std::vector<std::size_t> sizes = {1000, 1, 126, 65535, 65536, 70001, 3};
  // `expected` is every payload joined in order, because a stream reader does not see message
  // boundaries. The sizes add up to 202,202 payload bytes.
  Bytes expected;
  Bytes wire;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Bytes msg = Pattern(sizes[i], static_cast<std::uint8_t>(i));
    expected.insert(expected.end(), msg.begin(), msg.end());
    Bytes frame = p.Frame(kBinary, msg);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  // The peer writes on another thread so the test can read at the same time. Otherwise all 202,202
  // bytes plus headers would have to fit in the socket buffers before the first read starts.
  auto writer = Async([&] { return WriteAll(p.peer(), wire); });

  // The first message lets a reader take 2 bytes and then the other 998.
  EXPECT_EQ(ReadFromWs(*p.ws, 2), Bytes(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(ReadFromWs(*p.ws, 998), Bytes(expected.begin() + 2, expected.begin() + 1000));

  Bytes got(expected.begin(), expected.begin() + 1000);
  const std::size_t steps[] = {1, 7, 5000, 333, 1024, 65536, 2};
  // Each read asks for the next step size, capped at what is still expected. The steps cycle, so
  // reads end at points unrelated to message or read-ahead sizes. A read may return fewer bytes
  // than asked, so only the first *n are kept. A successful zero-byte read would loop forever,
  // hence ASSERT_GT.
  for (std::size_t i = 0; got.size() < expected.size(); ++i) {
    Bytes buf(std::min(steps[i % std::size(steps)], expected.size() - got.size()));
    auto n = p.ws->Read(buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  EXPECT_EQ(got, expected);
  // Once every byte has been read, the writer thread must have finished, and its WriteAll must
  // have succeeded.
  ASSERT_TRUE(Finishes(writer));
  EXPECT_TRUE(writer.get());
}

TEST_P(BothRolesTest, TextMessageFailsOneReadAndIsSkipped) {
  RawPeer p(GetParam());
  // A text message split across two fragments, "hel" and "lo", followed by a binary message "xy".
  Bytes wire = p.Frame(kText, ToBytes("hel"), false);
  for (const Bytes& more : {p.Frame(kContinuation, ToBytes("lo")), p.Frame(kBinary, ToBytes("xy"))})
    wire.insert(wire.end(), more.begin(), more.end());
  p.Send(wire);

  Bytes buf(16);
  // The whole two-fragment text message costs exactly one failed read, which names opcode 1. The
  // next read goes on with "xy", so a refused type is consumed and dropped without ending the
  // stream.
  auto first = p.ws->Read(buf);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "unexpected message type: 1");
  EXPECT_EQ(ReadFromWs(*p.ws, 2), ToBytes("xy"));
}

TEST_P(BothRolesTest, CloseFrameEndsTheStreamAndIsAnswered) {
  RawPeer p(GetParam());
  Bytes wire = p.Frame(kBinary, ToBytes("last"));
  // The close payload is two status-code bytes followed by the reason text "bye".
  Bytes close = p.Frame(kClose, {0x03, 0xE8, 'b', 'y', 'e'});
  wire.insert(wire.end(), close.begin(), close.end());
  p.Send(wire);

  EXPECT_EQ(ReadFromWs(*p.ws, 4), ToBytes("last"));
  Bytes buf(8);
  // End of stream is sticky: both reads after the close fail with kEndOfStream.
  for (int i = 0; i < 2; ++i) {
    auto r = p.ws->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream)) << r.error().message();
  }
  auto answer = ReadFrame(p.peer());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->opcode, kClose);
  // The answering close repeats only the two status bytes it received, without the reason text.
  EXPECT_EQ(answer->payload, (Bytes{0x03, 0xE8}));
}

TEST_P(BothRolesTest, EndOfStreamBetweenAndInsideMessages) {
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the two frames that reach the reader
    bool inside;
  };
  // kWhole is larger than any frame, so std::min keeps the whole non-final second frame. With keep
  // 0, nothing of the second message arrives. The other values cut that frame short, at a point
  // that depends on whether the peer masks.
  constexpr std::size_t kWhole = SIZE_MAX;
  for (const Case& c :
       {Case{"between messages", 0, false}, Case{"inside a header", 1, true},
        Case{"inside a payload", 5, true}, Case{"between fragments", kWhole, true}}) {
    SCOPED_TRACE(c.name);
    RawPeer p(GetParam());
    Bytes first = p.Frame(kBinary, ToBytes("ab"));
    Bytes partial = p.Frame(kBinary, ToBytes("cdef"), false);
    Bytes wire = first;
    wire.insert(wire.end(), partial.begin(),
                partial.begin() + static_cast<long>(std::min(c.keep, partial.size())));
    p.Send(wire);
    // Half-closing the peer's write side lets our side see end of stream right after exactly these
    // bytes.
    ASSERT_TRUE(p.tcp.client->CloseWrite());

    EXPECT_EQ(ReadFromWs(*p.ws, 2), ToBytes("ab"));
    Bytes buf(64);
    auto r = p.ws->Read(buf);
    // Bytes of a fragment that did arrive are handed out first.
    while (r && c.inside)
      r = p.ws->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream)) << r.error().message();
    // Only an end inside a message carries the "inside a message" text. A clean end between
    // messages reports plain end of stream.
    EXPECT_EQ(r.error().message().find("inside a message") != std::string::npos, c.inside)
        << r.error().message();
  }
}

TEST(WebSocketConnTest, RefusedFramesFailEveryLaterRead) {
  struct Case {
    const char* name;
    Role role;
    Bytes wire;
    const char* error;
  };
  // Each case is one frame that the receiving role must refuse, with a fragment of the expected
  // error text.
  const Case cases[] = {
      {"unmasked client frame", Role::kServer, EncodeFrame(kBinary, ToBytes("a")),
       "client frame not masked"},
      {"masked server frame", Role::kClient, EncodeFrame(kBinary, ToBytes("a"), true, kMask),
       "server frame masked"},
      {"reserved bit", Role::kClient, EncodeFrame(kBinary, ToBytes("a"), true, {}, 0x40),
       "reserved bits set"},
      {"unknown opcode", Role::kClient, EncodeFrame(0x7, {}), "unknown opcode 7"},
      {"continuation first", Role::kClient, EncodeFrame(kContinuation, ToBytes("a")),
       "continuation frame outside a message"},
      // Nothing is allocated for the announced length: the header alone is
      // refused.
      {"message over the cap",
       Role::kClient,
       {0x82, 127, 0, 0, 0x01, 0, 0, 0, 0, 0},
       "larger than"},
      {"one-byte close", Role::kClient, EncodeFrame(kClose, {0x03}), "one-byte payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p(c.role);
    p.Send(c.wire);
    Bytes buf(16);
    // Refusal is sticky: the second read fails with the same text instead of trying to resume with
    // later bytes.
    for (int i = 0; i < 2; ++i) {
      auto r = p.ws->Read(buf);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(WebSocketConnTest, ProtocolErrorIsAnsweredWithCloseCode1002) {
  RawPeer p(Role::kServer);
  p.Send(EncodeFrame(kBinary, ToBytes("a")));  // unmasked from a client
  Bytes buf(4);
  // Our server refuses the unmasked client frame. It then sends the peer a close frame whose
  // payload is only the two status-code bytes, with no reason text.
  ASSERT_FALSE(p.ws->Read(buf));
  auto answer = ReadFrame(p.peer());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->opcode, kClose);
  EXPECT_EQ(answer->payload, (Bytes{0x03, 0xEA}));
}

TEST(WebSocketConnTest, BytesBufferedByTheHandshakeComeFirst) {
  const Bytes early = EncodeFrame(kBinary, ToBytes("early"));
  // Only the first 4 bytes of the frame are handed over as buffered, and the rest arrives over
  // TCP. So the connection has to join buffered bytes and socket bytes inside a single frame.
  RawPeer p(Role::kClient, Bytes(early.begin(), early.begin() + 4));
  p.Send(Bytes(early.begin() + 4, early.end()));
  EXPECT_EQ(ReadFromWs(*p.ws, 5), ToBytes("early"));
}

TEST_P(BothRolesTest, EachWriteIsOneBinaryMessage) {
  RawPeer p(GetParam());
  // Sizes around the header forms and the client's masking chunk.
  for (std::size_t size : {std::size_t{0}, std::size_t{125}, std::size_t{126}, std::size_t{65535},
                           std::size_t{65536}, std::size_t{16370}, std::size_t{40000}}) {
    SCOPED_TRACE(size);
    const Bytes data = Pattern(size, static_cast<std::uint8_t>(size));
    // The peer starts reading on another thread before Write, because writing a large frame can
    // block until the peer drains it.
    auto reader = Async([&] { return ReadFrame(p.peer()); });
    auto n = p.ws->Write(data);
    ASSERT_TRUE(n) << n.error().message();
    // Write reports the whole buffer as written. For size 0 it reports 0 and still sends one empty
    // final binary frame.
    EXPECT_EQ(*n, size);
    ASSERT_TRUE(Finishes(reader));
    auto frame = reader.get();
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->opcode, kBinary);
    EXPECT_EQ(frame->masked, GetParam() == Role::kClient);
    EXPECT_EQ(frame->payload, data);
  }
}

}  // namespace
}  // namespace ostrel::transport::websocket
