/*
 * Presents the node's TUN interface by pairing a Device, which moves packets, with netlink calls
 * that configure the interface. Create opens the device and records the name the kernel completed
 * and the MTU. It also drops the kept link record and the remembered addresses, so a recreated
 * interface starts fresh. Each configuration method first resolves the link index through GetLink,
 * which looks the link up by name once and keeps it. Packet methods forward to the device and wrap
 * its errors; the single-packet Read and Write go through the batch path with one buffer at offset
 * 0.
 */
#include "tun/native_tun.h"

#include <algorithm>
#include <array>
#include <utility>

#include "logger/setup.h"

namespace ostrel::tun {
namespace {

Error NotCreated() {
  return Error("TUN interface is not created");
}

}  // namespace

NativeTUN::NativeTUN() : log_(logger::NewLogger("tun")) {}

NativeTUN::~NativeTUN() = default;

// Only a successful lookup is kept, so a failed one is tried again on the next call. Before Create
// succeeds, name_ is empty and every configuration method fails here.
Result<Link> NativeTUN::GetLink() {
  if (link_) return *link_;
  if (name_.empty()) return Fail(Error("TUN interface name is empty"));
  auto link = LinkByName(name_);
  if (!link) return Fail(Wrap(std::move(link.error()), "failed to get link by name"));
  link_ = std::move(*link);
  return *link_;
}

Status NativeTUN::Create(const config::TUNConfig& config) {
  auto device = Device::Create(config.name, config.mtu);
  // On this failure device_, name_ and the rest still describe the earlier interface, if any;
  // nothing is changed.
  if (!device) {
    log_.Errorf("Failed to create TUN interface: name={}, mtu={}, error={}", config.name,
                config.mtu, device.error());
    return Fail(Wrap(std::move(device.error()), "failed to create TUN interface"));
  }
  auto name = (*device)->Name();
  // The fresh device is closed here because it never becomes device_; the earlier interface's
  // state stays as it was.
  if (!name) {
    (void)(*device)->Close();
    return Fail(Wrap(std::move(name.error()), "failed to get TUN interface name"));
  }
  // Assigning device_ destroys any earlier Device, and its destructor closes that device.
  device_ = std::move(*device);
  name_ = std::move(*name);
  mtu_ = config.mtu;
  link_.reset();  // an earlier interface's record would name the wrong index
  addrs_.clear();
  // Cleared so that Close acts on the new device even after an earlier one was closed.
  closed_ = false;
  log_.Infof("TUN interface created: name={}, mtu={}", name_, mtu_);
  return Ok();
}

Status NativeTUN::AddAddress(const net::Prefix& prefix) {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto added = AddrAdd(link->index, prefix); !added) {
    log_.Errorf("Failed to add address: addr={}, err={}", prefix.String(), added.error());
    return Fail(Wrap(std::move(added.error()), "failed to add address"));
  }
  addrs_.push_back(prefix);
  log_.Infof("Address added: addr={}", prefix.String());
  return Ok();
}

Status NativeTUN::DelAddress(const net::Prefix& prefix) {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto deleted = AddrDel(link->index, prefix); !deleted) {
    log_.Warnf("Failed to delete address: addr={}, err={}", prefix.String(), deleted.error());
    return Fail(Wrap(std::move(deleted.error()), "failed to delete address"));
  }
  // Only the first equal entry is removed, so a prefix added twice is still remembered once.
  if (auto it = std::find(addrs_.begin(), addrs_.end(), prefix); it != addrs_.end()) {
    addrs_.erase(it);
  }
  log_.Infof("Address deleted: addr={}", prefix.String());
  return Ok();
}

// The kernel's current list wins. The remembered additions are the answer only when the link
// lookup or the listing fails.
std::vector<net::Prefix> NativeTUN::Addresses() {
  auto link = GetLink();
  if (!link) return addrs_;
  auto listed = AddrList(link->index);
  if (!listed) return addrs_;
  return std::move(*listed);
}

