#pragma once

// The node's TUN interface on Linux: a layer-3 device without packet
// information, its addresses, its state and the routes through it.
//
// The device (tun/device.h) moves packets; the netlink client
// (tun/netlink.h) changes the interface's configuration. The interface's
// link record is looked up by name on first use and kept, and the addresses
// added through this object are remembered, so that Addresses() still has an
// answer after the interface has vanished under us.
//
// Threading as the contract in types/tun.h says: one reader and one writer
// at once; everything else from one thread at a time. The kept link and the
// address list are not locked for that reason.
//
// Close twice: the second call finds the device already closed and does
// nothing (no error, no log line), so a stop sequence that runs twice is
// harmless.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/prefix.h"
#include "config/model.h"
#include "logger/logger.h"
#include "tun/device.h"
#include "tun/netlink.h"
#include "types/tun.h"

namespace ostrel::tun {

class NativeTUN final : public types::TUNManager, public types::TUNBatchIO {
 public:
  NativeTUN();
  ~NativeTUN() override;
  NativeTUN(const NativeTUN&) = delete;
  NativeTUN& operator=(const NativeTUN&) = delete;

  // TUNManager.
  Status AddAddress(const net::Prefix& prefix) override;
  Status AddRoute(const net::Prefix& prefix, std::uint32_t metric) override;
  std::vector<net::Prefix> Addresses() override;
  Status Close() override;
  Status Create(const config::TUNConfig& config) override;
  Status DelAddress(const net::Prefix& prefix) override;
  Status DelRoute(const net::Prefix& prefix) override;
  // Sets the link down; the device stays open.
  Status Down() override;
  // The MTU given to Create; 0 before.
  int MTU() const override;
  std::string Name() const override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Status Up() override;
  Result<std::size_t> Write(std::span<std::uint8_t> buffer) override;
  types::TUNBatchIO* BatchIO() override { return this; }

  // TUNBatchIO.
  Result<std::size_t> BatchRead(std::span<const std::span<std::uint8_t>> buffers,
                                std::span<std::size_t> sizes, std::size_t offset) override;
  int BatchSize() const override;
  Result<std::size_t> BatchWrite(std::span<const std::span<std::uint8_t>> buffers,
                                 std::size_t offset) override;

  // True once Up succeeded; never cleared.
  bool IsUp() const { return state_.load(std::memory_order_acquire); }

 private:
  // The kept link record, looked up by name on first use.
  Result<Link> GetLink();

  std::unique_ptr<Device> device_;
  std::string name_;
  int mtu_ = 0;
  std::atomic<bool> state_{false};
  std::optional<Link> link_;
  std::vector<net::Prefix> addrs_;
  bool closed_ = false;
  logger::Logger log_;
};

}  // namespace ostrel::tun
