#pragma once

// WaitPool: a pool of large buffers that bounds how many are out at once.
// Takers wait while the limit is reached, so that memory stays bounded under
// load: readers slow down instead of allocating.
//
// Get hands out a buffer whose window covers its whole capacity. Dropping or
// releasing the buffer returns it (there is no other way to return one, so
// each buffer taken comes back once). Storage below kMinPooledCapacity is
// neither kept nor counted when it comes back, so a pool whose constructor
// makes smaller buffers loses a slot for each one.
//
// Thread-safe. Get blocks the calling thread while `max` buffers are out; a
// return wakes one waiter. The free list is unbounded; only the buffers out
// are limited.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "buffer/buffer.h"

namespace ostrel::buffer {

// 64 KiB of packet plus 16 bytes of headroom.
inline constexpr std::size_t kPacketBufferSize = 65552;
// At most this many packet buffers (about 256 MiB) are out at any time.
inline constexpr std::int64_t kPacketPoolMax = 4096;
inline constexpr std::size_t kMinPooledCapacity = 65552;

class WaitPool final : public Recycler, public std::enable_shared_from_this<WaitPool> {
 public:
  using Constructor = std::function<Storage()>;

  // Use NewWaitPool: buffers keep their pool alive, so it must be shared.
  struct Key {
   private:
    friend std::shared_ptr<WaitPool> NewWaitPool(std::int64_t, Constructor);
    Key() = default;
  };
  WaitPool(Key, std::int64_t max, Constructor constructor);

  // A buffer from the free list, or a new one; waits while `max` are out.
  Buffer Get();
  // Returns the buffer to the pool it came from (the same as dropping it).
  void Put(Buffer buffer) { buffer.Release(); }

  // Buffers handed out and not yet returned.
  std::int64_t outstanding() const;
  // Buffers on the free list.
  std::size_t idle() const;

 private:
  void Recycle(Storage storage) noexcept override;

  const std::int64_t max_;  // zero or less: no limit
  const Constructor constructor_;

  mutable std::mutex mu_;
  std::condition_variable cond_;  // signalled when count_ drops
  std::int64_t count_ = 0;        // guarded by mu_
  std::vector<Storage> free_;     // guarded by mu_; poisoned
};

// A pool that lets at most `max` buffers out (no limit if `max` <= 0) and
// makes new buffers with `constructor`.
std::shared_ptr<WaitPool> NewWaitPool(std::int64_t max, WaitPool::Constructor constructor);

// The packet pool: kPacketPoolMax buffers of kPacketBufferSize bytes.
std::shared_ptr<WaitPool> NewPacketPool();

}  // namespace ostrel::buffer
