// Our dialler against a scripted server that answers the upgrade request
// with fixed bytes: frames sent right behind the 101 response, and every way
// the answer can be wrong.

#include "transport/websocket/handshake.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/net/net_test_util.h"
#include "base/net/tcp.h"
#include "transport/websocket/transport.h"
#include "transport/websocket/ws_test_util.h"

namespace ostrel::transport::websocket {
namespace {

using namespace std::chrono_literals;
using net::testing::Async;
using net::testing::Finishes;
using net::testing::ReadExactly;
using testing::Bytes;
using testing::EncodeFrame;
using testing::ToBytes;

// Accepts one connection, reads the request head and answers with
// `answer(key)`, where key is the request's Sec-WebSocket-Key. Returns the
// request head.
struct ScriptedServer {
  std::unique_ptr<net::TcpListener> listener;
  std::unique_ptr<net::TcpConn> conn;
  // Yields the request head read on the server thread. It becomes ready once the answer has been
  // written, or once the accept or a read has failed.
  std::future<std::string> request;

  explicit ScriptedServer(std::function<std::string(const std::string& key)> answer) {
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    // The server runs on its own thread so that Dial on the test thread can connect to it and
    // talk.
    request = Async([this, answer = std::move(answer)]() -> std::string {
      auto c = listener->AcceptTCP();
      // A failed accept, for example after the destructor closed the listener, yields an empty
      // head.
      if (!c) return "";
      conn = std::move(*c);
      std::string head;
      std::array<std::uint8_t, 1> ch;
      // Reads one byte at a time so that nothing past the blank line is consumed, and stops after
      // 8192 bytes.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        auto n = conn->Read(ch);
        if (!n) return head;
        head += static_cast<char>(ch[0]);
      }
      const std::string field = "Sec-WebSocket-Key: ";
      const std::size_t at = head.find(field);
      // Takes the 24 characters after the field name, the length of a base64-encoded 16-byte key.
      // A request without the field gives an empty key.
      const std::string key = at == std::string::npos ? "" : head.substr(at + field.size(), 24);
      (void)conn->Write(ToBytes(answer(key)));
      return head;
    });
  }
  // Closing the listener first ends an AcceptTCP that never got a client. Waiting afterwards stops
  // the thread from touching members while they are destroyed.
  ~ScriptedServer() {
    (void)listener->Close();
    if (request.valid()) request.wait();
  }
  std::string Url() const { return "ws://" + listener->Addr().String() + "/p?q=1"; }
};

// A 101 answer with the Upgrade and Connection headers. The accept value is left to the caller, so
// tests can send a wrong one.
std::string Upgrade(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n\r\n";
}

TEST(WebSocketHandshakeTest, AcceptKeyKnownAnswer) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketHandshakeTest, FramesRightBehindTheResponseAreRead) {
  const Bytes frame = EncodeFrame(0x2, ToBytes("early bytes"));
  // The frame is written in the same Write as the response head. The dialler may receive both
  // together, and it must keep the bytes after the head for the connection.
  ScriptedServer server([&](const std::string& key) {
    return Upgrade(ComputeAcceptKey(key)) + std::string(frame.begin(), frame.end());
  });
  Transport t;
  auto conn = t.Dial(server.Url());
  ASSERT_TRUE(conn) << conn.error().message();
  auto got = ReadExactly(**conn, 11);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ToBytes("early bytes"));

  ASSERT_TRUE(Finishes(server.request));
  const std::string head = server.request.get();
  // The request line carries the URL's path and query unchanged.
  EXPECT_EQ(head.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  for (const char* line : {"\r\nHost: ", "\r\nUpgrade: websocket\r\n",
                           "\r\nConnection: Upgrade\r\n", "\r\nSec-WebSocket-Version: 13\r\n"})
    EXPECT_NE(head.find(line), std::string::npos) << line << " in " << head;
  // No subprotocol is offered in the request.
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos) << head;
}

TEST(WebSocketHandshakeTest, WrongAnswersFailTheDial) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> answer;
    const char* error;
  };
  const Case cases[] = {
      {"not found",
       [](const std::string&) {
         return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
       },
       "websocket: bad handshake: HTTP status 404 Not Found"},
      {"wrong accept", [](const std::string&) { return Upgrade("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); },
       "websocket: bad handshake: wrong Sec-WebSocket-Accept"},
      {"no upgrade header",
       [](const std::string& key) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                ComputeAcceptKey(key) + "\r\n\r\n";
       },
       "no \"websocket\" token in the Upgrade header"},
      {"garbage", [](const std::string&) { return std::string("SSH-2.0-hello\r\n\r\n"); },
       "websocket: reading the upgrade response"},
      {"cut short", [](const std::string&) { return std::string("HTTP/1.1 101 Swi"); },
       "websocket: reading the upgrade response: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.answer);
    Transport t;
    auto conn = [&] {
      // The cut-short answer needs the server to hang up.
      auto dial = Async([&] { return t.Dial(server.Url()); });
      // Waits for the server thread to have written the short answer, then closes that connection
      // so the dialler reads EOF in the middle of the status line.
      if (std::string(c.name) == "cut short") {
        (void)server.request.wait_for(10s);
        (void)server.conn->Close();
      }
      EXPECT_TRUE(Finishes(dial));
      return dial.get();
    }();
    ASSERT_FALSE(conn);
    // Every failure carries the dial prefix, with the specific reason after it.
    EXPECT_EQ(conn.error().message().rfind("failed to dial WebSocket: ", 0), 0u);
    EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message();
  }
}

TEST(WebSocketHandshakeTest, SilentServerRunsIntoTheDialTimeout) {
  // A server that accepts and never answers: the dial gives up when its
  // whole time is spent, with a time-out.
  ScriptedServer server([](const std::string&) { return std::string(); });
  TransportOptions options;
  options.dialTimeout = 200ms;
  Transport t(options);
  auto conn = t.Dial(server.Url());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrorKind::kTimeout)) << conn.error().message();
}

}  // namespace
}  // namespace ostrel::transport::websocket
