// How the controller wires the connection manager: the listeners it opens at
// start, in which order and on which addresses, and what the node's own
// manager learns from the configuration.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base58.h"
#include "config/manager.h"
#include "config/temp_dir.h"
#include "connection/manager/manager.h"
#include "core/controller.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "logger/capture.h"
#include "support/fake_connection_manager.h"
#include "support/fake_tun.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeConnectionManager;
using test_support::FakeTun;

// Loads a configuration with a fresh identity, no peers, and `sections`
// (YAML text) appended.
std::shared_ptr<config::Manager> LoadConfig(const testing::TempDir& dir,
                                            const std::string& sections,
                                            std::string* nodeId = nullptr) {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  const std::string id = crypto::PublicKeyToNodeID(pair->publicKey);
  if (nodeId != nullptr) *nodeId = id;
  std::string yaml = fmt::format(
      "private_key: {}\nnode_id: {}\ntun:\n    name: ot-wire\n    address: 172.16.9.1/24\n"
      "peers: []\n{}",
      Base58Encode(pair->privateKey), id, sections);
  const std::string path = dir.Join("config.yaml");
  testing::WriteText(path, yaml);
  auto manager = std::make_shared<config::Manager>();
  auto loaded = manager->Load(path);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message() << "\n" << yaml;
  return manager;
}

ControllerDeps FakeTunDeps() {
  ControllerDeps deps;
  deps.makeTUN = []() -> std::unique_ptr<types::TUNManager> { return std::make_unique<FakeTun>(); };
  deps.stopWait = 2s;
  return deps;
}

