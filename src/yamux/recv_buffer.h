#pragma once

// The bytes a stream received and its reader has not taken yet: a ring that
// grows on demand up to the stream's window and never beyond, so a peer's
// frame lengths can never drive an allocation larger than what the window
// allows. The reading thread of the session reserves room behind the buffered
// bytes, fills it without the session lock and then commits it; meanwhile the
// stream's reader may take bytes from the front, which never moves the
// reserved room.
//
// Thread-safety: none; the session lock guards every call, and the reserved
// room is only written by the one thread that reserved it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ostrel::yamux {

class RecvBuffer {
 public:
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }

  // Room for the next `n` bytes after those buffered, in at most two pieces,
  // growing the storage when needed to no more than max(limit, size() + n).
  std::array<std::span<std::uint8_t>, 2> Reserve(std::size_t n, std::size_t limit) {
    if (size_ + n > storage_.size()) Grow(size_ + n, limit);
    const std::size_t cap = storage_.size();
    const std::size_t tail = (head_ + size_) % (cap == 0 ? 1 : cap);
    const std::size_t first = std::min(n, cap - tail);
    std::span<std::uint8_t> all(storage_);
    return {all.subspan(tail, first), all.subspan(0, n - first)};
  }

  // Makes `n` reserved bytes readable.
  void Commit(std::size_t n) { size_ += n; }

  // Moves up to out.size() bytes to `out`; returns how many.
  std::size_t Read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    const std::size_t cap = storage_.size();
    const std::size_t first = std::min(n, cap - head_);
    if (first > 0) std::memcpy(out.data(), storage_.data() + head_, first);
    if (n > first) std::memcpy(out.data() + first, storage_.data(), n - first);
    size_ -= n;
    // The head only moves forward, even when the ring runs empty: room
    // reserved behind the old tail stays where the reserver writes it.
    if (n > 0) head_ = (head_ + n) % cap;
    return n;
  }

 private:
  void Grow(std::size_t need, std::size_t limit) {
    // Doubling keeps a fast stream from reallocating on every frame; the limit
    // keeps a slow one from holding more than its window.
    std::size_t cap = std::max<std::size_t>(storage_.size() * 2, kMinCapacity);
    cap = std::max(std::min(cap, limit), need);
    std::vector<std::uint8_t> grown(cap);
    const std::size_t copied = Read(std::span(grown).first(size_));
    storage_.swap(grown);
    head_ = 0;
    size_ = copied;
  }

  static constexpr std::size_t kMinCapacity = 16 * 1024;

  std::vector<std::uint8_t> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ostrel::yamux
