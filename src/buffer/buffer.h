#pragma once

// Buffer: a move-only handle to pooled bytes. Whoever holds the handle owns
// the bytes; moving the handle hands them over, and when the last owner drops
// it (or calls Release) the storage goes back to the pool it came from,
// exactly once. The pool is kept alive by its buffers, so a buffer may outlive
// every other reference to its pool.
//
// The storage's start never moves. A window (offset, length) marks the bytes
// in use, so that a packet can sit behind headroom (say at offset 16) and a
// header can later be written in front of it without copying. A fresh buffer's
// window covers what was asked for, starting at offset 0.
//
// Not thread-safe: one owner at a time, which may be any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "buffer/storage.h"

namespace ostrel::buffer {

class Buffer;

// Where a buffer's storage goes when the buffer is dropped. Only Buffer calls
// Recycle, so a pool can trust that every storage it gets back is one of its
// own, returned once.
class Recycler {
 public:
  virtual ~Recycler() = default;

 private:
  friend class Buffer;
  virtual void Recycle(Storage storage) noexcept = 0;
};

class Buffer {
 public:
  // An empty buffer that owns nothing.
  Buffer() = default;
  // `home` may be null: the storage is then freed when dropped.
  Buffer(Storage storage, std::size_t length, std::shared_ptr<Recycler> home);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;  // releases what this held
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Release(); }

  // Start of the storage, whatever the window.
  std::uint8_t* data() const { return storage_.data(); }
  std::size_t capacity() const { return storage_.capacity(); }
  std::size_t offset() const { return offset_; }
  std::size_t length() const { return length_; }

  // The bytes in the window.
  std::span<std::uint8_t> bytes() const { return {storage_.data() + offset_, length_}; }
  // The whole storage.
  std::span<std::uint8_t> whole() const { return {storage_.data(), storage_.capacity()}; }

  // Moves the window; false (and no change) if it would leave the storage.
  bool SetWindow(std::size_t offset, std::size_t length);
  // Grows the window backwards into the headroom by n bytes; false (and no
  // change) if the headroom is smaller than n.
  bool Prepend(std::size_t n);

  // Gives the storage back now; the handle is empty afterwards.
  void Release() noexcept;

 private:
  Storage storage_;
  std::size_t offset_ = 0;
  std::size_t length_ = 0;
  std::shared_ptr<Recycler> home_;
};

}  // namespace ostrel::buffer
