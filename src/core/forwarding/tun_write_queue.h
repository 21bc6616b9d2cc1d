#pragma once

// The TUN write queue: inbound packet buffers waiting for the write loop.
//
// Bounded and tied to a cancellation token. Pushing never waits: a full queue
// or a cancelled token refuses the buffer and leaves it with the caller, who
// still owns it and decides what to log. Popping waits for a buffer or for
// the token. The slots are one ring allocated up front, so queueing a packet
// allocates nothing.
//
// Thread-safe: any number of pushers, one popper.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "buffer/buffer.h"

namespace ostrel::core {

class TunWriteQueue {
 public:
  TunWriteQueue(ContextPtr ctx, std::size_t capacity);
  TunWriteQueue(const TunWriteQueue&) = delete;
  TunWriteQueue& operator=(const TunWriteQueue&) = delete;

  // Moves `packet` in and returns true when there is room and the token
  // lives; otherwise returns false and leaves `packet` as it was.
  bool TryPush(buffer::Buffer& packet);

  // Waits until at least one buffer is queued, then moves up to `max` of them
  // (oldest first) onto the end of `out`. False, with nothing moved, once the
  // token is cancelled, even when buffers are still queued.
  bool PopBatch(std::vector<buffer::Buffer>& out, std::size_t max);
  // One buffer, or nullopt once the token is cancelled.
  std::optional<buffer::Buffer> Pop();

  // Drops every queued buffer (each goes back to its pool); returns how many.
  std::size_t Drain();

  std::size_t size() const;
  std::size_t capacity() const { return ring_.size(); }

 private:
  // Waits for a buffer or the token; true when a buffer is there.
  bool awaitLocked(std::unique_lock<std::mutex>& lock);
  buffer::Buffer popLocked();

  const ContextPtr ctx_;
  mutable std::mutex mu_;
  std::condition_variable ready_;     // signalled on push and on cancellation
  std::vector<buffer::Buffer> ring_;  // guarded by mu_
  std::size_t head_ = 0;              // guarded by mu_
  std::size_t count_ = 0;             // guarded by mu_
  // Last member: withdrawn first, before the state its callback touches.
  CancelRegistration wake_;
};

}  // namespace ostrel::core
