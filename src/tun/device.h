#pragma once

// A layer-3 TUN device (/dev/net/tun, no packet information) and its batched
// packet I/O into buffers the caller owns.
//
// Reads wait in poll() for the device or for Close, then drain up to one
// packet per buffer without blocking. Writes hand each packet to the kernel
// with one write(). A batch of kBatchSize packets: without kernel offloads
// every packet costs one system call anyway, so a batch only spreads the
// cost of the wake-up and of the caller's own per-batch work; 32 packets
// (about 48 KB at a 1,500-byte MTU) covers a burst without making a caller
// hold many buffers.
//
// Headroom and offloads: every packet sits at `offset` of its buffer, and
// at least types::kTunHeadroom bytes in front of it belong to this layer.
// Switching on IFF_VNET_HDR with TUNSETOFFLOAD later stays inside this file
// pair: a read lands at offset - 10 so that the kernel's virtio-net header
// fills the headroom and the packet still starts at `offset` (a GSO
// super-packet is then split here into the following buffers), and a write
// puts a header at offset - 10 (coalescing packets of one flow into the
// first buffer when the kernel accepts them) and starts the write there.
// Callers see the same buffers, sizes and offset either way.
//
// Threading: one reader and one writer at once. Close may come from any
// thread: it wakes a reader blocked in poll() (which then fails with kind
// kClosed) and closes the descriptor only after every read and write inside
// has left, so a descriptor number the system hands out again is never
// touched.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::tun {

class Device {
 public:
  static constexpr int kBatchSize = 32;

  // Creates the interface `name` (a pattern such as "ot%d" lets the kernel
  // pick the number) and sets its MTU. Errors carry the failing step and
  // its errno.
  static Result<std::unique_ptr<Device>> Create(std::string_view name, int mtu);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The interface's name as the kernel completed it.
  Result<std::string> Name() const;

  // Blocks until a packet or Close arrives, then reads up to one packet per
  // buffer at `offset` and stores the lengths in `sizes` (at least as long
  // as `buffers`). A packet longer than the room after `offset` is dropped
  // rather than handed on cut short. A failure after some packets were read is held back and
  // those packets are returned; the next read sees it again from the
  // kernel.
  Result<std::size_t> Read(std::span<const std::span<std::uint8_t>> buffers,
                           std::span<std::size_t> sizes, std::size_t offset);
  // Writes the bytes from `offset` to the end of each buffer as one packet.
  // Every packet of the batch is tried; when some failed the result is the
  // first failure, otherwise the count.
  Result<std::size_t> Write(std::span<const std::span<std::uint8_t>> buffers, std::size_t offset);

  int BatchSize() const { return kBatchSize; }

  // Wakes a blocked reader and closes the device once no read or write is
  // inside; the kernel then removes the interface. A second call does
  // nothing.
  Status Close();

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // Through Create only.
  Device(Key key, int fd, int wakeFd, std::string name);

 private:
  // Counts a read or write in; fails once Close has begun.
  Status Enter();
  void Leave();

  Result<bool> WaitReadable();

  const int fd_;
  const int wakeFd_;  // eventfd, readable once Close has begun
  const std::string name_;

  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;        // guarded by mu_
  bool closing_ = false;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
};

}  // namespace ostrel::tun
