// Dispatch of what arrives on a session: streams by their kind byte, and
// control messages by their type byte.
//
//   TestNode a (dialler)                           TestNode b (listener)
//   client session --- tcp 127.0.0.1:<Q> --->      server session
//     raw stream: kind byte 0/3/255/none    --->   stream closed, session stays
//     raw stream: kind byte 1/2             --->   stream registered
//     control stream: message type 7        --->   "Unknown control message type"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buffer/byte_pool.h"
#include "connection/manager/manager_fixture.h"
#include "logger/capture.h"

namespace ostrel::connection::testing {
namespace {

// a holds a client session to b that b accepted and made a's current one.
struct LinkedPair {
  NodePair nodes;
  std::shared_ptr<Session> client;

  LinkedPair() {
    auto addr = nodes.b.ListenTcp();
    auto session = nodes.a.manager->dialAndHandshake(nodes.b.id, addr);
    EXPECT_TRUE(session) << session.error().message();
    if (session) client = *session;
    EXPECT_TRUE(WaitUntil([&] { return nodes.b.manager->IsConnected(nodes.a.id); }));
  }
  ~LinkedPair() {
    if (client) (void)client->Close();
  }

  std::shared_ptr<Session> acceptedByB() {
    return nodes.b.manager->peerSessions().Load(nodes.a.id).value_or(nullptr);
  }
};

TEST(StreamDispatchTest, StreamWithoutAKnownKindIsClosedAndTheSessionStays) {
  // nullopt: the opener ends its side without sending a kind byte.
  const std::vector<std::optional<std::uint8_t>> kinds = {0, 3, 255, std::nullopt};
  logger::ScopedLogCapture logs;
  LinkedPair link;
  ASSERT_TRUE(link.client);
  const auto accepted = link.acceptedByB();
  ASSERT_TRUE(accepted);

  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind ? std::to_string(*kind) : "none");
    auto stream = link.client->OpenStream();
    ASSERT_TRUE(stream) << stream.error().message();
    if (kind) {
      const std::uint8_t byte = *kind;
      ASSERT_TRUE((*stream)->Write({&byte, 1}));
    } else {
      ASSERT_TRUE((*stream)->CloseWrite());
    }
    // b closes its side: the read ends instead of waiting for data.
    ASSERT_TRUE((*stream)->SetReadDeadline(Clock::now() + kWait));
    std::uint8_t sink[8];
    auto read = (*stream)->Read(sink);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().Is(ErrorKind::kTimeout)) << read.error().message();

    const std::string error = kind ? fmt::format("error=unknown stream kind: {}", *kind)
                                   : std::string("error=failed to read stream kind: ");
    EXPECT_TRUE(WaitUntil([&] { return logs.Count(error) == 1; })) << error;
    (void)(*stream)->Close();
  }

  EXPECT_TRUE(link.client->IsActive());
  EXPECT_TRUE(accepted->IsActive());
  EXPECT_EQ(link.acceptedByB(), accepted);
}

TEST(StreamDispatchTest, StreamOfAKnownKindIsRegisteredWithItsNumber) {
  LinkedPair link;
  ASSERT_TRUE(link.client);
  for (StreamKind kind : {kStreamKindControl, kStreamKindData}) {
    SCOPED_TRACE(StreamKindText(kind));
    auto stream = link.client->OpenStream();
    ASSERT_TRUE(stream) << stream.error().message();
    ASSERT_TRUE((*stream)->Write({&kind, 1}));
    const std::uint32_t id = (*stream)->StreamID();
    ASSERT_TRUE(WaitUntil([&] {
      return link.nodes.b.manager->Streams().StreamsOf(link.nodes.a.id, kind).contains(id);
    }));
    auto registered = link.nodes.b.manager->Streams().StreamsOf(link.nodes.a.id, kind).at(id);
    EXPECT_EQ(registered->Kind(), kind);
    EXPECT_EQ(registered->GetSession(), link.acceptedByB());

    // When the opener ends the stream, the acceptor unregisters it.
    (void)(*stream)->Close();
    EXPECT_TRUE(WaitUntil([&] {
      return !link.nodes.b.manager->Streams().StreamsOf(link.nodes.a.id, kind).contains(id);
    }));
  }
}

