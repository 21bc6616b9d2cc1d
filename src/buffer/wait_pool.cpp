/*
 * Counts buffers out in count_ under one mutex. Get waits for a slot, claims it, and reuses free
 * storage or builds new storage only when the list is empty. Recycle poisons and files returned
 * storage, gives the slot back and wakes one waiter.
 */
#include "buffer/wait_pool.h"

#include <utility>

namespace ostrel::buffer {

WaitPool::WaitPool(Key, std::int64_t max, Constructor constructor)
    : max_(max), constructor_(std::move(constructor)) {}

std::shared_ptr<WaitPool> NewWaitPool(std::int64_t max, WaitPool::Constructor constructor) {
  return std::make_shared<WaitPool>(WaitPool::Key(), max, std::move(constructor));
}

std::shared_ptr<WaitPool> NewPacketPool() {
  return NewWaitPool(kPacketPoolMax, [] { return Storage::Allocate(kPacketBufferSize); });
}

Buffer WaitPool::Get() {
  Storage storage;
  {
    std::unique_lock lock(mu_);
    // The slot is claimed under the lock before any construction, so concurrent takers cannot go
    // past max_; with no limit, count_ still feeds outstanding().
    if (max_ > 0) cond_.wait(lock, [this] { return count_ < max_; });
    ++count_;
    if (!free_.empty()) {
      storage = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (storage.data() != nullptr) {
    storage.Unpoison();
  } else {
    // Runs outside the lock, so a slow constructor does not hold up returns or other takers.
    storage = constructor_();
  }
  const std::size_t capacity = storage.capacity();
  return Buffer(std::move(storage), capacity, shared_from_this());
}

void WaitPool::Recycle(Storage storage) noexcept {
  if (storage.capacity() < kMinPooledCapacity) return;
  storage.Poison();
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(storage));
    --count_;
  }
  // Notifies after unlocking, so the woken taker does not immediately block on mu_.
  cond_.notify_one();
}

std::int64_t WaitPool::outstanding() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t WaitPool::idle() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace ostrel::buffer
