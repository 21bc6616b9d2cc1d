// The write loop and the TUN write queue against an in-memory TUN device:
// batching, failed writes, a full queue, cancellation and the buffers going
// back to the pool (checked by every rig when it goes).

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_fixture.h"

namespace ostrel::core::forwarding_test {
namespace {

std::vector<std::vector<std::uint8_t>> Packets(int count) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    packets.push_back(IPv4Packet(kAddrA, static_cast<std::uint8_t>(i), 28 + 100 * i));
  }
  return packets;
}

TEST(WriteLoopTest, WritesQueuedPacketsInBatchesOfTheDeviceSize) {
  struct Case {
    int batchSize;
    std::vector<size_t> batches;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {8, {5}, "Starting packet write loop with batch mode"},
      {2, {2, 2, 1}, "Starting packet write loop with batch mode"},
      // No batch I/O: FakeTun's single Write records batches of one.
      {0, {1, 1, 1, 1, 1}, "Starting packet write loop with single mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batchSize);
    Rig r;
    r.Build(c.batchSize);
    auto packets = Packets(5);
    for (const auto& p : packets) {
      auto b = r.InboundBuffer(p);
      ASSERT_TRUE(r.forwarder->HandleInboundPacket(b));
      EXPECT_EQ(b.capacity(), 0u);  // moved into the queue
    }
    std::thread loop([&] { r.forwarder->WriteLoop(); });
    EXPECT_TRUE(r.tun->WaitForWritten(packets.size(), kWait));
    r.ctx->Cancel();
    loop.join();
    // Exactly the packets, from offset 16 to the end of each window.
    EXPECT_EQ(r.tun->Written(), packets);
    EXPECT_EQ(r.tun->WriteBatches(), c.batches);
    EXPECT_EQ(r.capture.Count(c.mode), 1u);
  }
}

TEST(WriteLoopTest, FailedWriteDropsThePacketsAndTheLoopGoesOn) {
  struct Case {
    int batchSize;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {8,
       "Error batch writing to TUN: count=2, samples=[#0{ip=4, proto=udp, src=172.16.0.1, "
       "dst=10.1.0.5, len=28}; #1{ip=4, proto=udp, src=172.16.0.1, dst=10.1.0.5, len=128}], "
       "error=failed to batch write to TUN: fake refuses"},
      {0,
       "Error writing to TUN: packet={ip=4, proto=udp, src=172.16.0.1, dst=10.1.0.5, len=28}, "
       "error=failed to batch write to TUN: fake refuses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batchSize);
    Rig r;
    r.Build(c.batchSize);
    r.tun->FailWrites(true);
    auto packets = Packets(3);
    for (int i = 0; i < 2; ++i) {
      auto b = r.InboundBuffer(packets[i]);
      ASSERT_TRUE(r.forwarder->HandleInboundPacket(b));
    }
    std::thread loop([&] { r.forwarder->WriteLoop(); });
    size_t attempts = c.batchSize > 0 ? 1 : 2;
    EXPECT_TRUE(Eventually([&] { return r.tun->WriteBatches().size() == attempts; }));
    r.tun->FailWrites(false);
    auto b = r.InboundBuffer(packets[2]);
    ASSERT_TRUE(r.forwarder->HandleInboundPacket(b));
    EXPECT_TRUE(r.tun->WaitForWritten(1, kWait));
    r.ctx->Cancel();
    loop.join();
    EXPECT_EQ(r.tun->Written(), std::vector<std::vector<std::uint8_t>>{packets[2]});
    EXPECT_EQ(r.capture.Count(c.warning), 1u);
  }
}

// A buffer without a packet behind the 16 bytes of headroom is skipped with a
// warning; the packets around it are written.
TEST(WriteLoopTest, BufferWithoutPacketIsSkipped) {
  for (int batchSize : {8, 0}) {
    SCOPED_TRACE(batchSize);
    Rig r;
    r.Build(batchSize);
    auto packets = Packets(2);
    auto first = r.InboundBuffer(packets[0]);
    auto empty = r.pool->Get();
    ASSERT_TRUE(empty.SetWindow(0, 10));
    auto last = r.InboundBuffer(packets[1]);
    ASSERT_TRUE(r.forwarder->HandleInboundPacket(first));
    ASSERT_TRUE(r.forwarder->HandleInboundPacket(empty));
    ASSERT_TRUE(r.forwarder->HandleInboundPacket(last));
    std::thread loop([&] { r.forwarder->WriteLoop(); });
    EXPECT_TRUE(r.tun->WaitForWritten(2, kWait));
    r.ctx->Cancel();
    loop.join();
    EXPECT_EQ(r.tun->Written(), packets);
    EXPECT_EQ(r.capture.Count("Skipping invalid TUN packet with insufficient length: len=10"), 1u);
  }
}

TEST(WriteLoopTest, FullQueueAndCancelledTokenRefuseAndLeaveTheBufferWithTheCaller) {
  Rig r;
  r.Build();
  auto packet = IPv4Packet(kAddrB, 7);
  for (size_t i = 0; i < kTunWriteQueueCapacity; ++i) {
    auto b = r.InboundBuffer(packet);
    ASSERT_TRUE(r.forwarder->HandleInboundPacket(b)) << i;
  }
  auto refused = r.InboundBuffer(packet);
  EXPECT_FALSE(r.forwarder->HandleInboundPacket(refused));
  ASSERT_EQ(refused.capacity(), buffer::kPacketBufferSize);
  EXPECT_EQ(
      std::vector<std::uint8_t>(refused.bytes().begin() + kWriteHeadroom, refused.bytes().end()),
      packet);
  EXPECT_EQ(r.pool->outstanding(), static_cast<std::int64_t>(kTunWriteQueueCapacity + 1));

  // After cancellation the loop writes nothing and hands the queue back.
  r.ctx->Cancel();
  r.forwarder->WriteLoop();
  EXPECT_TRUE(r.tun->Written().empty());
  EXPECT_EQ(r.pool->outstanding(), 1);
  EXPECT_FALSE(r.forwarder->HandleInboundPacket(refused));
  EXPECT_EQ(refused.capacity(), buffer::kPacketBufferSize);
}

// Many stream threads hand packets over while the loop writes: every packet
// is either written or refused back to its sender, none lost or doubled.
TEST(WriteLoopTest, ConcurrentSendersLoseNothing) {
  Rig r;
  r.Build();
  std::thread loop([&] { r.forwarder->WriteLoop(); });
  constexpr int kSenders = 4;
  constexpr int kPerSender = 300;
  std::atomic<size_t> accepted{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        auto b = r.InboundBuffer(IPv4Packet(kAddrA, static_cast<std::uint8_t>(s)));
        if (r.forwarder->HandleInboundPacket(b)) ++accepted;
      }
    });
  }
  for (auto& t : senders)
    t.join();
  EXPECT_TRUE(r.tun->WaitForWritten(accepted.load(), kWait));
  r.ctx->Cancel();
  loop.join();
  EXPECT_EQ(r.tun->Written().size(), accepted.load());
  EXPECT_GT(accepted.load(), 0u);
}

}  // namespace
}  // namespace ostrel::core::forwarding_test
