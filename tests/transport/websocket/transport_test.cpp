// The transport end to end over loopback: our dialler against our listener,
// the contract's error texts, the listener's hand-over rules and refusals,
// deadlines and Close on a live connection, and a dial through an HTTP
// CONNECT proxy run by the test.

#include "transport/websocket/transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net_test_util.h"
#include "base/net/tcp.h"
#include "transport/websocket/ws_test_util.h"

namespace ostrel::transport::websocket {
namespace {

using namespace std::chrono_literals;
using net::testing::Async;
using net::testing::Finishes;
using net::testing::Pattern;
using net::testing::ReadExactly;
using testing::Bytes;
using testing::ListeningServer;
using testing::ToBytes;

bool Contains(const Error& err, std::string_view text) {
  return err.message().find(text) != std::string::npos;
}

// Reads from a raw connection until the peer ends the stream.
std::string ReadToEnd(net::Conn& conn) {
  std::string out;
  std::array<std::uint8_t, 512> buf;
  // Stops at the first failed read, which includes the peer ending the stream. At most 1000 reads
  // of 512 bytes are made.
  for (int i = 0; i < 1000; ++i) {
    auto n = conn.Read(buf);
    if (!n) break;
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  return out;
}

TEST(WebSocketTransportTest, ContractTexts) {
  Transport t;
  // Hole punching is not offered: CanPunch is false, and Punch fails with a fixed text.
  EXPECT_FALSE(t.CanPunch());
  auto dial = t.Dial("");
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), "address cannot be empty");
  auto listen = t.Listen("");
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().message(), "address cannot be empty");
  auto punch = t.Punch(Background(), {"ws://127.0.0.1:1"});
  ASSERT_FALSE(punch);
  EXPECT_EQ(punch.error().message(), "websocket transport does not support hole punching");

  auto bad = t.Listen("127.0.0.1:notaport");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to listen: ", 0), 0u) << bad.error().message();

  // A port where nothing listens: taken from a listener closed right away.
  auto probe = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string port = std::to_string((*probe)->endpoint().port());
  (void)(*probe)->Close();
  probe->reset();
  auto refused = t.Dial("ws://127.0.0.1:" + port + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("failed to dial WebSocket: ", 0), 0u);
  // The connection-refused errno stays in the error, next to the dial prefix.
  EXPECT_TRUE(refused.error().HasErrno(ECONNREFUSED)) << refused.error().message();

  // A scheme other than ws is refused with the same dial prefix.
  auto badUrl = t.Dial("ftp://example.com/");
  ASSERT_FALSE(badUrl);
  EXPECT_EQ(badUrl.error().message().rfind("failed to dial WebSocket: ", 0), 0u);
}

TEST(WebSocketTransportTest, DialWithoutSchemeUsesWsAndCarriesTheStreamBothWays) {
  ListeningServer server;
  Transport t;
  auto client = t.Dial(server.HostPort());  // no scheme
  ASSERT_TRUE(client) << client.error().message();
  auto accepted = server.Take();
  ASSERT_TRUE(accepted);

  // One 1,000-byte write is read as 2 bytes and then 998.
  const Bytes data = Pattern(1000, 3);
  // The accepted side reads this single 1000-byte message with two reads.
  ASSERT_TRUE((*client)->Write(data));
  auto head = ReadExactly(*accepted, 2);
  ASSERT_TRUE(head) << head.error().message();
  auto body = ReadExactly(*accepted, 998);
  ASSERT_TRUE(body) << body.error().message();
  head->insert(head->end(), body->begin(), body->end());
  EXPECT_EQ(*head, data);

  // 70000 bytes need the 64-bit length form on the way back.
  const Bytes back = Pattern(70000, 9);
  ASSERT_TRUE(accepted->Write(back));
  auto got = ReadExactly(**client, back.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, back);

  // RemoteAddr reports the dialled host:port, and LocalAddr equals the address the server sees for
  // the client.
  EXPECT_EQ((*client)->RemoteAddr().String(), server.HostPort());
  EXPECT_EQ((*client)->LocalAddr(), accepted->RemoteAddr());
}

TEST(WebSocketTransportTest, AnyPathIsAccepted) {
  ListeningServer server;
  Transport t;
  auto client = t.Dial(server.Url("/some/path?x=1"));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE(server.Take());
}

TEST(WebSocketTransportTest, PlainHttpRequestIsAnsweredAndReportedToAccept) {
  struct Case {
    const char* name;
    std::string request;
    const char* status;
    const char* error;
  };
  // Each request fails the upgrade in a different way. The listener answers with an HTTP error
  // status and a text naming the reason, and the same reason comes out of Accept.
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "no \"upgrade\" token in the Connection header"},
      {"POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "request method is not GET"},
      {"wrong version",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 8\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Sec-WebSocket-Version 13 required"},
      {"short key",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: c2hvcnQ=\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "bad Sec-WebSocket-Key"},
      {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad HTTP request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListeningServer server;
    auto raw = net::DialTCP(server.HostPort(), 10s);
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_TRUE((*raw)->Write(ToBytes(c.request)));
    // Reads until the listener closes the connection after its error answer.
    const std::string response = ReadToEnd(**raw);
    EXPECT_EQ(response.rfind(c.status, 0), 0u) << response;
    EXPECT_NE(response.find(c.error), std::string::npos) << response;

    // The refusal reaches Accept as an error with the "websocket: upgrade refused: " prefix, not
    // as a connection.
    ASSERT_TRUE(Finishes(server.accepted));
    auto accepted = server.accepted.get();
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message().rfind("websocket: upgrade refused: ", 0), 0u);
    EXPECT_TRUE(Contains(accepted.error(), c.error)) << accepted.error().message();
  }
}

