/*
 * Implements ownership transfer and window arithmetic. Release is the one path back to the pool,
 * used by the destructor, by move assignment and by direct calls. It empties home_, so a second
 * call recycles nothing.
 */
#include "buffer/buffer.h"

#include <utility>

namespace ostrel::buffer {

// A length beyond the storage is clamped, e.g. length 200 on 128 bytes gives a 128-byte window.
Buffer::Buffer(Storage storage, std::size_t length, std::shared_ptr<Recycler> home)
    : storage_(std::move(storage)),
      length_(length <= storage_.capacity() ? length : storage_.capacity()),
      home_(std::move(home)) {}

Buffer::Buffer(Buffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      offset_(std::exchange(other.offset_, 0)),
      length_(std::exchange(other.length_, 0)),
      home_(std::move(other.home_)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    Release();
    storage_ = std::move(other.storage_);
    offset_ = std::exchange(other.offset_, 0);
    length_ = std::exchange(other.length_, 0);
    home_ = std::move(other.home_);
  }
  return *this;
}

bool Buffer::SetWindow(std::size_t offset, std::size_t length) {
  // Subtracting instead of adding keeps offset plus length from overflowing: with capacity 100 and
  // offset 16, lengths up to 84 pass.
  if (offset > capacity() || length > capacity() - offset) return false;
  offset_ = offset;
  length_ = length;
  return true;
}

bool Buffer::Prepend(std::size_t n) {
  if (n > offset_) return false;
  offset_ -= n;
  length_ += n;
  return true;
}

void Buffer::Release() noexcept {
  offset_ = 0;
  length_ = 0;
  // The local copy keeps the pool alive through Recycle even when this handle held the last
  // reference.
  std::shared_ptr<Recycler> home = std::move(home_);
  if (home) home->Recycle(std::move(storage_));
  // Leaves a valid empty storage whether the old one went to the pool or, with no home, is freed
  // by this assignment.
  storage_ = Storage();
}

}  // namespace ostrel::buffer
