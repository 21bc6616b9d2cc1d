/*
 * Implements the bounded ring queue. Pushers and poppers share one mutex and two condition
 * variables: a successful Push wakes one waiter on notEmpty_, and a successful pop wakes one on
 * notFull_. Blocking calls wait through waitLocked, which also hooks the context's cancellation to
 * wakeAll, so a waiter whose context ends returns instead of sleeping on.
 */
#include "connection/message_queue.h"

#include <utility>

namespace ostrel::connection {

MessageQueue::MessageQueue(std::size_t capacity) : ring_(capacity == 0 ? 1 : capacity) {}

void MessageQueue::wakeAll() {
  // Taking the lock orders the wake-up after a waiter's check of its
  // context, so the waiter either sees the context done or gets woken.
  std::lock_guard lock(mu_);
  notEmpty_.notify_all();
  notFull_.notify_all();
}

Status MessageQueue::Push(buffer::Buffer& message, const Context& ctx) {
  CancelRegistration wake;
  std::unique_lock lock(mu_);
  waitLocked(lock, notFull_, ctx, wake, [this] { return count_ == ring_.size(); });
  if (ctx.Done()) return Fail(ctx.Err().value_or(CancelledError()));
  if (closed_) return Fail(Error("queue closed", ErrorKind::kClosed));
  // The free slot sits count_ places past head_, wrapped. With capacity 4, head_ 3 and count_ 2,
  // the message lands in slot (3 + 2) % 4 = 1.
  ring_[(head_ + count_) % ring_.size()] = std::move(message);
  ++count_;
  lock.unlock();
  notEmpty_.notify_one();
  return Ok();
}

buffer::Buffer MessageQueue::popLocked() {
  buffer::Buffer message = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return message;
}

std::optional<buffer::Buffer> MessageQueue::Pop(const Context& ctx) {
  CancelRegistration wake;
  std::unique_lock lock(mu_);
  waitLocked(lock, notEmpty_, ctx, wake, [this] { return count_ == 0; });
  // After the wait, count_ can still be 0 only because the queue closed. A closed queue that still
  // holds messages keeps handing them out here.
  if (ctx.Done() || count_ == 0) return std::nullopt;
  buffer::Buffer message = popLocked();
  lock.unlock();
  notFull_.notify_one();
  return message;
}

MessageQueue::TryResult MessageQueue::TryPop(buffer::Buffer& out) {
  std::unique_lock lock(mu_);
  if (count_ == 0) return closed_ ? TryResult::kClosed : TryResult::kEmpty;
  out = popLocked();
  lock.unlock();
  notFull_.notify_one();
  return TryResult::kMessage;
}

void MessageQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

std::size_t MessageQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace ostrel::connection