TEST(WebSocketTransportTest, KnownHandshakeAnswer) {
  // RFC 6455 section 1.3's sample key and answer, through the listener.
  ListeningServer server;
  auto raw = net::DialTCP(server.HostPort(), 10s);
  ASSERT_TRUE(raw);
  // The Connection header lists keep-alive before Upgrade, so the listener has to find the token
  // inside a list.
  ASSERT_TRUE((*raw)->Write(
      ToBytes("GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
              "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Origin: http://example.com\r\nSec-WebSocket-Version: 13\r\n\r\n")));
  std::string head;
  std::array<std::uint8_t, 1> ch;
  // Reads one byte at a time, so the read stops right at the end of the response head.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    auto n = (*raw)->Read(ch);
    ASSERT_TRUE(n) << n.error().message();
    head += static_cast<char>(ch[0]);
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos)
      << head;
  // The completed handshake is handed out by Accept.
  EXPECT_TRUE(server.Take());
}

TEST(WebSocketTransportTest, UpgradeWithoutWaitingAcceptIsClosed) {
  Transport t;
  auto listener = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // An Accept that gives up at once still starts the server.
  ASSERT_TRUE((*listener)->SetDeadline(Clock::now() - 1s));
  auto none = (*listener)->Accept();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kTimeout)) << none.error().message();

  // No Accept is waiting when this upgrade completes. The connection is closed instead, so the
  // client's first read ends the stream.
  auto client = t.Dial("ws://" + (*listener)->Addr().String());
  ASSERT_TRUE(client) << client.error().message();
  Bytes buf(8);
  auto r = (*client)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfStream)) << r.error().message();
}

TEST(WebSocketTransportTest, PastDeadlineFailsWaitingReadAndNextWrite) {
  ListeningServer server;
  Transport t;
  auto client = t.Dial(server.Url());
  ASSERT_TRUE(client) << client.error().message();
  auto accepted = server.Take();
  ASSERT_TRUE(accepted);

  net::Conn& c = **client;
  // This read blocks, because the server has sent nothing yet.
  auto reader = Async([&] {
    Bytes buf(8);
    return c.Read(buf);
  });
  // A deadline in the past wakes the blocked read with a time-out. Because SetDeadline covers
  // writes too, the next Write also fails with a time-out.
  ASSERT_TRUE(c.SetDeadline(Clock::now() - 1s));
  ASSERT_TRUE(Finishes(reader, [&] { (void)c.Close(); }));
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout)) << r.error().message();
  auto w = c.Write(ToBytes("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::kTimeout)) << w.error().message();

  // A read that timed out may be retried once the deadline moves.
  ASSERT_TRUE(c.SetReadDeadline(std::nullopt));
  ASSERT_TRUE(accepted->Write(ToBytes("ok")));
  auto again = ReadExactly(c, 2);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, ToBytes("ok"));
}

TEST(WebSocketTransportTest, CloseWakesBlockedAcceptAndRead) {
  ListeningServer server;
  Transport t;
  auto client = t.Dial(server.Url());
  ASSERT_TRUE(client) << client.error().message();
  auto accepted = server.Take();
  ASSERT_TRUE(accepted);

  // A read on the accepted side that blocks, since the client sends nothing.
  auto reader = Async([&] {
    Bytes buf(8);
    return accepted->Read(buf);
  });
  // Starts another Accept that waits on the listener, so that closing the listener has something
  // to wake.
  server.AcceptNext();
  ASSERT_TRUE(accepted->Close());
  ASSERT_TRUE(server.listener->Close());

  ASSERT_TRUE(Finishes(reader));
  auto r = reader.get();
  ASSERT_FALSE(r);
  // Close from another thread wakes both the read and the Accept with kClosed, not with a time-out
  // or end of stream.
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().message();
  ASSERT_TRUE(Finishes(server.accepted));
  auto a = server.accepted.get();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrorKind::kClosed)) << a.error().message();
}

TEST(WebSocketTransportTest, CloseEndsHandshakesInProgress) {
  ListeningServer server;
  // A client that connects and never sends its request.
  auto raw = net::DialTCP(server.HostPort(), 10s);
  ASSERT_TRUE(raw);
  // Close must not wait for the handshake time-out of that connection.
  auto closing = Async([&] { return server.listener->Close(); });
  ASSERT_TRUE(Finishes(closing));
  EXPECT_TRUE(closing.get());
  // The half-open client sees its stream end with no bytes, so no HTTP response was sent.
  EXPECT_EQ(ReadToEnd(**raw), "");
}

