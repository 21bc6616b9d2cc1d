#pragma once

// The two packet loops between the TUN interface and the peers.
//
// Read loop: reads batches of packets from the TUN interface into packet-pool
// buffers at offset kReadHeadroom, finds each packet's peer in the route
// table, and hands runs of consecutive packets for one peer to the
// connection manager's SendBatch. Write loop: takes the buffers that peers'
// data streams queued through HandleInboundPacket (packet at offset
// kWriteHeadroom up to the end of the buffer's window) and writes them into
// the interface in batches. No packet is copied; every buffer goes back to
// the pool exactly once.
//
// Threading: ReadLoop and WriteLoop each run on a thread of their own (the
// controller's); HandleInboundPacket is called from many stream threads at
// once and never waits. SetBroadcastAddress may be called at any time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "buffer/buffer.h"
#include "buffer/wait_pool.h"
#include "config/config_manager.h"
#include "core/forwarding/destination.h"
#include "core/forwarding/tun_write_queue.h"
#include "core/supervision/reconnector.h"
#include "logger/logger.h"
#include "types/connection_manager.h"
#include "types/router.h"
#include "types/tun.h"

namespace ostrel::core {

// Where outbound packets start in their buffers, and inbound ones.
inline constexpr std::size_t kReadHeadroom = 17;
inline constexpr std::size_t kWriteHeadroom = 16;
// Capacity of the TUN write queue.
inline constexpr std::size_t kTunWriteQueueCapacity = 512;
// Batch size used when the device reports none.
inline constexpr int kDefaultBatchSize = 32;
// The destination text that stands for every connected peer.
inline constexpr const char* kBroadcastAll = "BROADCAST_ALL";

struct PacketForwarderDeps {
  ContextPtr ctx;
  // Not owned; outlives the forwarder.
  types::TUNManager* tun = nullptr;
  std::shared_ptr<const types::Router> router;
  std::shared_ptr<types::ConnectionManager> connMgr;
  std::shared_ptr<config::ConfigManager> config;
  std::shared_ptr<buffer::WaitPool> packetPool;
  // Not owned; outlives the forwarder.
  Reconnector* reconnector = nullptr;
  // Whether the controller still runs (read errors are logged only then).
  std::function<bool()> isRunning;
};

class PacketForwarder {
 public:
  explicit PacketForwarder(PacketForwarderDeps deps);
  ~PacketForwarder();
  PacketForwarder(const PacketForwarder&) = delete;
  PacketForwarder& operator=(const PacketForwarder&) = delete;

  // Runs until a TUN read fails or the token is found cancelled between
  // reads; batch form when the device offers batch I/O.
  void ReadLoop();
  // Runs until the token is cancelled, then returns what is still queued to
  // the pool.
  void WriteLoop();

  // The connection manager's inbound packet handler: true when the buffer
  // was queued (and moved out of `packet`), false when the queue is full or
  // the token cancelled (the caller keeps the buffer).
  bool HandleInboundPacket(buffer::Buffer& packet);

  // The directed broadcast address of the TUN prefix, or none.
  void SetBroadcastAddress(std::optional<std::array<std::uint8_t, 4>> address);

  // The destination of the packet at buffer[offset, offset + length); see
  // DestinationResolver.
  Resolution ResolveDestPeer(std::span<const std::uint8_t> buffer, std::size_t offset,
                             std::size_t length, ScratchAddress& scratch) const;

 private:
  // What one round of the batch read loop works with; made once per loop
  // and reused, so that a round allocates nothing.
  struct ReadRound {
    explicit ReadRound(std::size_t batchSize);

    std::vector<buffer::Buffer> slots;
    std::vector<std::span<std::uint8_t>> spans;
    std::vector<std::size_t> sizes;
    // The group being sent: consecutive packets for one destination.
    std::vector<buffer::Buffer*> groupBuffers;
    std::vector<std::int64_t> groupOffsets;
    std::vector<std::int64_t> groupLengths;
    ScratchAddress scratch = kEmptyScratchAddress;
  };

  void readLoopBatch(types::TUNBatchIO& io);
  void readLoopSingle();
  // Sends the `count` packets just read, in runs for one destination.
  void forwardRound(ReadRound& round, std::size_t count);
  Resolution resolveSlot(ReadRound& round, std::size_t index) const;
  void sendGroup(ReadRound& round, const Resolution& destination);
  void handleOutboundPacket(buffer::Buffer& packet, std::size_t offset, std::size_t length,
                            ScratchAddress& scratch);
  // After a failed send: whether the shared back-off allows an attempt now
  // (an allowed answer counts as one).
  bool reconnectAllowed(const std::string& peerId);
  // Starts a connection attempt on a task of its own when the peer is
  // configured.
  void startReconnect(const std::string& peerId, bool logAttempt);
  void logDroppedPacket(const buffer::Buffer& packet, std::size_t length,
                        const Resolution& resolution) const;

  void writeLoopBatch(types::TUNBatchIO& io);
  void writeLoopSingle();

  const ContextPtr ctx_;
  types::TUNManager* const tun_;
  const std::shared_ptr<types::ConnectionManager> connMgr_;
  const std::shared_ptr<config::ConfigManager> config_;
  const std::shared_ptr<buffer::WaitPool> packetPool_;
  Reconnector* const reconnector_;
  const std::function<bool()> isRunning_;
  const logger::Logger log_;
  DestinationResolver resolver_;
  TunWriteQueue writeQueue_;
};

}  // namespace ostrel::core
