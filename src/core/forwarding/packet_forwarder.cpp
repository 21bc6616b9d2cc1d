/*
 * Builds the forwarder from its dependencies and holds the small steps around the two loops. It
 * bounds-checks a packet window before resolving it, queues inbound buffers without waiting, picks
 * the batch or single form of each loop, and asks the reconnector whether and how to reconnect. A
 * null token becomes Background, and a missing isRunning callback always answers true.
 */
#include "core/forwarding/packet_forwarder.h"

#include <utility>

#include "logger/peer_id.h"
#include "logger/setup.h"

namespace ostrel::core {
namespace {

// The tun section's broadcast switch, read once: the configuration does not
// change after load.
std::optional<bool> BroadcastSwitch(const std::shared_ptr<config::ConfigManager>& config) {
  // A null configuration or a missing tun section yields nullopt, so broadcasts are looked up in
  // the route table.
  if (config == nullptr) return std::nullopt;
  auto tun = config->GetTUNConfig();
  if (!tun) return std::nullopt;
  return tun->enableBroadcast;
}

}  // namespace

PacketForwarder::PacketForwarder(PacketForwarderDeps deps)
    : ctx_(deps.ctx ? std::move(deps.ctx) : Background()),
      tun_(deps.tun),
      connMgr_(std::move(deps.connMgr)),
      config_(std::move(deps.config)),
      packetPool_(std::move(deps.packetPool)),
      reconnector_(deps.reconnector),
      isRunning_(deps.isRunning ? std::move(deps.isRunning) : [] { return true; }),
      log_(logger::NewLogger("controller")),
      resolver_(std::move(deps.router), BroadcastSwitch(config_)),
      writeQueue_(ctx_, kTunWriteQueueCapacity) {}

PacketForwarder::~PacketForwarder() = default;

void PacketForwarder::SetBroadcastAddress(std::optional<std::array<std::uint8_t, 4>> address) {
  resolver_.SetBroadcastAddress(address);
}

Resolution PacketForwarder::ResolveDestPeer(std::span<const std::uint8_t> buffer,
                                            std::size_t offset, std::size_t length,
                                            ScratchAddress& scratch) const {
  // This form cannot overflow offset + length; for example, with a buffer of 100, offset 17 and
  // length 90, the check 90 > 83 fails the packet as too short.
  if (offset > buffer.size() || length > buffer.size() - offset) {
    return Resolution::Failed(ResolveFailure::kTooShort);
  }
  return resolver_.Resolve(buffer.subspan(offset, length), scratch);
}

bool PacketForwarder::HandleInboundPacket(buffer::Buffer& packet) {
  return writeQueue_.TryPush(packet);
}

void PacketForwarder::ReadLoop() {
  if (types::TUNBatchIO* io = tun_->BatchIO()) {
    log_.Info("Starting packet read loop with batch mode");
    readLoopBatch(*io);
  } else {
    log_.Info("Starting packet read loop with single mode");
    readLoopSingle();
  }
}

void PacketForwarder::WriteLoop() {
  if (types::TUNBatchIO* io = tun_->BatchIO()) {
    log_.Info("Starting packet write loop with batch mode");
    writeLoopBatch(*io);
  } else {
    log_.Info("Starting packet write loop with single mode");
    writeLoopSingle();
  }
  // Drain runs once the chosen loop form returns, handing still-queued buffers back to the pool.
  writeQueue_.Drain();
}

bool PacketForwarder::reconnectAllowed(const std::string& peerId) {
  // With no reconnector this is always false; ShouldReconnect is asked only when one exists.
  return reconnector_ != nullptr && reconnector_->ShouldReconnect(peerId);
}

void PacketForwarder::startReconnect(const std::string& peerId, bool logAttempt) {
  if (config_ == nullptr || reconnector_ == nullptr) return;
  auto peer = config_->GetPeerConfig(peerId);
  // A peer with no configuration entry gets no attempt.
  if (!peer) return;
  if (logAttempt) {
    log_.Infof("Attempting to reconnect to peer: peer_id={}", logger::FormatPeerID(peerId));
  }
  reconnector_->ConnectInBackground(peerId, std::move(*peer));
}

}  // namespace ostrel::core
