// The controller on a real TUN interface, checked against the kernel's view.
//
//   namespace ostrel-t<pid>-<n> (one per test)
//   +-------------------------------------------------------------------+
//   |  ot<n>  (NativeTUN made by the controller; up)                    |
//   |    address: 172.16.0.1/24 (configured; nothing else but the      |
//   |             kernel's own IPv6 link-local address)                 |
//   |    routes:  10.1.0.0/16 metric 100 (configured 0)  -> peer A      |
//   |             fd00:1::/64 metric 5                    -> peer A      |
//   |             10.2.0.0/16 metric 5                    -> peer B      |
//   |             10.3.2.1/16 (host bits): refused by the kernel; the   |
//   |             test adds 10.3.0.0/16 dev ot<n> itself                |
//   |                                                                   |
//   |  test socket --UDP to 10.3.7.7--> kernel --> ot<n> --> read loop  |
//   |    --> route table (10.3.0.0/16 -> peer B) --> fake connection    |
//   |    manager records the send                                       |
//   +-------------------------------------------------------------------+
//   Stop closes the device: the interface and its routes disappear.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/base58.h"
#include "config/manager.h"
#include "config/temp_dir.h"
#include "core/controller.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "logger/capture.h"
#include "support/fake_connection_manager.h"
#include "support/scoped_netns.h"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using test_support::FakeConnectionManager;
using test_support::ScopedNetns;

std::string NewNodeId() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return crypto::PublicKeyToNodeID(pair->publicKey);
}

nlohmann::json IpJson(const ScopedNetns& netns, const std::string& args) {
  auto result = netns.Run("ip -j " + args);
  if (result.exitStatus != 0) {
    ADD_FAILURE() << "ip -j " << args << ": " << result.output;
    return nlohmann::json::array();
  }
  auto parsed = nlohmann::json::parse(result.output, nullptr, false);
  if (parsed.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << result.output;
    return nlohmann::json::array();
  }
  return parsed;
}

// Names of every link but loopback.
std::vector<std::string> Links(const ScopedNetns& netns) {
  std::vector<std::string> names;
  for (const auto& link : IpJson(netns, "link show")) {
    auto name = link.value("ifname", "");
    if (name != "lo") names.push_back(name);
  }
  return names;
}

// "address/length" of the link's addresses, link-local ones left out (the
// kernel gives every IPv6-capable link one of its own).
std::vector<std::string> Addresses(const ScopedNetns& netns, const std::string& dev) {
  std::vector<std::string> out;
  for (const auto& link : IpJson(netns, "addr show dev " + dev)) {
    for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
      if (info.value("scope", "") == "link") continue;
      out.push_back(fmt::format("{}/{}", info.value("local", ""), info.value("prefixlen", -1)));
    }
  }
  return out;
}

