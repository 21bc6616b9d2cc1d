#pragma once

// MessageQueue: the bounded queue between a stream's writers and its writing
// loop. Unlike Chan it never swallows a buffer it could not take: a refused
// Push leaves the message with the caller, who still owns it. Its TryPop also
// tells an empty queue from a closed one, which the batching writer needs to
// decide between "send the batch and wait" and "send the batch and stop".
//
// Thread-safety: any number of pushers and poppers at once. Close wakes every
// waiter; a closed queue takes nothing more but still hands out what it holds.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "buffer/buffer.h"

namespace ostrel::connection {

class MessageQueue {
 public:
  // A capacity of 0 is raised to 1.
  explicit MessageQueue(std::size_t capacity);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Waits for room and moves `message` in. Fails, leaving `message` as it
  // was, when the queue is closed or `ctx` ends first.
  Status Push(buffer::Buffer& message, const Context& ctx);

  // Waits for a message. Nothing when `ctx` ended, or when the queue is
  // closed and empty.
  std::optional<buffer::Buffer> Pop(const Context& ctx);

  enum class TryResult { kMessage, kEmpty, kClosed };
  // Takes a message into `out` if one is queued, without waiting.
  TryResult TryPop(buffer::Buffer& out);

  void Close();
  std::size_t size() const;

 private:
  void wakeAll();
  // Waits on `cv` while `blocked()` holds, the queue is open and `ctx` is not
  // done; the first wait registers a wake-up on `ctx` (kept in `wake`).
  template <typename Blocked>
  void waitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  const Context& ctx, CancelRegistration& wake, Blocked blocked) {
    bool subscribed = false;
    while (!closed_ && blocked() && !ctx.Done()) {
      if (!subscribed) {
        lock.unlock();
        wake = ctx.OnCancel([this] { wakeAll(); });
        lock.lock();
        subscribed = true;
        continue;
      }
      cv.wait(lock);
    }
  }
  buffer::Buffer popLocked();

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  // A ring of fixed size, so that queueing never allocates.
  std::vector<buffer::Buffer> ring_;  // guarded by mu_
  std::size_t head_ = 0;              // guarded by mu_; the oldest message
  std::size_t count_ = 0;             // guarded by mu_
  bool closed_ = false;               // guarded by mu_
};

}  // namespace ostrel::connection
