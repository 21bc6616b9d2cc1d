#pragma once

// Nodes for the connection manager tests: each has its own Ed25519 identity,
// a configuration holding its key, and a Manager that admits the nodes it was
// told to trust. Nodes link over loopback sockets, so sessions, handshakes
// and streams are the real ones.
//
//   TestNode a                          TestNode b
//   Manager --- tcp 127.0.0.1:<port> --- Manager
//   (admits b)                          (admits a)

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/manager.h"
#include "buffer/wait_pool.h"
#include "connection/manager/manager.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "eventbus/eventbus.h"
#include "support/fake_config.h"

namespace ostrel::connection::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

// Polls `done` every 10 ms until it holds or `limit` passes.
template <typename Pred>
bool WaitUntil(Pred done, Duration limit = kWait) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct TestNode {
  crypto::KeyPair keys;
  std::string id;
  std::shared_ptr<auth::Manager> auth = std::make_shared<auth::Manager>();
  std::shared_ptr<test_support::FakeConfig> config = std::make_shared<test_support::FakeConfig>();
  std::shared_ptr<buffer::WaitPool> packetPool = buffer::NewPacketPool();
  std::shared_ptr<Manager> manager;

  // `inbound` gets every data packet the node receives.
  explicit TestNode(Manager::InboundHandler inbound = {}, ManagerOptions options = {}) {
    auto generated = crypto::GenerateKeyPair();
    EXPECT_TRUE(generated.has_value());
    keys = *generated;
    id = crypto::PublicKeyToNodeID(keys.publicKey);
    config->nodeId = id;
    config->privateKey = std::make_shared<const config::PrivateKeyBytes>(keys.privateKey);
    Trust(*this);
    manager =
        Manager::NewManager(nullptr, auth, packetPool, std::move(inbound), std::move(options));
    manager->SetLocalNodeID(id);
    manager->SetConfigManager(config);
  }

  // Admits `other` on the links this node accepts.
  void Trust(const TestNode& other) { EXPECT_TRUE(auth->AddPeer(other.id, other.keys.publicKey)); }

  // Listens for `protocol` on a free loopback port; returns the full address
  // a dialler uses ("tcp://127.0.0.1:<port>").
  std::string Listen(const std::string& protocol) {
    auto status = manager->ListenWithOptions(protocol, "127.0.0.1:0", false);
    EXPECT_TRUE(status) << status.error().message();
    auto bound = manager->ListenerAddress(protocol);
    EXPECT_TRUE(bound.has_value());
    return protocol + "://" + bound.value_or("");
  }
  std::string ListenTcp() { return Listen("tcp"); }

  // A configured peer record for `other`, reachable at `addresses`.
  static config::PeerConfig PeerAt(const TestNode& other, std::vector<std::string> addresses) {
    config::PeerConfig peer;
    peer.id = other.id;
    peer.addresses = std::move(addresses);
    return peer;
  }
};

// The sessions of the peer's direct set, by ascending session number.
inline std::vector<std::shared_ptr<Session>> DirectSessionsOf(Manager& m, const std::string& peer) {
  std::vector<std::shared_ptr<Session>> out;
  auto set = m.directPeerSessions().Load(peer);
  if (!set || !*set) return out;
  std::shared_lock lock((*set)->mu);
  for (const auto& [id, session] : (*set)->sessions)
    out.push_back(session);
  return out;
}

// The peer's current session, or null.
inline std::shared_ptr<Session> CurrentSession(Manager& m, const std::string& peer) {
  return m.peerSessions().Load(peer).value_or(nullptr);
}

// Two nodes that trust each other.
struct NodePair {
  TestNode a;
  TestNode b;

  NodePair() {
    a.Trust(b);
    b.Trust(a);
  }
};

}  // namespace ostrel::connection::testing
