// Our WebSocket transport against gorilla/websocket (the Go peer in peer/):
// our dialler against its server over ws:// and wss:// (with and without
// trusting its certificate), and its client against our listener. Data goes
// both ways in writes of arbitrary sizes and is checked byte for byte.
//
// The peer must be built; a missing peer fails these tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/net/net_test_util.h"
#include "interop/peer_process.h"
#include "transport/websocket/transport.h"

namespace ostrel::transport::websocket {
namespace {

using namespace std::chrono_literals;
using net::testing::Async;
using net::testing::Finishes;
using net::testing::Pattern;
using ostrel::testing::PeerProcess;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPeer = OSTREL_WEBSOCKET_PEER;

// Sets or clears environment variables for one test and puts them back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A gorilla echo server; `port` is what it announced.
struct GorillaServer {
  std::optional<PeerProcess> process;
  std::string port;

  explicit GorillaServer(std::vector<std::string> args) {
    std::vector<std::string> all = {"-mode", "server"};
    all.insert(all.end(), args.begin(), args.end());
    auto p = PeerProcess::Start(kPeer, all);
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return;
    }
    process.emplace(std::move(*p));
    auto line = process->ReadLine(std::chrono::milliseconds(20s));
    if (!line || line->rfind("LISTEN ", 0) != 0) {
      ADD_FAILURE() << "peer did not announce its port: "
                    << (line ? *line : line.error().message());
      return;
    }
    port = line->substr(7);
  }
  bool ok() const { return !port.empty(); }
};

std::string TempCertPath() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/ostrel_ws_interop_" +
         std::to_string(getpid()) + ".pem";
}

// Writes `data` in writes of random sizes on one thread while reading the
// same number of bytes back on this one; returns what came back.
Result<Bytes> EchoThrough(net::Conn& conn, const Bytes& data, std::uint32_t seed) {
  auto writer = Async([&]() -> Status {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 70000);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(size(rng), data.size() - at);
      auto w = conn.Write(std::span(data).subspan(at, n));
      if (!w) return Fail(w.error());
      at += n;
    }
    return Ok();
  });
  Bytes got;
  std::mt19937 rng(seed + 1);
  std::uniform_int_distribution<std::size_t> size(1, 40000);
  Bytes buf(40000);
  while (got.size() < data.size()) {
    auto n = conn.Read(std::span(buf).first(size(rng)));
    if (!n) {
      (void)conn.Close();
      (void)writer.wait_for(10s);
      return Fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  if (!Finishes(writer, [&] { (void)conn.Close(); })) return Failf("writer stuck");
  if (auto st = writer.get(); !st) return Fail(st.error());
  return got;
}

TEST(WebSocketInteropTest, OurClientAgainstGorillaServer) {
  GorillaServer server({});
  ASSERT_TRUE(server.ok());
  Transport t;
  auto conn = t.Dial("ws://127.0.0.1:" + server.port + "/echo");
  ASSERT_TRUE(conn) << conn.error().message();
  const Bytes data = Pattern(600000, 11);
  auto got = EchoThrough(**conn, data, 1);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
}

TEST(WebSocketInteropTest, TextMessageFromGorillaIsRefusedThenStreamGoesOn) {
  GorillaServer server({"-text"});
  ASSERT_TRUE(server.ok());
  Transport t;
  auto conn = t.Dial("127.0.0.1:" + server.port);
  ASSERT_TRUE(conn) << conn.error().message();
  Bytes buf(16);
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected message type: 1");
  const Bytes data = Pattern(5000, 2);
  auto got = EchoThrough(**conn, data, 2);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
}

TEST(WebSocketInteropTest, OurClientAgainstGorillaOverTls) {
  const std::string certPath = TempCertPath();
  GorillaServer server({"-tls", "-cert-out", certPath});
  ASSERT_TRUE(server.ok());
  struct Removal {
    std::string path;
    ~Removal() { unlink(path.c_str()); }
  } removal{certPath};
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);

  {
    // Not trusted: the system store does not know the certificate.
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    Transport t;
    auto conn = t.Dial("wss://127.0.0.1:" + server.port + "/");
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message().find("failed to dial WebSocket: tls: failed to verify "
                                          "certificate"),
              std::string::npos)
        << conn.error().message();
  }

  ScopedEnv file("SSL_CERT_FILE", certPath);
  // By IP address and by name: both are in the certificate.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Transport t;
    auto conn = t.Dial(std::string("wss://") + host + ":" + server.port + "/secure");
    ASSERT_TRUE(conn) << conn.error().message();
    const Bytes data = Pattern(400000, 5);
    auto got = EchoThrough(**conn, data, 3);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
  }
}

TEST(WebSocketInteropTest, CertificateForAnotherAddressIsRefused) {
  const std::string certPath = TempCertPath();
  // The certificate names 127.0.0.1 and localhost; the server answers on
  // 127.0.0.2.
  GorillaServer server({"-tls", "-cert-out", certPath, "-listen", "127.0.0.2:0"});
  ASSERT_TRUE(server.ok());
  struct Removal {
    std::string path;
    ~Removal() { unlink(path.c_str()); }
  } removal{certPath};
  ScopedEnv dir("SSL_CERT_DIR", std::nullopt);
  ScopedEnv file("SSL_CERT_FILE", certPath);
  Transport t;
  auto conn = t.Dial("wss://127.0.0.2:" + server.port + "/");
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().message().find("tls: failed to verify certificate"), std::string::npos)
      << conn.error().message();
}

TEST(WebSocketInteropTest, GorillaClientAgainstOurListener) {
  Transport t;
  auto listener = t.Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  net::Listener& l = **listener;

  // Echo through Read and Write, in reads of varied sizes.
  auto echo = Async([&]() -> Status {
    auto conn = l.Accept();
    if (!conn) return Fail(conn.error());
    std::array<std::size_t, 5> sizes = {1, 700, 65536, 13, 9000};
    Bytes buf(65536);
    for (std::size_t i = 0;; ++i) {
      auto n = (*conn)->Read(std::span(buf).first(sizes[i % sizes.size()]));
      if (!n) return n.error().Is(ErrorKind::kEndOfStream) ? Ok() : Fail(n.error());
      auto w = (*conn)->Write(std::span(buf).first(*n));
      if (!w) return Fail(w.error());
    }
  });

  auto peer = PeerProcess::Start(
      kPeer, {"-mode", "client", "-url", "ws://" + l.Addr().String() + "/any/path", "-bytes",
              "700000", "-seed", "7"});
  ASSERT_TRUE(peer) << peer.error().message();
  auto status = peer->Wait(std::chrono::milliseconds(60s));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  auto line = peer->ReadLine(std::chrono::milliseconds(5s));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "OK 700000");

  ASSERT_TRUE(Finishes(echo, [&] { (void)l.Close(); }));
  auto echoed = echo.get();
  EXPECT_TRUE(echoed) << echoed.error().message();
  (void)l.Close();
}

}  // namespace
}  // namespace ostrel::transport::websocket
