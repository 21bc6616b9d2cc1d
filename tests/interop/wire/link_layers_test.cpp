// The independent client against the layers of a link put together by hand:
// our accepting handshake, the secure channel it returns, and a server-role
// session whose stream handler reads the client's control stream byte by
// byte. This pins the clear-text exchange, the key derivation (with and
// without the per-link salt), the record layer, yamux and the control
// framing, each checked from the other side's bytes.
//
//   wire_client.py ------- tcp 127.0.0.1:<port> ------- Handshaker (accepting)
//   (dialler, yamux client)                             SecureConn, Session (server)
//   node ID, token [+ salt offer]  ---------------->
//                                  <----------------  0, or 2 + salt
//   stream 1: kind 1, ping(stamp)  ---------------->
//                                  <----------------  pong(stamp)

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/manager.h"
#include "base/byte_order.h"
#include "base/net/tcp.h"
#include "connection/handshake.h"
#include "connection/read_full.h"
#include "connection/session.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "interop/wire/wire_client_process.h"
#include "logger/logger.h"
#include "logger/setup.h"

namespace ostrel::wire_interop {
namespace {

using namespace std::chrono_literals;

// What the accepting side saw of the client's control stream.
struct Seen {
  std::mutex mu;
  std::optional<std::string> peerId;             // guarded by mu
  std::optional<std::string> handshakeError;     // guarded by mu
  std::vector<std::uint8_t> controlBytes;        // kind byte and ping; guarded by mu
  std::shared_ptr<connection::Session> session;  // guarded by mu
};

// A kind byte, then a ping: type, chunk length 8, the stamp, the end mark.
constexpr std::size_t kControlPingBytes = 1 + 1 + 4 + 8 + 4;

// One accepting link on a thread of its own: handshake, session, and a
// stream handler that answers one ping with a pong built here.
class Acceptor {
 public:
  explicit Acceptor(const crypto::KeyPair& clientKeys) {
    auto generated = crypto::GenerateKeyPair();
    EXPECT_TRUE(generated.has_value());
    keys_ = *generated;
    id_ = crypto::PublicKeyToNodeID(keys_.publicKey);
    EXPECT_TRUE(auth_->AddPeer(id_, keys_.publicKey));
    EXPECT_TRUE(
        auth_->AddPeer(crypto::PublicKeyToNodeID(clientKeys.publicKey), clientKeys.publicKey));
    auto listener = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(listener.has_value());
    listener_ = std::move(*listener);
    // Bounds the wait when the client never dials.
    EXPECT_TRUE(listener_->SetDeadline(Clock::now() + 30s));
    thread_ = std::thread([this] { run(); });
  }

  ~Acceptor() {
    std::shared_ptr<connection::Session> session;
    {
      std::lock_guard lock(seen_.mu);
      session = seen_.session;
    }
    if (session) session->Close();
    (void)listener_->Close();
    thread_.join();
  }

  std::string Address() const { return listener_->Addr().String(); }
  const std::string& Id() const { return id_; }
  Seen& Saw() { return seen_; }

 private:
  void run() {
    auto raw = listener_->Accept();
    if (!raw) return;
    auto key = std::make_shared<const config::PrivateKeyBytes>(keys_.privateKey);
    connection::HandshakeDeps deps{
        auth_, id_, [key] { return Result<decltype(key)>(key); }, buffer::NewBytePool(), {}};
    connection::Handshaker handshaker(std::move(deps), logger::NewLogger("connection"));
    auto link = handshaker.PerformServerHandshake(*raw);
    if (!link) {
      std::lock_guard lock(seen_.mu);
      seen_.handshakeError = link.error().message();
      return;
    }
    auto session = connection::Session::NewSession(nullptr, std::move(link->conn), link->peerId,
                                                   "tcp", /*is_client=*/false);
    if (!session) return;
    {
      std::lock_guard lock(seen_.mu);
      seen_.peerId = link->peerId;
      seen_.session = *session;
    }
    (*session)->AcceptStreamLoopOnce([this](std::shared_ptr<yamux::Stream> stream) -> Status {
      std::vector<std::uint8_t> bytes(kControlPingBytes);
      if (auto read = connection::ReadFull(*stream, bytes); !read) return read;
      {
        std::lock_guard lock(seen_.mu);
        seen_.controlBytes = bytes;
      }
      std::vector<std::uint8_t> pong(bytes.begin() + 1, bytes.end());
      pong[0] = 2;
      auto written = stream->Write(pong);
      if (!written) return Fail(written.error());
      return Ok();
    });
    // The loop ends when the link fails; closing the session drops the TCP
    // connection, as a node's own session owner does.
    (*session)->Close();
  }

  crypto::KeyPair keys_;
  std::string id_;
  std::shared_ptr<auth::Manager> auth_ = std::make_shared<auth::Manager>();
  std::unique_ptr<net::TcpListener> listener_;
  Seen seen_;
  std::thread thread_;
};

struct SaltCase {
  const char* name;
  bool plainToken;
  const char* handshakeLine;

  friend void PrintTo(const SaltCase& c, std::ostream* out) { *out << c.name; }
};

class LinkLayersTest : public ::testing::TestWithParam<SaltCase> {};

TEST_P(LinkLayersTest, ClientLinksAndItsPingIsReadAsWritten) {
  const auto& param = GetParam();
  auto client = NewClientIdentity();
  Acceptor acceptor(client.keys);

  WireClientOptions options;
  options.connect = acceptor.Address();
  options.nodeId = acceptor.Id();
  options.seedHex = client.seedHex;
  options.plainToken = param.plainToken;
  auto run = WireClient::Start(options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  auto idLine = run->WaitFor("node_id ");
  ASSERT_TRUE(idLine.has_value()) << idLine.error().message();
  EXPECT_EQ(*idLine, "node_id " + client.id);
  auto handshake = run->WaitFor("handshake ");
  ASSERT_TRUE(handshake.has_value()) << handshake.error().message();
  EXPECT_EQ(*handshake, param.handshakeLine);
  auto pong = run->WaitFor("pong ");
  ASSERT_TRUE(pong.has_value()) << pong.error().message();
  auto status = run->Finish();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, kClientOk) << run->Transcript();

  std::lock_guard lock(acceptor.Saw().mu);
  const auto& seen = acceptor.Saw();
  EXPECT_FALSE(seen.handshakeError.has_value()) << *seen.handshakeError;
  EXPECT_EQ(seen.peerId, client.id);
  ASSERT_EQ(seen.controlBytes.size(), kControlPingBytes);
  const auto* b = seen.controlBytes.data();
  EXPECT_EQ(b[0], 1) << "kind byte";
  EXPECT_EQ(b[1], 1) << "ping type";
  EXPECT_EQ(LoadBE32(b + 2), 8u) << "chunk length";
  EXPECT_EQ(LoadBE32(b + 14), 0u) << "end of message";
  // The stamp the node read is the one the client says it sent, as signed
  // nanoseconds.
  auto stamp = static_cast<std::int64_t>(LoadBE64(b + 6));
  EXPECT_TRUE(pong->starts_with(fmt::format("pong stamp={} rtt_ns=", stamp))) << *pong;
}

INSTANTIATE_TEST_SUITE_P(
    Salt, LinkLayersTest,
    ::testing::Values(SaltCase{"Offered", false, "handshake accepted link_salt=yes"},
                      SaltCase{"PlainToken", true, "handshake accepted link_salt=no"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::wire_interop
