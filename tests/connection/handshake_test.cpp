/*
 * Runs the handshake end to end over loopback TCP between two nodes that each hold the other's
 * public key, with TapConn recording every byte written and every deadline set on each end. The
 * accepting side runs on its own thread while the dialling side runs on the test thread, and both
 * results land in a Link. Afterwards the tests pass text through the wrapped connections and check
 * the raw bytes: the acceptor's one-byte or 33-byte answer, then exactly one length-prefixed
 * sealed record per message. Other tests play one side by hand to check the plain exchange against
 * the salted one, and use scripted connections for the failure and deadline paths.
 */
#include "connection/handshake.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/manager.h"
#include "base/byte_order.h"
#include "base/net/tcp.h"
#include "connection/handshake_wire.h"
#include "connection/read_full.h"
#include "connection/test_conns.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "logger/capture.h"
#include "logger/setup.h"

namespace ostrel::connection {
namespace {

using namespace std::chrono_literals;
using testing::ConnRecord;
using testing::ScriptedConn;
using testing::TapConn;

// A node with a fresh key pair and its own auth manager; the constructor registers the node with
// itself, and Register must be called again for every peer it should admit.
struct Node {
  crypto::KeyPair keys;
  std::string id;
  std::shared_ptr<auth::Manager> auth = std::make_shared<auth::Manager>();

  Node() {
    auto generated = crypto::GenerateKeyPair();
    EXPECT_TRUE(generated.has_value());
    keys = *generated;
    id = crypto::PublicKeyToNodeID(keys.publicKey);
    Register(*this);
  }
  // Admits `other` on links this node accepts.
  void Register(const Node& other) { EXPECT_TRUE(auth->AddPeer(other.id, other.keys.publicKey)); }

