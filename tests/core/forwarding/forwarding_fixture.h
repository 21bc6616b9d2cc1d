#pragma once

// Shared pieces of the packet-loop tests: a back-off that allows a set
// number of attempts and records every call, packet builders, and a fixture
// that wires a PacketForwarder to FakeTun, FakeConnectionManager and a real
// route table.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "buffer/wait_pool.h"
#include "config/config_manager.h"
#include "core/forwarding/packet_forwarder.h"
#include "core/supervision/reconnector.h"
#include "logger/capture.h"
#include "routing/router.h"
#include "support/fake_config.h"
#include "support/fake_connection_manager.h"
#include "support/fake_tun.h"
#include "support/packets.h"

namespace ostrel::core::forwarding_test {

inline constexpr auto kWait = std::chrono::seconds(10);

using test_support::FakeConfig;

// Allows the first `allowed` attempts per peer and refuses the rest, the way
// a back-off refuses retries that come too soon; a reset gives the peer its
// allowance back.
class RecordingReconnector : public Reconnector {
 public:
  explicit RecordingReconnector(int allowed = 1) : allowed_(allowed) {}

  bool ShouldReconnect(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    askedFor_.push_back(peerId);
    if (used_[peerId] >= allowed_) return false;
    ++used_[peerId];
    return true;
  }
  void ResetReconnectState(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    resets_.push_back(peerId);
    used_.erase(peerId);
  }
  void ConnectInBackground(const std::string& peerId, config::PeerConfigPtr peer) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(peer->id, peerId);
    connects_.push_back(peerId);
  }

  std::vector<std::string> askedFor() const {
    std::lock_guard lock(mu_);
    return askedFor_;
  }
  std::vector<std::string> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }
  std::vector<std::string> connects() const {
    std::lock_guard lock(mu_);
    return connects_;
  }

 private:
  const int allowed_;
  mutable std::mutex mu_;
  std::map<std::string, int> used_;
  std::vector<std::string> askedFor_;
  std::vector<std::string> resets_;
  std::vector<std::string> connects_;
};

using test_support::IPv4Packet;

// An IPv6 packet of `size` bytes to `dst` (16 bytes); below 40 bytes, the
// header cut short.
inline std::vector<std::uint8_t> IPv6Packet(std::array<std::uint8_t, 16> dst,
                                            std::size_t size = 48) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 40), 0);
  p[0] = 0x60;
  p[6] = 17;
  p[7] = 64;
  p[8] = 0xfd;
  p[23] = 1;
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.resize(size);
  return p;
}

inline std::array<std::uint8_t, 16> IPv6(std::initializer_list<std::uint8_t> head,
                                         std::uint8_t last) {
  std::array<std::uint8_t, 16> a{};
  std::copy(head.begin(), head.end(), a.begin());
  a[15] = last;
  return a;
}

// A read of zero bytes. Its storage is allocated (and kept through moves) so
// that the fake device copies from a real address.
inline std::vector<std::uint8_t> EmptyPacket() {
  std::vector<std::uint8_t> p;
  p.reserve(1);
  return p;
}

inline config::TUNConfig BroadcastSection(bool enable) {
  config::TUNConfig section;
  section.enableBroadcast = enable;
  return section;
}

// Peers and the ranges they serve in every fixture.
inline const std::string kPeerA = "peer-a";
inline const std::string kPeerB = "peer-b";
inline constexpr std::array<std::uint8_t, 4> kAddrA = {10, 1, 0, 5};
inline constexpr std::array<std::uint8_t, 4> kAddrB = {10, 2, 0, 5};
inline constexpr std::array<std::uint8_t, 4> kUnrouted = {192, 168, 77, 1};

// Bounded wait for a condition the fakes offer no wait for.
template <typename Pred>
bool Eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One forwarder and its fakes. Make one per test or per table case: its log
// capture is installed before the forwarder's logger is made.
class Rig {
 public:
  // Every buffer the test took or the loops read is back in the pool.
  ~Rig() {
    forwarder.reset();
    EXPECT_EQ(pool->outstanding(), 0);
  }

  // `batchSize` 0: a device without batch I/O.
  void Build(int batchSize = 8, std::optional<config::TUNConfig> tunSection = config::TUNConfig{}) {
    tun = std::make_unique<test_support::FakeTun>(batchSize);
    config->tun = std::move(tunSection);
    config->AddPeer(kPeerA);
    config->AddPeer(kPeerB);
    ASSERT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("10.1.0.0/16"), kPeerA));
    ASSERT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("10.2.0.0/16"), kPeerB));
    ASSERT_TRUE(router->AddRoute(*net::IpNet::ParseCIDR("fd00:a::/32"), kPeerA));
    forwarder = std::make_unique<PacketForwarder>(PacketForwarderDeps{
        .ctx = ctx,
        .tun = tun.get(),
        .router = router,
        .connMgr = conn,
        .config = config,
        .packetPool = pool,
        .reconnector = &reconnector,
        .isRunning = [this] { return running.load(); },
    });
  }

  // Injects `packets`, runs the read loop until it has read them all, then
  // closes the device to end the loop (silently unless `running`).
  void ReadAll(std::vector<std::vector<std::uint8_t>> packets) {
    for (auto& p : packets)
      tun->InjectPacket(std::move(p));
    std::thread loop([&] { forwarder->ReadLoop(); });
    EXPECT_TRUE(tun->WaitForDrained(kWait));
    ASSERT_TRUE(tun->Close());
    loop.join();
  }

  // Packets of each send call, as peer and the tags of its packets.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SentTags() const {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    for (const auto& send : conn->Sends()) {
      std::vector<std::uint8_t> tags;
      for (const auto& p : send.packets)
        tags.push_back(p.size() > 5 ? p[5] : 0xee);
      out.emplace_back(send.peerId, tags);
    }
    return out;
  }

  // A pool buffer holding `packet` at offset 16, window 0..16+size, as a
  // data stream hands it over.
  buffer::Buffer InboundBuffer(const std::vector<std::uint8_t>& packet) {
    buffer::Buffer b = pool->Get();
    std::copy(packet.begin(), packet.end(), b.data() + kWriteHeadroom);
    EXPECT_TRUE(b.SetWindow(0, kWriteHeadroom + packet.size()));
    return b;
  }

  logger::ScopedLogCapture capture;  // first: the forwarder's logger writes here
  ContextPtr ctx = WithCancel(Background());
  std::unique_ptr<test_support::FakeTun> tun;
  std::shared_ptr<routing::Router> router = std::make_shared<routing::Router>();
  std::shared_ptr<test_support::FakeConnectionManager> conn =
      std::make_shared<test_support::FakeConnectionManager>();
  std::shared_ptr<FakeConfig> config = std::make_shared<FakeConfig>();
  std::shared_ptr<buffer::WaitPool> pool = buffer::NewPacketPool();
  RecordingReconnector reconnector;
  std::atomic<bool> running{false};
  std::unique_ptr<PacketForwarder> forwarder;
};

}  // namespace ostrel::core::forwarding_test
