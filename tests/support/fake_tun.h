/*
 * Stands in for a TUN device with batch I/O. InjectPacket queues packets, which BatchRead (and
 * Read through it) hands to the node one per buffer. BatchWrite (and Write through it) logs each
 * written packet and each batch size. Address and route calls edit plain lists that the test can
 * also read or overwrite, and Fail switches make chosen calls return errors. A single mutex guards
 * everything; the condition variable is notified on inject, read, write and Close, so a blocked
 * reader wakes on Close and fails.
 */
#pragma once

// Test double: an in-memory TUN device. Packets the test injects are what the
// node reads from the interface; packets the node writes are recorded.
// Addresses and routes live in lists the test can read and change (to play
// an outside tool), and each operation can be made to fail. Thread-safe: a
// reader, a writer and the test may use it at once.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "types/tun.h"

namespace ostrel::test_support {

class FakeTun : public types::TUNManager, public types::TUNBatchIO {
 public:
  struct Route {
    net::Prefix prefix;
    std::uint32_t metric = 0;
    // Equality compares both prefix and metric.
    bool operator==(const Route&) const = default;
  };

  // `batchSize` 0 makes a device without batch I/O (BatchIO() is null).
  explicit FakeTun(int batchSize = 8) : batchSize_(batchSize) {}

  // ---- set-up ----
  void InjectPacket(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(packet));
    changed_.notify_all();
  }
  void FailCreate(bool fail) {
    with([&] { failCreate_ = fail; });
  }
  void FailAddAddress(bool fail) {
    with([&] { failAddAddress_ = fail; });
  }
  void FailUp(bool fail) {
    with([&] { failUp_ = fail; });
  }
  void FailWrites(bool fail) {
    with([&] { failWrites_ = fail; });
  }
  // AddRoute of exactly this prefix fails.
  void FailRoute(const net::Prefix& prefix) {
    // Refusals accumulate; nothing here removes a prefix from failRoutes_.
    with([&] { failRoutes_.push_back(prefix); });
  }
  // Plays an outside tool changing the interface's addresses.
  void SetSystemAddresses(std::vector<net::Prefix> addresses) {
    with([&] { addresses_ = std::move(addresses); });
  }

