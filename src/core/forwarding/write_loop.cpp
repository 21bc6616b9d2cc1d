// The write loop: packets from the peers into the TUN interface.

#include <algorithm>
#include <string>
#include <vector>

#include "connection/packet_summary.h"
#include "core/forwarding/packet_forwarder.h"

namespace ostrel::core {
namespace {

// An inbound buffer's packet runs from kWriteHeadroom to the end of its
// window; the bytes before are the device's headroom.
std::size_t PacketEnd(const buffer::Buffer& packet) {
  return packet.offset() + packet.length();
}

// The first `limit` packets of a batch of inbound buffers, for a log line.
std::string SummarizeTunPacketBatch(const std::vector<buffer::Buffer>& batch, int limit) {
  std::vector<std::span<const std::uint8_t>> packets;
  std::vector<std::int64_t> offsets;
  packets.reserve(batch.size());
  offsets.reserve(batch.size());
  for (const auto& packet : batch) {
    packets.emplace_back(packet.data(), PacketEnd(packet));
    offsets.push_back(static_cast<std::int64_t>(kWriteHeadroom));
  }
  return connection::SummarizePacketBatch(packets, offsets, {}, limit);
}

}  // namespace

void PacketForwarder::writeLoopBatch(types::TUNBatchIO& io) {
  int batchSize = io.BatchSize();
  if (batchSize <= 0) batchSize = kDefaultBatchSize;
  std::vector<buffer::Buffer> batch;
  std::vector<std::span<std::uint8_t>> spans;
  batch.reserve(static_cast<std::size_t>(batchSize));
  spans.reserve(static_cast<std::size_t>(batchSize));

  while (writeQueue_.PopBatch(batch, static_cast<std::size_t>(batchSize))) {
    // A buffer without a packet behind the headroom would hand the device a
    // span shorter than the offset it writes from.
    std::erase_if(batch, [&](const buffer::Buffer& packet) {
      if (PacketEnd(packet) > kWriteHeadroom) return false;
      log_.Warnf("Skipping invalid TUN packet with insufficient length: len={}", PacketEnd(packet));
      return true;
    });
    spans.clear();
    for (const auto& packet : batch)
      spans.emplace_back(packet.data(), PacketEnd(packet));
    if (!spans.empty()) {
      auto written = io.BatchWrite(spans, kWriteHeadroom);
      if (!written && log_.Enabled(logger::Level::kWarn)) {
        log_.Warnf("Error batch writing to TUN: count={}, samples=[{}], error={}", batch.size(),
                   SummarizeTunPacketBatch(batch, 3), written.error());
      }
    }
    // Written or not, the batch's buffers go back to the pool.
    batch.clear();
  }
}

void PacketForwarder::writeLoopSingle() {
  while (auto packet = writeQueue_.Pop()) {
    std::size_t end = PacketEnd(*packet);
    if (end <= kWriteHeadroom) {
      log_.Warnf("Skipping invalid TUN packet with insufficient length: len={}", end);
      continue;
    }
    auto bytes = std::span(packet->data(), end);
    auto headroom = static_cast<std::int64_t>(kWriteHeadroom);
    auto length = static_cast<std::int64_t>(end - kWriteHeadroom);
    if (log_.Enabled(logger::Level::kDebug)) {
      log_.Debugf("Writing single packet to TUN: packet={{{}}}",
                  connection::SummarizePacket(bytes, headroom, length));
    }
    auto written = tun_->Write(bytes.subspan(kWriteHeadroom));
    if (!written && log_.Enabled(logger::Level::kWarn)) {
      log_.Warnf("Error writing to TUN: packet={{{}}}, error={}",
                 connection::SummarizePacket(bytes, headroom, length), written.error());
    }
  }
}

}  // namespace ostrel::core
