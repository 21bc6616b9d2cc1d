#pragma once

// The TUN device as the controller (TUNManager) and the packet loops
// (TUNBatchIO) see it.
//
// Batch I/O works on buffers the caller owns. Each packet sits at `offset` of
// its buffer; the bytes before it are headroom the device may use for its own
// per-packet header (a 10-byte virtio-net header once kernel offloads are
// switched on), so callers leave at least kTunHeadroom bytes there and must
// not rely on the headroom's contents surviving a read or a write.
//
// One thread may read while another writes. Close wakes a blocked read, which
// then fails. Address, route, up and close operations come from one thread at
// a time (the controller's start and stop sequences).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/prefix.h"
#include "config/model.h"

namespace ostrel::types {

// The least headroom a caller leaves in front of each packet.
inline constexpr std::size_t kTunHeadroom = 10;

class TUNBatchIO {
 public:
  virtual ~TUNBatchIO() = default;

  // Blocks until at least one packet is available, then places up to one
  // packet per buffer at `offset`, stores each length in `sizes` (same length
  // as `buffers`) and returns how many were read. Errors: "TUN interface is
  // not created", "failed to batch read from TUN: <cause>".
  virtual Result<std::size_t> BatchRead(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<std::size_t> sizes, std::size_t offset) = 0;
  // How many packets one read may return and one write should carry; 0
  // before Create.
  virtual int BatchSize() const = 0;
  // Writes the packet from `offset` to the end of each buffer; returns how
  // many were written. Errors: "TUN interface is not created", "failed to
  // batch write to TUN: <cause>".
  virtual Result<std::size_t> BatchWrite(std::span<const std::span<std::uint8_t>> buffers,
                                         std::size_t offset) = 0;
};

class TUNManager {
 public:
  virtual ~TUNManager() = default;

  virtual Status AddAddress(const net::Prefix& prefix) = 0;
  // Installs a route through the interface with `metric` as its priority;
  // the prefix goes to the system as written.
  virtual Status AddRoute(const net::Prefix& prefix, std::uint32_t metric) = 0;
  // The interface's addresses as the system reports them, or the ones added
  // through this object when the system cannot be asked.
  virtual std::vector<net::Prefix> Addresses() = 0;
  virtual Status Close() = 0;
  // Uses the configuration's name and MTU only.
  virtual Status Create(const config::TUNConfig& config) = 0;
  virtual Status DelAddress(const net::Prefix& prefix) = 0;
  virtual Status DelRoute(const net::Prefix& prefix) = 0;
  virtual Status Down() = 0;
  virtual int MTU() const = 0;
  // The name the system gave the interface; empty before Create.
  virtual std::string Name() const = 0;
  // One packet into `buffer` from its start; returns its size.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  virtual Status Up() = 0;
  // One packet, the whole of `buffer`; returns its size when written.
  virtual Result<std::size_t> Write(std::span<std::uint8_t> buffer) = 0;

  // The batch interface of this device, or null when it offers none.
  virtual TUNBatchIO* BatchIO() { return nullptr; }
};

}  // namespace ostrel::types
