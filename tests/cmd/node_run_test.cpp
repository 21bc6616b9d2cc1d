#include "cmd/node_run.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base58.h"
#include "config/temp_dir.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "support/fake_connection_manager.h"
#include "support/fake_tun.h"

namespace ostrel::cmd {
namespace {

using test_support::FakeConnectionManager;
using test_support::FakeTun;

std::string NewNodeId() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return crypto::PublicKeyToNodeID(pair->publicKey);
}

// Runs the node on a fake interface and connection manager, with its log in
// a file and the shutdown token under the test's control, so that the whole
// run happens in this process without privileges or signals.
class NodeRunTest : public ::testing::Test {
 protected:
  // A node with two peers of one route each; nothing that would reach
  // beyond this process is enabled.
  std::shared_ptr<config::Manager> LoadConfig() {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    nodeId_ = crypto::PublicKeyToNodeID(pair->publicKey);
    std::string yaml = fmt::format(
        "log:\n  level: info\n  outputs: [file]\n  file_path: {}\n"
        "private_key: {}\nnode_id: {}\n"
        "tun:\n  name: ot-run\n  mtu: 1400\n  address: 10.77.0.1/24\n"
        "peers:\n"
        "  - id: {}\n    routes:\n      - cidr: 10.78.0.0/16\n"
        "  - id: {}\n    routes:\n      - cidr: 10.79.0.0/16\n        metric: 5\n"
        "relay:\n  enabled: false\n  relay_servers: []\n"
        "nat:\n  enabled: false\n  stun_servers: []\n"
        "upnp:\n  enabled: false\n"
        "provider:\n  enabled: false\n"
        "transports:\n  tcp:\n    enabled: false\n  kcp:\n    enabled: false\n"
        "  websocket:\n    enabled: false\n",
        logPath(), Base58Encode(pair->privateKey), nodeId_, NewNodeId(), NewNodeId());
    configPath_ = dir_.Join("node.yaml");
    testing::WriteText(configPath_, yaml);
    auto manager = std::make_shared<config::Manager>();
    auto loaded = manager->Load(configPath_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return manager;
  }

  int Run(std::unique_ptr<FakeTun> tun, ContextPtr shutdown) {
    NodeRunEnv env;
    pendingTun_ = std::move(tun);
    env.controllerDeps.makeTUN = [this]() -> std::unique_ptr<types::TUNManager> {
      return std::move(pendingTun_);
    };
    env.controllerDeps.makeConnectionManager =
        [](const ContextPtr&, std::shared_ptr<auth::AuthManager>, std::shared_ptr<buffer::WaitPool>,
           connection::DataHandler) -> std::shared_ptr<types::ConnectionManager> {
      return std::make_shared<FakeConnectionManager>();
    };
    env.statusOut = &statusOut_;
    env.shutdown = std::move(shutdown);
    return RunNodeWith(LoadConfig(), configPath_, std::move(env));
  }

  std::string logPath() const { return dir_.Join("node.log"); }
  std::string LogText() const { return testing::ReadText(logPath()); }

  // Where each fragment first occurs in the log, in the order given; fails
  // the test when one is missing or out of order.
  void ExpectInOrder(const std::vector<std::string>& fragments) {
    const std::string log = LogText();
    size_t from = 0;
    for (const auto& fragment : fragments) {
      size_t at = log.find(fragment, from);
      ASSERT_NE(at, std::string::npos)
          << "missing after offset " << from << ": " << fragment << "\n"
          << log;
      from = at + fragment.size();
    }
  }

  testing::TempDir dir_;
  std::string configPath_;
  std::string nodeId_;
  std::ostringstream statusOut_;
  std::unique_ptr<FakeTun> pendingTun_;
};

TEST_F(NodeRunTest, CleanRunLogsEveryStepAndExitsZero) {
  auto shutdown = WithCancel(Background());
  // Cancelled before the run begins: the run must still start, report and
  // then stop in order.
  shutdown->Cancel();
  EXPECT_EQ(Run(std::make_unique<FakeTun>(), shutdown), 0);
  ExpectInOrder({
      fmt::format("Starting ostrel: version=1.0.0, config={}", configPath_),
      fmt::format("Configuration loaded: config={}, node_id={}", configPath_, nodeId_),
      fmt::format("ostrel started successfully: config={}", configPath_),
      "System Status: tun_interface=ot-run, active_peers=0, peers=[], active_routes=2, "
      "relay_enabled=false, nat_traversal_enabled=false",
      "Shutting down...",
      "ostrel stopped",
  });
  EXPECT_EQ(LogText().find("Failed to start controller"), std::string::npos);
  EXPECT_EQ(statusOut_.str().rfind("Demo loop started: checking peers every 5s...\n", 0), 0u)
      << statusOut_.str();
}

TEST_F(NodeRunTest, InterfaceThatCannotBeCreatedEndsTheRunWithOne) {
  auto tun = std::make_unique<FakeTun>();
  tun->FailCreate(true);
  // Never cancelled: a failed start must not wait for a signal.
  EXPECT_EQ(Run(std::move(tun), WithCancel(Background())), 1);
  ExpectInOrder({
      fmt::format("Starting ostrel: version=1.0.0, config={}", configPath_),
      "Failed to start controller: error=failed to start TUN: ",
  });
  const std::string log = LogText();
  EXPECT_EQ(log.find("ostrel started successfully"), std::string::npos) << log;
  EXPECT_EQ(log.find("Shutting down..."), std::string::npos) << log;
  EXPECT_EQ(statusOut_.str(), "");
}

}  // namespace
}  // namespace ostrel::cmd