// Polls the captured log (at most 10 s) until `text` shows up.
bool WaitForLog(const logger::ScopedLogCapture& capture, std::string_view text) {
  for (int i = 0; i < 1000; ++i) {
    if (capture.Count(text) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A TCP port on all IPv4 interfaces, held open so that nobody else can bind
// it while the test runs.
class TakenPort {
 public:
  TakenPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(addr);
    auto* raw = reinterpret_cast<sockaddr*>(&addr);
    if (fd_ < 0 || ::bind(fd_, raw, len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, raw, &len) != 0) {
      ADD_FAILURE() << "cannot hold a TCP port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ControllerListenersTest, OpenTCPThenKCPThenWebSocketAndOnlyWarnOnFailure) {
  const struct {
    std::string name;
    std::string transports;
    std::string failing;  // the protocol whose Listen fails, if any
    std::vector<std::string> wantCalls;
    std::string wantWarning;
  } cases[] = {
      {"all three, KCP refused",
       "transports:\n"
       "    websocket: {enabled: true, port: 4102, path: /ws}\n"
       "    kcp: {enabled: true, port: 4101}\n"
       "    tcp: {enabled: true, port: 4100}\n",
       "kcp",
       {"tcp 0.0.0.0:4100", "kcp 0.0.0.0:4101", "ws 0.0.0.0:4102"},
       "Failed to start KCP listener: listen failed"},
      {"TCP refused, WebSocket still opened",
       "transports:\n"
       "    tcp: {enabled: true, port: 4200}\n"
       "    kcp: {enabled: false, port: 4201}\n"
       "    websocket: {enabled: true, port: 4202}\n",
       "tcp",
       {"tcp 0.0.0.0:4200", "ws 0.0.0.0:4202"},
       "Failed to start TCP listener: listen failed"},
      {"WebSocket refused",
       "transports:\n"
       "    websocket: {enabled: true, port: 4302}\n",
       "ws",
       {"ws 0.0.0.0:4302"},
       "Failed to start WebSocket listener: listen failed"},
      {"none enabled", "transports:\n    tcp: {enabled: false, port: 4400}\n", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logger::ScopedLogCapture capture;
    testing::TempDir dir;
    auto config = LoadConfig(dir, c.transports);
    auto connMgr = std::make_shared<FakeConnectionManager>();
    if (!c.failing.empty()) connMgr->SetListenFails(c.failing, true);
    ControllerDeps deps = FakeTunDeps();
    deps.makeConnectionManager = [&](const ContextPtr&, std::shared_ptr<auth::AuthManager>,
                                     std::shared_ptr<buffer::WaitPool>,
                                     connection::DataHandler) { return connMgr; };
    {
      Controller controller(WithCancel(Background()), std::move(deps));
      auto started = controller.Start(config);
      ASSERT_TRUE(started.has_value()) << started.error().message();
      // The task skips what it has not opened once the controller goes, so
      // the calls are awaited first; leaving the scope then joins the task,
      // after which no further call can come.
      EXPECT_TRUE(connMgr->WaitForListenCalls(c.wantCalls.size(), 5s));
    }
    EXPECT_EQ(connMgr->ListenCalls(), c.wantCalls);
    size_t warnings = 0;
    for (const char* transport : {"TCP", "KCP", "WebSocket"})
      warnings += capture.Count(fmt::format("Failed to start {} listener:", transport));
    EXPECT_EQ(warnings, c.wantWarning.empty() ? 0u : 1u);
    if (!c.wantWarning.empty()) {
      EXPECT_EQ(capture.Count(c.wantWarning), 1u);
    }
    EXPECT_EQ(capture.Count("Failed to start some listeners"), 0u);
  }
}

TEST(ControllerWiringTest, TheNodesOwnManagerLearnsTheNodeAndListensWithPortFallback) {
  logger::ScopedLogCapture capture;
  testing::TempDir dir;
  TakenPort taken;
  ASSERT_GT(taken.port(), 0);
  // The provider is never asked: there are no peers to look up.
  const std::string sections = fmt::format(
      "provider:\n    enabled: true\n    base_url: http://127.0.0.1:9\n    timeout: 1\n"
      "transports:\n"
      "    tcp: {{enabled: true, port: {0}, auto_port: true}}\n"
      "    websocket: {{enabled: true, port: {0}, path: /ws, auto_port: false}}\n",
      taken.port());
  std::string nodeId;
  auto config = LoadConfig(dir, sections, &nodeId);

  ContextPtr ctx = WithCancel(Background());
  Controller controller(ctx, FakeTunDeps());
  auto started = controller.Start(config);
  ASSERT_TRUE(started.has_value()) << started.error().message();

  auto own = std::dynamic_pointer_cast<connection::Manager>(controller.ConnMgr());
  ASSERT_NE(own, nullptr) << "the default connection manager is the node's own";
  EXPECT_EQ(capture.Count("Provider service initialized"), 1u);
  EXPECT_EQ(capture.Count(fmt::format("Local node ID set: node_id={}", nodeId)), 1u);

  // WebSocket is the last listener the task opens; its port is taken and it
  // may not move.
  ASSERT_TRUE(WaitForLog(capture, "Failed to start WebSocket listener: "));
  EXPECT_EQ(own->ListenerAddress("ws"), std::nullopt);
  // TCP found its port taken as well, and moved to one the system chose.
  auto tcp = own->ListenerAddress("tcp");
  ASSERT_TRUE(tcp.has_value());
  EXPECT_TRUE(tcp->starts_with("0.0.0.0:")) << *tcp;
  EXPECT_NE(*tcp, fmt::format("0.0.0.0:{}", taken.port()));
  EXPECT_EQ(capture.Count("Failed to start TCP listener"), 0u);

  ctx->Cancel();
  ASSERT_TRUE(controller.Stop().has_value());
  EXPECT_EQ(own->ListenerAddress("tcp"), std::nullopt);
}

TEST(ControllerWiringTest, NoProviderWhenItsSectionIsDisabled) {
  logger::ScopedLogCapture capture;
  testing::TempDir dir;
  auto config =
      LoadConfig(dir, "provider:\n    enabled: false\n    base_url: http://127.0.0.1:9\n");
  auto connMgr = std::make_shared<FakeConnectionManager>();
  ControllerDeps deps = FakeTunDeps();
  deps.makeConnectionManager = [&](const ContextPtr&, std::shared_ptr<auth::AuthManager>,
                                   std::shared_ptr<buffer::WaitPool>,
                                   connection::DataHandler) { return connMgr; };
  Controller controller(WithCancel(Background()), std::move(deps));
  ASSERT_TRUE(controller.Start(config).has_value());
  EXPECT_EQ(capture.Count("Provider service initialized"), 0u);
  // Only the node's own manager is told the node ID.
  EXPECT_EQ(capture.Count("Local node ID set"), 0u);
}

}  // namespace
}  // namespace ostrel::core
