// The independent client against a whole connection manager: it dials the
// manager's TCP listener as a peer would, pings over a control stream, sends
// one IP packet on a data stream, and answers the node's own ping. Identities
// the node does not admit, or does not hold the key of, get no link.
//
//   wire_client.py (client key C) ----- tcp 127.0.0.1:<port> ----- Manager (node key N)
//   node ID C, token [+ salt]      ---------------------------->   admits C
//                                  <----------------------------   0, or 2 + salt
//   stream 1: kind 1, ping         ---------------------------->
//                                  <----------------------------   pong
//   stream 3: kind 2, IP packet    ---------------------------->   inbound handler
//                                  <----------------------------   stream 2: kind 1, ping
//   pong                           ---------------------------->   Ping() returns
//                                  <----------------------------   IP packet (SendZeroCopy)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connection/manager/manager_fixture.h"
#include "interop/wire/wire_client_process.h"
#include "support/packets.h"

namespace ostrel::wire_interop {
namespace {

using namespace std::chrono_literals;
using connection::testing::TestNode;
using connection::testing::WaitUntil;

// The packets the node's inbound handler was given, copied out.
struct Inbound {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> packets;  // guarded by mu

  connection::Manager::InboundHandler Handler() {
    // Takes every buffer, as a node's packet loop does; dropping the handle
    // returns it to its pool.
    return [this](buffer::Buffer& packet) {
      buffer::Buffer kept = std::move(packet);
      auto bytes = kept.bytes();
      std::lock_guard lock(mu);
      // The packet sits behind the receiver's headroom.
      if (bytes.size() >= connection::kPacketHeadroom)
        packets.emplace_back(bytes.begin() + connection::kPacketHeadroom, bytes.end());
      return true;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return packets.size();
  }
};

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// "127.0.0.1:<port>" of the node's tcp listener.
std::string ListenAddress(TestNode& node) {
  auto full = node.ListenTcp();
  return full.substr(full.find("://") + 3);
}

struct SaltCase {
  const char* name;
  bool plainToken;
  const char* handshakeLine;

  friend void PrintTo(const SaltCase& c, std::ostream* out) { *out << c.name; }
};

class ManagerLinkTest : public ::testing::TestWithParam<SaltCase> {};

TEST_P(ManagerLinkTest, ClientPingsSendsAPacketAndIsPinged) {
  const auto& param = GetParam();
  Inbound inbound;
  TestNode node(inbound.Handler());
  auto client = NewClientIdentity();
  ASSERT_TRUE(node.auth->AddPeer(client.id, client.keys.publicKey));
  const auto packet = test_support::IPv4Packet({10, 0, 0, 2}, /*tag=*/7, /*size=*/60);

  WireClientOptions options;
  options.connect = ListenAddress(node);
  options.nodeId = node.id;
  options.seedHex = client.seedHex;
  options.plainToken = param.plainToken;
  options.pings = 3;
  options.packet = packet;
  options.holdSeconds = 30;
  auto run = WireClient::Start(options);
  ASSERT_TRUE(run.has_value()) << run.error().message();

  auto handshake = run->WaitFor("handshake ");
  ASSERT_TRUE(handshake.has_value()) << handshake.error().message();
  EXPECT_EQ(*handshake, param.handshakeLine);
  auto sent = run->WaitFor("packet_sent ");
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  int pongs = 0;
  for (const auto& line : run->Lines())
    pongs += line.starts_with("pong stamp=") ? 1 : 0;
  EXPECT_EQ(pongs, 3) << run->Transcript();
  // The session's streams are served before the inbound path registers it
  // as the peer's current one, so the client can get this far first.
  EXPECT_TRUE(WaitUntil([&] { return node.manager->IsConnected(client.id); }));

  ASSERT_TRUE(WaitUntil([&] { return inbound.Count() > 0; })) << "no packet reached the handler";
  {
    std::lock_guard lock(inbound.mu);
    ASSERT_EQ(inbound.packets.size(), 1u);
    EXPECT_EQ(inbound.packets[0], packet);
  }

  // The other direction: the node opens a control stream of its own and the
  // client's pong reaches Ping.
  auto rtt = node.manager->Ping(client.id, 5s);
  ASSERT_TRUE(rtt.has_value()) << rtt.error().message();
  EXPECT_GT(rtt->count(), 0);
  auto answered = run->WaitFor("answered_ping ");
  ASSERT_TRUE(answered.has_value()) << answered.error().message();

  // And a packet from the node, framed by its send path, read by the client.
  const auto reply = test_support::IPv4Packet({172, 16, 0, 1}, /*tag=*/9, /*size=*/80);
  buffer::Buffer out = node.packetPool->Get();
  std::copy(reply.begin(), reply.end(), out.whole().begin() + connection::kPacketHeadroom);
  auto pushed = node.manager->SendZeroCopy(client.id, out, connection::kPacketHeadroom,
                                           static_cast<std::int64_t>(reply.size()));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message();
  auto received = run->WaitFor("packet_received ");
  ASSERT_TRUE(received.has_value()) << received.error().message();
  EXPECT_TRUE(received->ends_with(" hex=" + Hex(reply))) << *received;

  run->Terminate();
  auto status = run->Finish();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, kClientOk) << run->Transcript();
  EXPECT_EQ(run->Lines().back(), "done");
}

INSTANTIATE_TEST_SUITE_P(
    Salt, ManagerLinkTest,
    ::testing::Values(SaltCase{"Offered", false, "handshake accepted link_salt=yes"},
                      SaltCase{"PlainToken", true, "handshake accepted link_salt=no"}),
    [](const auto& info) { return std::string(info.param.name); });

// Links the node must not keep: an identity it never admitted is refused in
// the clear; one that names an admitted node ID without holding its key is
// accepted in the clear but cannot speak the secure channel.
struct RefusalCase {
  const char* name;
  bool claimAdmittedId;
  int exitStatus;
  const char* errorLine;

  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
};

class ManagerRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ManagerRefusalTest, ClientGetsNoLink) {
  const auto& param = GetParam();
  TestNode node;
  auto admitted = NewClientIdentity();
  ASSERT_TRUE(node.auth->AddPeer(admitted.id, admitted.keys.publicKey));
  auto impostor = NewClientIdentity();

  WireClientOptions options;
  options.connect = ListenAddress(node);
  options.nodeId = node.id;
  options.seedHex = impostor.seedHex;
  if (param.claimAdmittedId) options.claimId = admitted.id;
  auto run = WireClient::Start(options);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  auto status = run->Finish();
  ASSERT_TRUE(status.has_value()) << status.error().message();

  EXPECT_EQ(*status, param.exitStatus) << run->Transcript();
  ASSERT_FALSE(run->Lines().empty());
  EXPECT_TRUE(run->Lines().back().starts_with(param.errorLine)) << run->Transcript();
  for (const auto& line : run->Lines())
    EXPECT_FALSE(line.starts_with("pong ")) << line;
  EXPECT_TRUE(WaitUntil([&] {
    return !node.manager->IsConnected(admitted.id) && !node.manager->IsConnected(impostor.id);
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Identity, ManagerRefusalTest,
    ::testing::Values(RefusalCase{"NotAdmitted", false, kClientRejected,
                                  "error handshake rejected by server (answer byte 1)"},
                      RefusalCase{"AdmittedIdWithoutItsKey", true, kClientLinkBroken,
                                  "error link closed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::wire_interop