  // Each call builds a new Handshaker with its own byte pool, and its key source always succeeds
  // with a copy of the node's private key.
  Handshaker MakeHandshaker(HandshakeTimeouts timeouts = {}) const {
    auto key = std::make_shared<const config::PrivateKeyBytes>(keys.privateKey);
    HandshakeDeps deps{auth, id, [key] { return Result<decltype(key)>(key); },
                       buffer::NewBytePool(), timeouts};
    return Handshaker(std::move(deps), logger::NewLogger("connection"));
  }
};

// One loopback TCP connection, both ends tapped.
struct Wire {
  std::shared_ptr<ConnRecord> serverRecord = std::make_shared<ConnRecord>();
  std::shared_ptr<ConnRecord> clientRecord = std::make_shared<ConnRecord>();
  std::unique_ptr<net::Conn> server;
  std::unique_ptr<net::Conn> client;
};

// Listens on an ephemeral loopback port, dials it with a five-second limit and wraps both ends in
// TapConns; serverNetwork goes only to the server tap, so the acceptor can be made to see a
// network such as "udp".
Wire openWire(std::string serverNetwork = "") {
  Wire wire;
  auto listener = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener.has_value());
  auto dialled = net::DialTCP((*listener)->Addr().String(), std::chrono::seconds(5));
  EXPECT_TRUE(dialled.has_value());
  auto accepted = (*listener)->Accept();
  EXPECT_TRUE(accepted.has_value());
  wire.server = std::make_unique<TapConn>(std::move(*accepted), wire.serverRecord, serverNetwork);
  wire.client = std::make_unique<TapConn>(std::move(*dialled), wire.clientRecord);
  return wire;
}

// Both results start as failures, so a side that never ran cannot look successful.
struct Link {
  Result<ServerHandshakeResult> server = Fail(Error("not run"));
  Result<std::unique_ptr<crypto::SecureConn>> client = Fail(Error("not run"));
};

// Runs the accepting side on its own thread and the dialling side here.
Link handshake(Wire& wire, const Node& acceptor, const Node& dialler,
               LinkSaltOffer offer = LinkSaltOffer::kOffer) {
  Handshaker serverSide = acceptor.MakeHandshaker();
  Handshaker clientSide = dialler.MakeHandshaker();
  Link link;
  // Captures link and wire by reference; the thread is joined before link is returned, so they
  // outlive it.
  std::thread serverThread([&] { link.server = serverSide.PerformServerHandshake(wire.server); });
  link.client = clientSide.PerformClientHandshake(wire.client, acceptor.id, "tcp", offer);
  // A failed dialler may leave the acceptor blocked reading; closing the client end gives it end
  // of stream so the join cannot hang.
  if (!link.client) (void)wire.client->Close();  // let a waiting acceptor finish
  serverThread.join();
  return link;
}

// Writes the text on one connection and reads exactly as many bytes from the other with ReadFull,
// so a short read shows as a failed expectation.
std::string exchange(net::Conn& from, net::Conn& to, std::string_view text) {
  EXPECT_TRUE(from.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  std::string got(text.size(), '\0');
  auto s = ReadFull(to, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return got;
}

// The raw request is 8 bytes plus the peer ID plus the token, kOfferTokenSize long with the salt
// offer and 72 without.
std::size_t requestSize(const Node& dialler, LinkSaltOffer offer) {
  return 8 + dialler.id.size() + (offer == LinkSaltOffer::kOffer ? kOfferTokenSize : 72);
}

// The deadline was set first and removed last.
void expectDeadlineCleared(const ConnRecord& record) {
  auto deadlines = record.Deadlines();
  ASSERT_GE(deadlines.size(), 2u);
  EXPECT_TRUE(deadlines.front().has_value());
  EXPECT_FALSE(deadlines.back().has_value());
}

class HandshakeTest : public ::testing::Test {
 protected:
  logger::ScopedLogCapture capture_;  // before any handshaker makes its logger
  Node a_, b_;

  // Each node registers the other, so either may dial and be admitted.
  HandshakeTest() {
    a_.Register(b_);
    b_.Register(a_);
  }
};

// answer is the first byte the acceptor must send: 2 when it takes the salt offer, 0 for the plain
// exchange.
struct ModeCase {
  std::string name;
  bool aDials;
  LinkSaltOffer offer;
  uint8_t answer;
};

TEST_F(HandshakeTest, BothDirectionsBothModesCarryTrafficOnlyInFrames) {
  const std::vector<ModeCase> cases = {
      {"ADialsSalted", true, LinkSaltOffer::kOffer, 2},
      {"BDialsSalted", false, LinkSaltOffer::kOffer, 2},
      {"ADialsPlain", true, LinkSaltOffer::kPlain, 0},
      {"BDialsPlain", false, LinkSaltOffer::kPlain, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node& dialler = c.aDials ? a_ : b_;
    const Node& acceptor = c.aDials ? b_ : a_;
    Wire wire = openWire();
    Link link = handshake(wire, acceptor, dialler, c.offer);
    ASSERT_TRUE(link.client.has_value()) << link.client.error().message();
    ASSERT_TRUE(link.server.has_value()) << link.server.error().message();
    EXPECT_EQ(link.server->peerId, dialler.id);

    net::Conn& client = **link.client;
    net::Conn& server = *link.server->conn;
    EXPECT_EQ(exchange(client, server, "hello acceptor"), "hello acceptor");
    EXPECT_EQ(exchange(server, client, "hello dialler"), "hello dialler");

    // The acceptor's answer, then nothing but one sealed record per message.
    const auto fromServer = wire.serverRecord->Written();
    // The salted answer is 33 bytes, the byte plus 32 more, and the plain one just the byte; after
    // it comes a 2-byte big-endian length for the 13-byte "hello dialler" plus 16 bytes, so the
    // field reads 29.
    const std::size_t answerSize = c.answer == 2 ? 33 : 1;
    ASSERT_GE(fromServer.size(), answerSize + 2);
    EXPECT_EQ(fromServer[0], c.answer);
    EXPECT_EQ(LoadBE16(fromServer.data() + answerSize), 13u + 16u);
    EXPECT_EQ(fromServer.size(), answerSize + 2 + 13 + 16);

    const auto fromClient = wire.clientRecord->Written();
    const std::size_t sent = requestSize(dialler, c.offer);
    ASSERT_GE(fromClient.size(), sent + 2);
    // The other direction: "hello acceptor" is 14 bytes, so the dialler's length field reads 30
    // and its stream ends right after that record.
    EXPECT_EQ(LoadBE16(fromClient.data() + sent), 14u + 16u);
    EXPECT_EQ(fromClient.size(), sent + 2 + 14 + 16);

    expectDeadlineCleared(*wire.serverRecord);
    expectDeadlineCleared(*wire.clientRecord);
  }
  // a_ is the peer of two accepted and two dialled links, and the two log forms, one with remote=
  // and one with protocol=tcp, are counted separately.
  EXPECT_EQ(capture_.Count("Secure connection established: peer_id=" + a_.id + ", remote="), 2u);
  EXPECT_EQ(capture_.Count("Secure connection established: peer_id=" + a_.id + ", protocol=tcp"),
            2u);
}

// The first record of the same plaintext on two links between the same two
// nodes: with the salt each link has its own key, without it the links
// repeat each other's (key, nonce) and so their ciphertext.
TEST_F(HandshakeTest, EverySaltedLinkHasItsOwnKey) {
  for (LinkSaltOffer offer : {LinkSaltOffer::kOffer, LinkSaltOffer::kPlain}) {
    std::vector<std::vector<uint8_t>> firstRecords;
    for (int i = 0; i < 2; ++i) {
      Wire wire = openWire();
      Link link = handshake(wire, b_, a_, offer);
      ASSERT_TRUE(link.client.has_value()) << link.client.error().message();
      ASSERT_TRUE(link.server.has_value()) << link.server.error().message();
      EXPECT_EQ(exchange(**link.client, *link.server->conn, "same text"), "same text");
      auto written = wire.clientRecord->Written();
      // Slicing from requestSize leaves only the first record: its length prefix and the sealed
      // "same text".
      firstRecords.emplace_back(
          written.begin() + static_cast<std::ptrdiff_t>(requestSize(a_, offer)), written.end());
    }
    if (offer == LinkSaltOffer::kOffer)
      EXPECT_NE(firstRecords[0], firstRecords[1]);
    else
      EXPECT_EQ(firstRecords[0], firstRecords[1]);
  }
}

// Registration is one-way: B holds no key for the stranger, so B answers the single byte 1, the
// dialler reports the rejection and the acceptor the failed PSK lookup.
TEST_F(HandshakeTest, UnregisteredDiallerIsRejectedWithByteOne) {
  Node stranger;
  stranger.Register(b_);  // the stranger knows B, B does not know it
  Wire wire = openWire();
  Link link = handshake(wire, b_, stranger);

  ASSERT_FALSE(link.client.has_value());
  EXPECT_EQ(link.client.error().message(), "handshake rejected by server");
  ASSERT_FALSE(link.server.has_value());
  EXPECT_EQ(link.server.error().message(),
            "authentication failed: failed to get PSK: PSK not found for peer " + stranger.id);
  EXPECT_EQ(wire.serverRecord->Written(), std::vector<uint8_t>{1});
  EXPECT_EQ(capture_.Count("Authentication failed: remote=" + wire.server->RemoteAddr().String() +
                           ", peer_id=" + stranger.id +
                           ", error=failed to get PSK: PSK not found for peer " + stranger.id),
            1u);
  // Both raw connections stay with their callers, without deadlines.
  ASSERT_NE(wire.server, nullptr);
  ASSERT_NE(wire.client, nullptr);
  expectDeadlineCleared(*wire.serverRecord);
  expectDeadlineCleared(*wire.clientRecord);
}

// A dialler that only knows the bare exchange: 72-byte token, byte 0, the
// shared key.
TEST_F(HandshakeTest, PlainDiallerGetsZeroAndTheSharedKey) {
  Wire wire = openWire();
  Handshaker acceptor = b_.MakeHandshaker();
  Result<ServerHandshakeResult> server = Fail(Error("not run"));
  std::thread serverThread([&] { server = acceptor.PerformServerHandshake(wire.server); });

  // The request is written by hand with a token from a_'s own manager, so the acceptor sees no
  // salt offer and must answer 0.
  auto token = a_.auth->GenerateToken(a_.id);
  ASSERT_TRUE(token.has_value());
  auto pool = buffer::NewBytePool();
  ASSERT_TRUE(WriteHandshakeRequest(*wire.client, *pool, a_.id, token->bytes()));
  std::array<uint8_t, 1> answer{};
  ASSERT_TRUE(ReadFull(*wire.client, answer));
  serverThread.join();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(answer[0], 0);

  // Each side derives the same shared key from its private key and the other's public key; the
  // dialling end passes true to WrapConn and the accepting end false.
  auto key = crypto::DeriveSharedKey(a_.keys.privateKey, b_.keys.publicKey);
  ASSERT_TRUE(key.has_value());
  auto client = crypto::WrapConn(std::move(wire.client), *key, true);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(exchange(**client, *server->conn, "old dialler"), "old dialler");
  EXPECT_EQ(exchange(*server->conn, **client, "new acceptor"), "new acceptor");
}

// An acceptor that only knows the bare exchange: it checks the first 72
// bytes of our longer token, answers 0, and uses the shared key.
TEST_F(HandshakeTest, PlainAcceptorAnsweringZeroIsAccepted) {
  Wire wire = openWire();
  Result<std::unique_ptr<net::Conn>> server = Fail(Error("not run"));
  std::size_t tokenSize = 0;
  std::thread serverThread([&] {
    // Plays an acceptor that knows only the plain exchange: read, authenticate, write 0, wrap with
    // the shared key.
    auto request = ReadHandshakeRequest(*wire.server);
    if (!request) {
      server = Fail(request.error());
      return;
    }
    tokenSize = request->token.size();
    auto admitted = b_.auth->Authenticate(request->peerId, request->token);
    if (!admitted || !*admitted) {
      server = Fail(Error("not admitted"));
      return;
    }
    (void)wire.server->Write(std::vector<uint8_t>{0});
    auto key = crypto::DeriveSharedKey(b_.keys.privateKey, a_.keys.publicKey);
    auto wrapped = crypto::WrapConn(std::move(wire.server), *key, false);
    if (!wrapped) {
      server = Fail(wrapped.error());
      return;
    }
    server = std::unique_ptr<net::Conn>(std::move(*wrapped));
  });
  Handshaker dialler = a_.MakeHandshaker();
  auto client = dialler.PerformClientHandshake(wire.client, b_.id, "tcp");
  serverThread.join();
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_EQ(tokenSize, kOfferTokenSize);
  EXPECT_EQ(exchange(**client, **server, "new dialler"), "new dialler");
  EXPECT_EQ(exchange(**server, **client, "old acceptor"), "old acceptor");
}

// Four zero bytes give a peer ID length of 0, which is refused before any answer byte is written.
TEST_F(HandshakeTest, ZeroLengthRequestIsRefusedWithoutAnAnswer) {
  auto record = std::make_shared<ConnRecord>();
  std::unique_ptr<net::Conn> conn =
      std::make_unique<ScriptedConn>(std::vector<uint8_t>(4, 0), 4, record);
  auto result = b_.MakeHandshaker().PerformServerHandshake(conn);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "peer ID too long: 0");
  EXPECT_TRUE(record->Written().empty());
  EXPECT_EQ(capture_.Count(
                "Failed to read handshake request: remote=127.0.0.1:2, error=peer ID too long: 0"),
            1u);
  expectDeadlineCleared(*record);
}

// With an empty local node ID the dialler fails before writing anything, yet still sets and clears
// the deadline.
TEST_F(HandshakeTest, DiallerWithoutLocalNodeId) {
  auto record = std::make_shared<ConnRecord>();
  std::unique_ptr<net::Conn> conn =
      std::make_unique<ScriptedConn>(std::vector<uint8_t>{0}, 1, record);
  auto key = std::make_shared<const config::PrivateKeyBytes>(a_.keys.privateKey);
  Handshaker nameless(
      HandshakeDeps{
          a_.auth, "", [key] { return Result<decltype(key)>(key); }, buffer::NewBytePool(), {}},
      logger::NewLogger("connection"));
  auto result = nameless.PerformClientHandshake(conn, b_.id, "tcp");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "local node ID not set");
  EXPECT_TRUE(record->Written().empty());
  expectDeadlineCleared(*record);
}

// With 100ms timeouts and a dialler that never writes, reading the peer ID length times out; the
// error keeps the timeout kind under the read's message.
TEST_F(HandshakeTest, SilentDiallerIsCutOffByTheDeadline) {
  Wire wire = openWire();
  auto result =
      b_.MakeHandshaker({.stream = 100ms, .datagram = 100ms}).PerformServerHandshake(wire.server);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrorKind::kTimeout)) << result.error().message();
  EXPECT_TRUE(result.error().message().starts_with("failed to read peer ID length: "))
      << result.error().message();
  EXPECT_EQ(capture_.Count("Failed to read handshake request: remote="), 1u);
  expectDeadlineCleared(*wire.serverRecord);
}

// The deadline's length follows the remote network: datagram links get the
// longer one. Checked on the deadline set, not by waiting.
TEST_F(HandshakeTest, DeadlineLengthFollowsTheRemoteNetwork) {
  const HandshakeTimeouts timeouts{.stream = 7s, .datagram = 41s};
  // The default network gets the stream timeout and "udp" the datagram one; bounding the recorded
  // deadline between before + want and after + want checks it without sleeping.
  for (auto [network, want] : {std::pair{"", 7s}, std::pair{"udp", 41s}}) {
    SCOPED_TRACE(network);
    Wire wire = openWire(network);
    (void)wire.client->Close();  // the acceptor fails at once on the end of stream
    const TimePoint before = Clock::now();
    auto result = b_.MakeHandshaker(timeouts).PerformServerHandshake(wire.server);
    const TimePoint after = Clock::now();
    ASSERT_FALSE(result.has_value());
    auto deadlines = wire.serverRecord->Deadlines();
    ASSERT_FALSE(deadlines.empty());
    ASSERT_TRUE(deadlines.front().has_value());
    EXPECT_GE(*deadlines.front(), before + want);
    EXPECT_LE(*deadlines.front(), after + want);
  }
}

}  // namespace
}  // namespace ostrel::connection
