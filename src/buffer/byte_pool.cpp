/*
 * Keeps one size class per power of two, indexed by log2 of capacity, each with its own mutex and
 * list of idle, poisoned storage. Get rounds the request up, pops idle storage of that class or
 * allocates, and ties the buffer to this pool. When the buffer is released, Recycle files the
 * storage by capacity and keeps it only while the class is under its idle limit.
 */
#include "buffer/byte_pool.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace ostrel::buffer {

namespace {

constexpr std::size_t kIdleBytesPerClass = std::size_t{4} << 20;
constexpr std::size_t kMaxIdlePerClass = 64;

}  // namespace

std::size_t ByteBufferCapacity(std::size_t n) {
  // Oversized requests keep their exact size; others round up, e.g. 100 becomes 128.
  if (n > kMaxPooledRequest) return n;
  return n == 0 ? 0 : std::bit_ceil(n);
}

std::optional<unsigned> ByteBufferClass(std::size_t capacity) {
  if (capacity == 0 || capacity > kMaxPooledRequest) return std::nullopt;
  // Floor of log2: 128 gives class 7, and a capacity of 100 would give class 6.
  return static_cast<unsigned>(std::bit_width(capacity) - 1);
}

std::size_t BytePool::idleLimit(std::size_t capacity) {
  // E.g. capacity 4096 gives min(64, 1024) = 64, 1 MiB gives 4 and 8 MiB gives 0; the max guards
  // against dividing by zero.
  return std::min(kMaxIdlePerClass, kIdleBytesPerClass / std::max<std::size_t>(capacity, 1));
}

std::shared_ptr<BytePool> NewBytePool() {
  return std::make_shared<BytePool>(BytePool::Key());
}

BytePool& ProcessBytePool() {
  // A function-local static, so the pool is built once even under concurrent first calls and is
  // shared-owned, as shared_from_this in Get requires.
  static const std::shared_ptr<BytePool> pool = NewBytePool();
  return *pool;
}

Buffer BytePool::Get(std::size_t n) {
  if (n == 0) return Buffer();
  const std::size_t capacity = ByteBufferCapacity(n);
  // No home pool is attached, so this storage is freed when the buffer drops it.
  if (n > kMaxPooledRequest) return Buffer(Storage::Allocate(capacity), n, nullptr);
  Storage storage;
  if (std::optional<unsigned> cls = ByteBufferClass(capacity); cls && *cls < kClasses) {
    SizeClass& c = classes_[*cls];
    std::lock_guard lock(c.mu);
    if (!c.idle.empty()) {
      storage = std::move(c.idle.back());
      c.idle.pop_back();
    }
  }
  if (storage.data() != nullptr) {
    // Idle storage stays poisoned until this point, so the caller always receives usable bytes.
    storage.Unpoison();
  } else {
    storage = Storage::Allocate(capacity);
  }
  return Buffer(std::move(storage), n, shared_from_this());
}

void BytePool::Recycle(Storage storage) noexcept {
  std::optional<unsigned> cls = ByteBufferClass(storage.capacity());
  if (!cls || *cls >= kClasses) return;
  SizeClass& c = classes_[*cls];
  // The limit is taken from the class's power of two, so every storage filed under one class
  // shares one limit.
  const std::size_t limit = idleLimit(std::size_t{1} << *cls);
  storage.Poison();
  {
    std::lock_guard lock(c.mu);
    if (c.idle.size() < limit) {
      c.idle.push_back(std::move(storage));
      return;
    }
  }
  // Over the limit: the storage is freed on return, outside the lock.
}

std::size_t BytePool::idle(std::size_t capacity) const {
  std::optional<unsigned> cls = ByteBufferClass(capacity);
  if (!cls || *cls >= kClasses) return 0;
  std::lock_guard lock(classes_[*cls].mu);
  return classes_[*cls].idle.size();
}

}  // namespace ostrel::buffer