TEST(ControlDispatchTest, UnknownTypeFromThePeerIsLoggedAndTheStreamKeepsWorking) {
  logger::ScopedLogCapture logs;
  LinkedPair link;
  ASSERT_TRUE(link.client);
  auto control = link.nodes.a.manager->Streams().GetOrCreateStream(link.nodes.b.id, link.client,
                                                                   kStreamKindControl);
  ASSERT_TRUE(control) << control.error().message();

  for (int round = 0; round < 2; ++round) {
    buffer::Buffer message = buffer::ProcessBytePool().Get(4);
    const std::uint8_t bytes[] = {7, 0xaa, 0xbb, 0xcc};
    std::copy(std::begin(bytes), std::end(bytes), message.bytes().begin());
    ASSERT_TRUE((*control)->Write(message));
  }
  const std::string line = fmt::format("Unknown control message type: 7, peer_id={}, stream_id={}",
                                       link.nodes.a.id, (*control)->StreamID());
  EXPECT_TRUE(WaitUntil([&] { return logs.Count(line) == 2; }));
  EXPECT_TRUE((*control)->IsActive());
  EXPECT_TRUE(link.client->IsActive());
}

// Direct calls on one manager with a stream that is never started: which
// handler each type reaches, and that the buffer always stays with the
// caller (which returns it to the pool).
TEST(ControlDispatchTest, EachTypeReachesItsHandlerAndNoneKeepsTheBuffer) {
  struct Case {
    std::vector<std::uint8_t> message;
    std::string logged;  // empty: no warn line
    std::string debugOnly;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{1, 0, 0}, "Invalid ping message size: 3, expected 9, peer_id=peer-x", ""},
      {{2, 0}, "Invalid pong message size: 2, expected 9, peer_id=peer-x", ""},
      {{7, 1, 2, 3}, "Unknown control message type: 7, peer_id=peer-x, stream_id=5", ""},
      {{0, 1}, "Unknown control message type: 0, peer_id=peer-x, stream_id=5", ""},
      {{255, 1}, "Unknown control message type: 255, peer_id=peer-x, stream_id=5", ""},
      {{32, 1}, "", "type=32"},
      {{33, 1}, "", "type=33"},
      {{34, 1}, "", "type=34"},
  };
  logger::ScopedLogCapture logs;
  TestNode node;
  auto pool = buffer::NewBytePool();
  auto stream = std::make_shared<StreamContext>(nullptr, "peer-x", nullptr, nullptr, 5,
                                                kStreamKindControl, nullptr, pool, nullptr);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? std::string("empty") : std::to_string(c.message[0]));
    const size_t warnsBefore = logs.Count("WARN");
    buffer::Buffer message = pool->Get(c.message.size());
    std::copy(c.message.begin(), c.message.end(), message.bytes().begin());
    std::uint8_t* const storage = message.data();

    EXPECT_FALSE(node.manager->handlePacketFromStream(stream, message));
    EXPECT_EQ(message.data(), storage);
    EXPECT_EQ(message.length(), c.message.size());

    if (!c.logged.empty()) {
      EXPECT_EQ(logs.Count(c.logged), 1u);
    }
    const size_t newWarns = logs.Count("WARN") - warnsBefore;
    EXPECT_EQ(newWarns, c.logged.empty() ? 0u : 1u);
    if (!c.debugOnly.empty()) {
      EXPECT_EQ(logs.Count("Hole punch message not handled: " + c.debugOnly), 1u);
    }
  }
}

}  // namespace
}  // namespace ostrel::connection::testing