// A one-connection HTTP CONNECT proxy: records the request head, answers
// with `answer`, and on 200 relays bytes both ways until either side ends.
class TestProxy {
 public:
  explicit TestProxy(std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n")
      : answer_(std::move(answer)) {
    // Listens on an ephemeral loopback port and serves from its own thread.
    auto l = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { run(); });
  }
  // Closing the listener ends an AcceptTCP still waiting. Closing the recorded connections ends
  // the pumps' blocked reads. Both are needed for join to return.
  ~TestProxy() {
    (void)listener_->Close();
    {
      std::lock_guard lock(mu_);
      for (net::Conn* c : open_)
        (void)c->Close();
    }
    thread_.join();
  }
  std::string HostPort() const { return listener_->Addr().String(); }
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void run() {
    // Only one connection is ever served.
    auto in = listener_->AcceptTCP();
    if (!in) return;
    std::string head;
    std::array<std::uint8_t, 1> ch;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      auto n = (*in)->Read(ch);
      if (!n) return;
      head += static_cast<char>(ch[0]);
    }
    {
      std::lock_guard lock(mu_);
      head_ = head;
    }
    const std::size_t sp = head.find(' ');
    // The target is the second word of the request line, the host:port after CONNECT.
    const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
    // For an answer other than 200, the proxy writes it and drops the client without dialling the
    // target.
    if (answer_.find(" 200 ") == std::string::npos) {
      (void)(*in)->Write(ToBytes(answer_));
      return;
    }
    auto out = net::DialTCP(target, 10s);
    if (!out) return;
    {
      std::lock_guard lock(mu_);
      // The two connections are recorded before the 200 goes out, so the destructor can close them
      // once relaying has started.
      open_ = {in->get(), out->get()};
    }
    (void)(*in)->Write(ToBytes(answer_));
    // Copies until a read or a write fails, then half-closes the destination. The far end sees end
    // of stream while the other direction can still finish.
    auto pump = [](net::TcpConn& from, net::TcpConn& to) {
      std::array<std::uint8_t, 4096> buf;
      for (;;) {
        auto n = from.Read(buf);
        if (!n || !to.Write(std::span(buf).first(*n))) break;
      }
      (void)to.CloseWrite();
    };
    // The client-to-target direction runs on its own thread, and the reverse direction runs on
    // this one.
    std::thread up([&] { pump(**in, **out); });
    pump(**out, **in);
    up.join();
    std::lock_guard lock(mu_);
    open_.clear();
  }

  const std::string answer_;
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::string head_;              // guarded by mu_
  std::vector<net::Conn*> open_;  // guarded by mu_
  std::thread thread_;
};

TEST(WebSocketTransportTest, DialsThroughConnectProxyWithCredentials) {
  ListeningServer server;
  TestProxy proxy;
  // The %40 in the password is decoded to @, as the base64 in the Proxy-Authorization check below
  // shows.
  auto config = ParseProxyUrl("http://user:p%40ss@" + proxy.HostPort());
  ASSERT_TRUE(config) << config.error().message();
  TransportOptions options;
  // The proxy callback returns the same config whatever URL is dialled.
  options.proxy = [&](const WebSocketUrl&) -> Result<std::optional<ProxyConfig>> {
    return std::optional<ProxyConfig>(*config);
  };
  Transport t(options);
  auto client = t.Dial(server.Url("/tunnel"));
  ASSERT_TRUE(client) << client.error().message();
  auto accepted = server.Take();
  ASSERT_TRUE(accepted);

  ASSERT_TRUE((*client)->Write(ToBytes("through")));
  auto got = ReadExactly(*accepted, 7);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, ToBytes("through"));

  const std::string head = proxy.Head();
  // The CONNECT target is the server's host:port, not the full ws URL.
  EXPECT_EQ(head.rfind("CONNECT " + server.HostPort() + " HTTP/1.1\r\n", 0), 0u) << head;
  // base64("user:p@ss")
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << head;
}

TEST(WebSocketTransportTest, ProxyRefusalFailsTheDialWithoutThePassword) {
  TestProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  auto config = ParseProxyUrl("http://user:secret@" + proxy.HostPort());
  ASSERT_TRUE(config);
  TransportOptions options;
  options.proxy = [&](const WebSocketUrl&) -> Result<std::optional<ProxyConfig>> {
    return std::optional<ProxyConfig>(*config);
  };
  Transport t(options);
  // The proxy refuses before dialling anything, so nothing is ever dialled at port 9.
  auto client = t.Dial("ws://127.0.0.1:9/");
  ASSERT_FALSE(client);
  EXPECT_TRUE(Contains(client.error(), "proxy refused the tunnel: HTTP status 407"))
      << client.error().message();
  // The password from the proxy URL must not appear anywhere in the error text.
  EXPECT_FALSE(Contains(client.error(), "secret")) << client.error().message();
}

}  // namespace
}  // namespace ostrel::transport::websocket