Status NativeTUN::Up() {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto up = LinkSetUp(link->index, true); !up) {
    log_.Errorf("Failed to bring up interface: error={}", up.error());
    return Fail(Wrap(std::move(up.error()), "failed to bring up interface"));
  }
  state_.store(true, std::memory_order_release);
  log_.Infof("TUN interface brought up");
  return Ok();
}

Status NativeTUN::Down() {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto down = LinkSetUp(link->index, false); !down) {
    return Fail(Wrap(std::move(down.error()), "failed to bring down interface"));
  }
  log_.Infof("TUN interface brought down");
  return Ok();
}

Status NativeTUN::AddRoute(const net::Prefix& prefix, std::uint32_t metric) {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto added = RouteAdd(link->index, prefix, metric); !added) {
    log_.Warnf("Failed to add route: route={}, metric={}, error={}", prefix.String(), metric,
               added.error());
    return Fail(Wrap(std::move(added.error()), "failed to add route"));
  }
  log_.Infof("Route added: route={}, metric={}", prefix.String(), metric);
  return Ok();
}

Status NativeTUN::DelRoute(const net::Prefix& prefix) {
  auto link = GetLink();
  if (!link) return Fail(std::move(link.error()));
  if (auto deleted = RouteDel(link->index, prefix); !deleted) {
    log_.Warnf("Failed to delete route: route={}, error={}", prefix.String(), deleted.error());
    return Fail(Wrap(std::move(deleted.error()), "failed to delete route"));
  }
  log_.Infof("Route deleted: route={}", prefix.String());
  return Ok();
}

int NativeTUN::MTU() const {
  return mtu_;
}

std::string NativeTUN::Name() const {
  return name_;
}

Result<std::size_t> NativeTUN::BatchRead(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<std::size_t> sizes, std::size_t offset) {
  if (!device_) return Fail(NotCreated());
  auto read = device_->Read(buffers, sizes, offset);
  if (!read) return Fail(Wrap(std::move(read.error()), "failed to batch read from TUN"));
  return *read;
}

int NativeTUN::BatchSize() const {
  // Without a device the batch size is 0, which gives a caller no room for a batch before Create.
  return device_ ? device_->BatchSize() : 0;
}

Result<std::size_t> NativeTUN::BatchWrite(std::span<const std::span<std::uint8_t>> buffers,
                                          std::size_t offset) {
  if (!device_) return Fail(NotCreated());
  auto written = device_->Write(buffers, offset);
  if (!written) return Fail(Wrap(std::move(written.error()), "failed to batch write to TUN"));
  return *written;
}

// Device::Read returns only after it has stored at least one packet, and with one buffer the count
// is 1. That packet's length in sizes[0] becomes the result.
Result<std::size_t> NativeTUN::Read(std::span<std::uint8_t> buffer) {
  std::array<std::span<std::uint8_t>, 1> buffers{buffer};
  std::array<std::size_t, 1> sizes{0};
  auto read = BatchRead(buffers, sizes, 0);
  if (!read) return Fail(std::move(read.error()));
  return *read == 1 ? sizes[0] : 0;
}

// With one buffer, Device::Write either fails or counts 1. Success therefore reports the whole
// buffer length, including any bytes the kernel did not take.
Result<std::size_t> NativeTUN::Write(std::span<std::uint8_t> buffer) {
  std::array<std::span<std::uint8_t>, 1> buffers{buffer};
  auto written = BatchWrite(buffers, 0);
  if (!written) return Fail(std::move(written.error()));
  return *written == 1 ? buffer.size() : 0;
}

Status NativeTUN::Close() {
  // closed_ is set before the device's Close runs. A failing close is reported once, and every
  // later call returns Ok without trying again.
  if (!device_ || closed_) return Ok();
  closed_ = true;
  if (auto closed = device_->Close(); !closed) {
    log_.Errorf("Failed to close TUN interface: error={}", closed.error());
    return Fail(Wrap(std::move(closed.error()), "failed to close TUN interface"));
  }
  log_.Infof("TUN interface closed: name={}", name_);
  return Ok();
}

}  // namespace ostrel::tun
