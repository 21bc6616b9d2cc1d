#pragma once

// The connection manager as the controller and the packet loops see it: it
// owns every link to every peer.
//
// Contract:
// - Every operation may be called from any thread at any time.
// - The send operations are on the packet path. They write what they are
//   given before returning and keep no reference to any buffer afterwards;
//   the buffers stay the caller's. Offsets count from the start of each
//   buffer's storage (not from its window); the send path may overwrite the
//   4 bytes in front of each packet with its frame length.
// - Connect for one peer may be called from several threads at once; the
//   manager lets concurrent calls share one attempt.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "buffer/buffer.h"
#include "config/model.h"
#include "types/status.h"

namespace ostrel::types {

class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;

  virtual void AddExternalAddress(std::string_view protocol, std::string_view address) = 0;
  virtual Status Connect(const std::string& peerId, const config::PeerConfig& peer) = 0;
  virtual Status Disconnect(const std::string& peerId) = 0;
  virtual std::vector<std::string> GetListenAddresses() = 0;
  virtual Result<PeerConnectionStatus> GetPeerStatus(const std::string& peerId) = 0;
  virtual std::vector<std::string> GetRelayAddresses() = 0;
  virtual bool IsConnected(const std::string& peerId) = 0;
  virtual bool IsRelayOnly(const std::string& peerId) = 0;
  virtual std::vector<std::string> ListConnections() = 0;
  virtual Status Listen(const std::string& protocol, const std::string& address) = 0;
  // The round trip of one ping over the peer's control stream.
  virtual Result<Duration> Ping(const std::string& peerId, Duration timeout) = 0;
  virtual void PingStreams() = 0;
  // Packet i is bytes offsets[i] .. offsets[i] + lengths[i] of buffers[i];
  // the three lists have the same length.
  virtual Status SendBatch(const std::string& peerId, std::span<buffer::Buffer* const> buffers,
                           std::span<const std::int64_t> offsets,
                           std::span<const std::int64_t> lengths) = 0;
  virtual Status SendZeroCopy(const std::string& peerId, buffer::Buffer& buffer,
                              std::int64_t offset, std::int64_t length) = 0;
  virtual Status StartHolePunch(const std::string& peerId) = 0;
  virtual Status StopAllListeners() = 0;
  virtual Status StopListen(const std::string& protocol) = 0;
  virtual Status UpdateRelayConnections(const std::vector<std::string>& addresses) = 0;
};

}  // namespace ostrel::types