  // ---- what happened ----
  std::vector<std::vector<std::uint8_t>> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // Sizes of the BatchWrite calls, in order.
  std::vector<size_t> WriteBatches() const {
    std::lock_guard lock(mu_);
    return writeBatches_;
  }
  std::vector<net::Prefix> SystemAddresses() const {
    std::lock_guard lock(mu_);
    return addresses_;
  }
  std::vector<Route> Routes() const {
    std::lock_guard lock(mu_);
    return routes_;
  }
  std::vector<net::Prefix> DeletedRoutes() const {
    std::lock_guard lock(mu_);
    return deletedRoutes_;
  }
  bool created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  bool up() const {
    std::lock_guard lock(mu_);
    return up_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t PendingInbound() const {
    std::lock_guard lock(mu_);
    return inbound_.size();
  }
  bool WaitForWritten(size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
  }
  // Waits until the injected packets have all been read.
  bool WaitForDrained(Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return inbound_.empty(); });
  }

  // ---- TUNManager ----
  Status AddAddress(const net::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    if (failAddAddress_) return Failf("failed to add address: fake refuses");
    // Appends even a prefix already listed; DelAddress removes one copy per call.
    addresses_.push_back(prefix);
    return Ok();
  }
  Status AddRoute(const net::Prefix& prefix, std::uint32_t metric) override {
    std::lock_guard lock(mu_);
    if (std::find(failRoutes_.begin(), failRoutes_.end(), prefix) != failRoutes_.end()) {
      return Failf("failed to add route: fake refuses");
    }
    // Duplicates are kept as well, each with its own metric.
    routes_.push_back({prefix, metric});
    return Ok();
  }
  // Reads the same list SetSystemAddresses overwrites, so changes made by the test show here.
  std::vector<net::Prefix> Addresses() override { return SystemAddresses(); }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    return Ok();
  }
  Status Create(const config::TUNConfig& config) override {
    std::lock_guard lock(mu_);
    if (failCreate_) return Failf("failed to create TUN interface: fake refuses");
    // The name and MTU are taken from config only when creation succeeds.
    created_ = true;
    name_ = config.name;
    mtu_ = config.mtu;
    return Ok();
  }
  Status DelAddress(const net::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    auto it = std::find(addresses_.begin(), addresses_.end(), prefix);
    if (it == addresses_.end()) return Failf("failed to delete address: not present");
    addresses_.erase(it);
    return Ok();
  }
  Status DelRoute(const net::Prefix& prefix) override {
    std::lock_guard lock(mu_);
    // The attempt is logged before the presence check, so DeletedRoutes also lists failed
    // deletions. Only the first route with this prefix is removed, whatever its metric.
    deletedRoutes_.push_back(prefix);
    auto it = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.prefix == prefix; });
    if (it == routes_.end()) return Failf("failed to delete route: not present");
    routes_.erase(it);
    return Ok();
  }
  Status Down() override {
    with([&] { up_ = false; });
    return Ok();
  }
  int MTU() const override {
    std::lock_guard lock(mu_);
    return mtu_;
  }
  std::string Name() const override {
    std::lock_guard lock(mu_);
    return name_;
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    std::array<std::span<std::uint8_t>, 1> bufs{buffer};
    std::array<std::size_t, 1> sizes{};
    // A one-buffer batch at offset 0. BatchRead blocks until a packet arrives or the device
    // closes, so this returns either the copied size of exactly one packet or the closed error.
    auto n = BatchRead(bufs, sizes, 0);
    if (!n) return Fail(std::move(n.error()));
    return *n == 0 ? 0 : sizes[0];
  }
  Status Up() override {
    std::lock_guard lock(mu_);
    if (failUp_) return Failf("failed to bring up interface: fake refuses");
    up_ = true;
    return Ok();
  }
  Result<std::size_t> Write(std::span<std::uint8_t> buffer) override {
    std::array<std::span<std::uint8_t>, 1> bufs{buffer};
    auto n = BatchWrite(bufs, 0);
    if (!n) return Fail(std::move(n.error()));
    // Reports the whole buffer as written when the single-buffer batch is accepted.
    return *n == 1 ? buffer.size() : 0;
  }
  // A batchSize of 0 hides batch I/O here, though Read and Write still go through BatchRead and
  // BatchWrite.
  types::TUNBatchIO* BatchIO() override { return batchSize_ > 0 ? this : nullptr; }

  // ---- TUNBatchIO ----
  Result<std::size_t> BatchRead(std::span<const std::span<std::uint8_t>> buffers,
                                std::span<std::size_t> sizes, std::size_t offset) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !inbound_.empty(); });
    // Close takes precedence: once closed_ is set, reads fail even while packets are still queued.
    if (closed_) return Failf("failed to batch read from TUN: file already closed");
    size_t n = 0;
    while (n < buffers.size() && !inbound_.empty()) {
      const auto& packet = inbound_.front();
      // Each packet fills one buffer starting at offset and is cut to fit, with the excess
      // dropped. For example, a 1500-byte packet read into a 1000-byte buffer at offset 10 keeps
      // 990 bytes.
      size_t len = std::min(packet.size(), buffers[n].size() - offset);
      if (len > 0) std::memcpy(buffers[n].data() + offset, packet.data(), len);
      sizes[n] = len;
      inbound_.pop_front();
      ++n;
    }
    // Wakes WaitForDrained once the queue is empty.
    changed_.notify_all();
    return n;
  }
  int BatchSize() const override { return batchSize_; }
  Result<std::size_t> BatchWrite(std::span<const std::span<std::uint8_t>> buffers,
                                 std::size_t offset) override {
    std::lock_guard lock(mu_);
    // The batch size is logged before the failure check, so refused writes still appear in
    // WriteBatches but not in Written.
    writeBatches_.push_back(buffers.size());
    if (failWrites_) return Failf("failed to batch write to TUN: fake refuses");
    for (const auto& buffer : buffers) {
      // Only the bytes after offset in each buffer are recorded.
      written_.emplace_back(buffer.begin() + static_cast<std::ptrdiff_t>(offset), buffer.end());
    }
    changed_.notify_all();
    return buffers.size();
  }

 private:
  // Runs a callable under mu_, for setters that only change a field.
  template <typename F>
  void with(F&& f) {
    std::lock_guard lock(mu_);
    f();
  }

  const int batchSize_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // FIFO of injected packets not yet read.
  std::deque<std::vector<std::uint8_t>> inbound_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::vector<size_t> writeBatches_;
  std::vector<net::Prefix> addresses_;
  std::vector<Route> routes_;
  std::vector<net::Prefix> deletedRoutes_;
  std::vector<net::Prefix> failRoutes_;
  std::string name_;
  int mtu_ = 0;
  bool created_ = false;
  bool up_ = false;
  // Set by Close and never cleared, so every later read fails.
  bool closed_ = false;
  bool failCreate_ = false;
  bool failAddAddress_ = false;
  bool failUp_ = false;
  bool failWrites_ = false;
};

}  // namespace ostrel::test_support