// "destination dev metric" of every route through a link other than
// loopback, both families; local and link-local routes left out.
std::vector<std::string> Routes(const ScopedNetns& netns) {
  std::vector<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    for (const auto& route : IpJson(netns, fmt::format("{} route show table main", family))) {
      const auto dst = route.value("dst", "");
      const auto dev = route.value("dev", "");
      if (dev == "lo" || dst.starts_with("fe80:")) continue;
      if (route.value("protocol", "") == "kernel") continue;
      out.push_back(fmt::format("{} {} {}", dst, dev, route.value("metric", 0)));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ControllerKernelTest : public ::testing::Test {
 protected:
  ~ControllerKernelTest() override {
    ctx_->Cancel();
    controller_.reset();
  }

  std::shared_ptr<config::Manager> LoadConfig(const std::string& peers) {
    auto pair = crypto::GenerateKeyPair();
    EXPECT_TRUE(pair.has_value());
    const std::string yaml = fmt::format(
        "private_key: {}\nnode_id: {}\ntun:\n    name: ot%d\n    mtu: 1400\n"
        "    address: 172.16.0.1/24\n    enable_broadcast: false\npeers:\n{}",
        Base58Encode(pair->privateKey), crypto::PublicKeyToNodeID(pair->publicKey), peers);
    const std::string path = dir_.Join("config.yaml");
    testing::WriteText(path, yaml);
    auto manager = std::make_shared<config::Manager>();
    auto loaded = manager->Load(path);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return manager;
  }

  // Starts with the real TUN device and the recording connection manager.
  void Start(const std::shared_ptr<config::Manager>& config) {
    ControllerDeps deps;
    deps.makeConnectionManager = [this](const ContextPtr&, std::shared_ptr<auth::AuthManager>,
                                        std::shared_ptr<buffer::WaitPool>,
                                        connection::DataHandler) { return connMgr_; };
    controller_ = std::make_unique<Controller>(ctx_, std::move(deps));
    auto started = controller_->Start(config);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto links = Links(netns_);
    ASSERT_EQ(links.size(), 1u) << ::testing::PrintToString(links);
    dev_ = links.front();
  }

  void Stop() {
    ctx_->Cancel();
    ASSERT_TRUE(controller_->Stop().has_value());
  }

  ScopedNetns netns_;
  logger::ScopedLogCapture capture_;
  testing::TempDir dir_;
  ContextPtr ctx_ = WithCancel(Background());
  std::shared_ptr<FakeConnectionManager> connMgr_ = std::make_shared<FakeConnectionManager>();
  std::unique_ptr<Controller> controller_;
  std::string dev_;
};

TEST_F(ControllerKernelTest, InterfaceAndRoutesComeWithStartAndGoWithStop) {
  OSTREL_REQUIRE_ROOT();
  ASSERT_TRUE(netns_.ok());
  const std::string a = NewNodeId();
  const std::string b = NewNodeId();
  auto config = LoadConfig(
      fmt::format("    - id: {}\n      routes:\n        - cidr: 10.1.0.0/16\n          metric: 0\n"
                  "        - cidr: fd00:1::/64\n          metric: 5\n"
                  "    - id: {}\n      routes:\n        - cidr: 10.2.0.0/16\n          metric: 5\n",
                  a, b));
  ASSERT_NO_FATAL_FAILURE(Start(config));

  EXPECT_EQ(Addresses(netns_, dev_), std::vector<std::string>{"172.16.0.1/24"});
  const std::vector<std::string> want{
      fmt::format("10.1.0.0/16 {} 100", dev_),
      fmt::format("10.2.0.0/16 {} 5", dev_),
      fmt::format("fd00:1::/64 {} 5", dev_),
  };
  auto routes = Routes(netns_);
  for (const auto& route : want) {
    EXPECT_NE(std::find(routes.begin(), routes.end(), route), routes.end())
        << route << " not in " << ::testing::PrintToString(routes);
  }
  EXPECT_EQ(capture_.Count("Failed to add system route"), 0u);

  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_TRUE(Links(netns_).empty());
  for (const auto& route : Routes(netns_)) {
    EXPECT_EQ(route.find(dev_), std::string::npos) << route;
  }
}

TEST_F(ControllerKernelTest, ARouteWithHostBitsOnlyWarnsAndStillRoutesPackets) {
  OSTREL_REQUIRE_ROOT();
  ASSERT_TRUE(netns_.ok());
  const std::string b = NewNodeId();
  auto config =
      LoadConfig(fmt::format("    - id: {}\n      routes:\n        - cidr: 10.3.2.1/16\n", b));
  ASSERT_NO_FATAL_FAILURE(Start(config));
  EXPECT_TRUE(controller_->IsRunning());
  EXPECT_EQ(capture_.Count("Failed to add system route: cidr=10.3.2.1/16, metric=100, error="), 1u);
  // Not installed, so not refused as a dial target either.
  EXPECT_TRUE(controller_->AllowAddress("10.3.7.7:4000"));

  // The administrator's own route brings the range to the interface; the
  // route table, which keys 10.3.0.0/16, picks the peer.
  auto added = netns_.Run(fmt::format("ip route add 10.3.0.0/16 dev {}", dev_));
  ASSERT_EQ(added.exitStatus, 0) << added.output;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  ASSERT_EQ(::inet_pton(AF_INET, "10.3.7.7", &to.sin_addr), 1);
  const char payload[] = "hello";
  const auto sent =
      ::sendto(sock, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  ::close(sock);
  ASSERT_EQ(sent, static_cast<ssize_t>(sizeof payload));

  ASSERT_TRUE(connMgr_->WaitForSends(1, 5s));
  auto sends = connMgr_->Sends();
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(sends.front().peerId, b);
  ASSERT_EQ(sends.front().packets.size(), 1u);
  const auto& packet = sends.front().packets.front();
  ASSERT_GE(packet.size(), 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 20),
            (std::vector<std::uint8_t>{10, 3, 7, 7}));

  ASSERT_NO_FATAL_FAILURE(Stop());
  EXPECT_TRUE(Links(netns_).empty());
}

}  // namespace
}  // namespace ostrel::core
