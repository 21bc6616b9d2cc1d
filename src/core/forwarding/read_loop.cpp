// The read loop: packets from the TUN interface to the peers.

#include <algorithm>

#include "connection/packet_summary.h"
#include "core/forwarding/packet_forwarder.h"
#include "logger/peer_id.h"

namespace ostrel::core {

// The group vectors are reserved to the batch size, and a group never holds more than one batch,
// so push_back in forwardRound never allocates.
PacketForwarder::ReadRound::ReadRound(std::size_t batchSize)
    : slots(batchSize), spans(batchSize), sizes(batchSize) {
  groupBuffers.reserve(batchSize);
  groupOffsets.reserve(batchSize);
  groupLengths.reserve(batchSize);
}

void PacketForwarder::readLoopBatch(types::TUNBatchIO& io) {
  int batchSize = io.BatchSize();
  // A device batch size of zero or less falls back to kDefaultBatchSize (32).
  if (batchSize <= 0) {
    log_.Warnf("Failed to get batch size from device, using default: {}", kDefaultBatchSize);
    batchSize = kDefaultBatchSize;
  } else {
    log_.Infof("Using batch size from device: {}", batchSize);
  }
  ReadRound round(static_cast<std::size_t>(batchSize));

  // The token is checked only between rounds, not during a BatchRead.
  while (!ctx_->Done()) {
    for (std::size_t i = 0; i < round.slots.size(); ++i) {
      // Every slot takes a fresh pool buffer each round, because the previous round released all
      // of them.
      round.slots[i] = packetPool_->Get();
      round.spans[i] = round.slots[i].whole();
    }
    auto read = io.BatchRead(round.spans, round.sizes, kReadHeadroom);
    if (!read) {
      // On a failed read every slot goes back to the pool; the error is logged only while the
      // controller still runs.
      for (auto& slot : round.slots)
        slot.Release();
      if (isRunning_()) log_.Errorf("Error batch reading from TUN: error={}", read.error());
      return;
    }
    // The count is clamped to the slot count. With 32 slots and 5 packets read, slots 5 to 31 are
    // released here and 0 to 4 are forwarded.
    std::size_t count = std::min(*read, round.slots.size());
    for (std::size_t i = count; i < round.slots.size(); ++i)
      round.slots[i].Release();
    forwardRound(round, count);
  }
}

Resolution PacketForwarder::resolveSlot(ReadRound& round, std::size_t index) const {
  // All slots share one scratch key, which each call overwrites.
  return ResolveDestPeer(round.slots[index].whole(), kReadHeadroom, round.sizes[index],
                         round.scratch);
}

void PacketForwarder::forwardRound(ReadRound& round, std::size_t count) {
  // A packet that ended the previous group has been resolved already; its
  // answer is carried over instead of asking the route table twice.
  std::optional<Resolution> carried;
  std::size_t j = 0;
  while (j < count) {
    // An empty slot is released and never starts or joins a group.
    if (round.sizes[j] == 0) {
      round.slots[j++].Release();
      continue;
    }
    // Any carried value always belongs to slot j, because the inner loop stops at end with carried
    // set and j resumes there.
    Resolution destination = carried ? std::move(*carried) : resolveSlot(round, j);
    carried.reset();
    if (!destination.ok()) {
      logDroppedPacket(round.slots[j], round.sizes[j], destination);
      round.slots[j++].Release();
      continue;
    }

    round.groupBuffers.clear();
    round.groupOffsets.clear();
    round.groupLengths.clear();
    std::size_t end = j;
    // For destinations A, A, B, A the groups are [0,1], [2] and [3]. B is resolved once while the
    // first group closes, then carried. An empty slot ends a group without being resolved.
    while (end < count) {
      // Slot j was resolved above.
      if (end > j) {
        if (round.sizes[end] == 0) break;
        Resolution next = resolveSlot(round, end);
        if (!next.ok() || next.destination() != destination.destination()) {
          carried = std::move(next);
          break;
        }
      }
      round.groupBuffers.push_back(&round.slots[end]);
      round.groupOffsets.push_back(static_cast<std::int64_t>(kReadHeadroom));
      round.groupLengths.push_back(static_cast<std::int64_t>(round.sizes[end]));
      ++end;
    }

    // After sending, slots j through end-1 are released, so each buffer returns exactly once.
    sendGroup(round, destination);
    // SendBatch kept no reference: the group's buffers go back now.
    for (; j < end; ++j)
      round.slots[j].Release();
  }
}

void PacketForwarder::sendGroup(ReadRound& round, const Resolution& destination) {
  // A broadcast group goes to each listed connection with the same buffers; failures are logged at
  // debug level only and start no reconnect.
  if (destination.broadcast()) {
    for (const std::string& peer : connMgr_->ListConnections()) {
      auto sent =
          connMgr_->SendBatch(peer, round.groupBuffers, round.groupOffsets, round.groupLengths);
      if (!sent && log_.Enabled(logger::Level::kDebug)) {
        log_.Debugf("Error broadcasting batch to peer: peer_id={}, error={}",
                    logger::FormatPeerID(peer), sent.error());
      }
    }
    return;
  }

  const std::string& peer = destination.peerId();
  auto sent = connMgr_->SendBatch(peer, round.groupBuffers, round.groupOffsets, round.groupLengths);
  if (sent) {
    // A successful send resets that peer's reconnect back-off.
    if (reconnector_ != nullptr) reconnector_->ResetReconnectState(peer);
    return;
  }
  // reconnectAllowed counts an allowed answer as an attempt, so it is asked once, before logging.
  if (!reconnectAllowed(peer)) return;
  if (log_.Enabled(logger::Level::kDebug)) {
    log_.Debugf(
        "Error sending batch to peer (triggering reconnect): peer_id={}, count={}, error={}",
        logger::FormatPeerID(peer), round.groupBuffers.size(), sent.error());
  }
  // Unlike the single path, the batch path writes no Info line for the attempt.
  startReconnect(peer, /*logAttempt=*/false);
}

void PacketForwarder::logDroppedPacket(const buffer::Buffer& packet, std::size_t length,
                                       const Resolution& resolution) const {
  // Disabled broadcasts are routine (every multicast the system sends) and
  // are dropped without a word.
  if (resolution.failure() == ResolveFailure::kBroadcastDisabled) return;
  // The packet summary is built only when debug logging is on.
  if (!log_.Enabled(logger::Level::kDebug)) return;
  log_.Debugf("Dropping outbound TUN packet after route resolution failed: packet={{{}}}, error={}",
              connection::SummarizePacket(packet.whole(), static_cast<std::int64_t>(kReadHeadroom),
                                          static_cast<std::int64_t>(length)),
              resolution.error());
}

void PacketForwarder::readLoopSingle() {
  while (!ctx_->Done()) {
    // A fresh scratch key per packet; the batch loop reuses one per round.
    ScratchAddress scratch = kEmptyScratchAddress;
    buffer::Buffer packet = packetPool_->Get();
    // Reading after kReadHeadroom places the packet at the same offset as the batch loop does.
    auto size = tun_->Read(packet.whole().subspan(kReadHeadroom));
    if (!size) {
      packet.Release();
      if (isRunning_()) log_.Errorf("Error reading from TUN: error={}", size.error());
      return;
    }
    handleOutboundPacket(packet, kReadHeadroom, *size, scratch);
  }
}

void PacketForwarder::handleOutboundPacket(buffer::Buffer& packet, std::size_t offset,
                                           std::size_t length, ScratchAddress& scratch) {
  Resolution destination = ResolveDestPeer(packet.whole(), offset, length, scratch);
  // Unlike the batch path, a failed resolution is dropped here without logging.
  if (!destination.ok()) {
    packet.Release();
    return;
  }
  auto offset64 = static_cast<std::int64_t>(offset);
  auto length64 = static_cast<std::int64_t>(length);

  if (destination.broadcast()) {
    for (const std::string& peer : connMgr_->ListConnections()) {
      auto sent = connMgr_->SendZeroCopy(peer, packet, offset64, length64);
      if (!sent && log_.Enabled(logger::Level::kDebug)) {
        log_.Debugf("Error broadcasting packet to peer: peer_id={}, error={}",
                    logger::FormatPeerID(peer), sent.error());
      }
    }
    // The buffer is released once, after every peer has been sent to.
    packet.Release();
    return;
  }

  const std::string& peer = destination.peerId();
  auto sent = connMgr_->SendZeroCopy(peer, packet, offset64, length64);
  // The buffer goes back before the result is examined; only the peer ID and the error are used
  // afterwards.
  packet.Release();
  if (sent) {
    if (reconnector_ != nullptr) reconnector_->ResetReconnectState(peer);
    return;
  }
  if (log_.Enabled(logger::Level::kDebug)) {
    log_.Debugf("Error sending packet to peer: peer_id={}, error={}", logger::FormatPeerID(peer),
                sent.error());
  }
  // Here the send error is logged before the back-off is asked, so it is logged even when no
  // attempt is allowed.
  if (reconnectAllowed(peer)) startReconnect(peer, /*logAttempt=*/true);
}

}  // namespace ostrel::core
