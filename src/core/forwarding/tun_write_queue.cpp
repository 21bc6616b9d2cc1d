#include "core/forwarding/tun_write_queue.h"

#include <utility>

namespace ostrel::core {

TunWriteQueue::TunWriteQueue(ContextPtr ctx, std::size_t capacity)
    : ctx_(ctx ? std::move(ctx) : Background()), ring_(capacity == 0 ? 1 : capacity) {
  // Done() is already true when the callback runs, and taking the lock orders
  // the notification after a waiter's check of it, so no wake-up is lost.
  wake_ = ctx_->OnCancel([this] {
    std::lock_guard lock(mu_);
    ready_.notify_all();
  });
}

bool TunWriteQueue::TryPush(buffer::Buffer& packet) {
  if (ctx_->Done()) return false;
  {
    std::lock_guard lock(mu_);
    if (count_ == ring_.size()) return false;
    ring_[(head_ + count_) % ring_.size()] = std::move(packet);
    ++count_;
  }
  ready_.notify_one();
  return true;
}

bool TunWriteQueue::awaitLocked(std::unique_lock<std::mutex>& lock) {
  ready_.wait(lock, [&] { return ctx_->Done() || count_ > 0; });
  return !ctx_->Done();
}

buffer::Buffer TunWriteQueue::popLocked() {
  buffer::Buffer packet = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return packet;
}

bool TunWriteQueue::PopBatch(std::vector<buffer::Buffer>& out, std::size_t max) {
  std::unique_lock lock(mu_);
  if (!awaitLocked(lock)) return false;
  for (std::size_t i = 0; i < max && count_ > 0; ++i)
    out.push_back(popLocked());
  return true;
}

std::optional<buffer::Buffer> TunWriteQueue::Pop() {
  std::unique_lock lock(mu_);
  if (!awaitLocked(lock)) return std::nullopt;
  return popLocked();
}

std::size_t TunWriteQueue::Drain() {
  std::vector<buffer::Buffer> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.reserve(count_);
    while (count_ > 0)
      dropped.push_back(popLocked());
  }
  // Released outside the lock: returning a buffer takes the pool's lock.
  return dropped.size();
}

size_t TunWriteQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace ostrel::core
