// The reading loops: control chunks onto the read queue, data packets to the
// inbound handler.

#include <mutex>

#include "base/byte_order.h"
#include "connection/packet_summary.h"
#include "connection/read_full.h"
#include "connection/stream_context.h"
#include "logger/peer_id.h"

namespace ostrel::connection {

void StreamContext::readLoop() {
  {
    // A read blocks until data arrives; closing the stream is what wakes it
    // when the token ends (a failed write, Close, the manager shutting down).
    CancelRegistration wake = ctx_->OnCancel([this] {
      if (stream_) (void)stream_->Close();
    });
    switch (stream_ ? kind_ : StreamKind{0}) {
      case kStreamKindControl: readLoopControl(); break;
      case kStreamKindData: readLoopData(); break;
      default: break;
    }
  }
  if (stream_) (void)stream_->Close();
  {
    std::unique_lock lock(mu_);
    active_ = false;
  }
  ctx_->Cancel();
  wg_.Done();
}

void StreamContext::readLoopControl() {
  std::uint8_t header[4];
  while (!ctx_->Done()) {
    std::uint8_t type = 0;
    if (!ReadFull(*stream_, {&type, 1})) return;
    // Chunks of this message until its end marker.
    for (;;) {
      if (!ReadFull(*stream_, header)) return;
      const std::uint32_t length = LoadBE32(header);
      if (length == 0) break;
      if (length > kMaxControlChunk) {
        log_.Warnf("Data stream frame too large, closing stream: peer_id={}, data_len={}, {}",
                   logger::FormatPeerID(peerID_), length, DescribeStreamContext(this));
        return;
      }
      buffer::Buffer message = bufPool_->Get(std::size_t{length} + 1);
      std::span<std::uint8_t> bytes = message.bytes();
      bytes[0] = type;
      if (!ReadFull(*stream_, bytes.subspan(1))) return;
      // A Close while we wait for room drops the message (and so returns it
      // to its pool): the dispatcher is gone.
      if (!readCh_->Send(std::move(message), *ctx_)) return;
    }
  }
}

void StreamContext::readLoopData() {
  std::uint8_t header[4];
  while (!ctx_->Done()) {
    if (!ReadFull(*stream_, header)) return;
    const std::uint32_t length = LoadBE32(header);
    if (length == 0) continue;
    if (length > kMaxDataPacket) return;
    buffer::Buffer packet = packetPool_->Get();
    if (packet.capacity() < kPacketHeadroom + length) return;
    if (!ReadFull(*stream_, packet.whole().subspan(kPacketHeadroom, length))) return;
    MarkDataReceived(WallClock::now());
    packet.SetWindow(0, kPacketHeadroom + length);
    if (dataHandler_ && dataHandler_(peerID_, packet)) continue;
    log_.Warnf("Data stream packet dropped by inbound handler: peer_id={}, packet={{{}}}, {}",
               logger::FormatPeerID(peerID_),
               SummarizePacket(packet.whole(), static_cast<std::int64_t>(kPacketHeadroom), length),
               DescribeStreamContext(this));
    // Dropping the handle returns the buffer to the packet pool.
  }
}

}  // namespace ostrel::connection
