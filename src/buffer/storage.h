#pragma once

// Storage: the bytes behind a pooled buffer, owned, of fixed capacity.
//
// While a pool keeps storage idle it poisons it for AddressSanitizer, so a
// write through a pointer kept after the buffer went back is reported at the
// faulty access instead of corrupting the next user's packet. Without ASan
// poisoning costs nothing.
//
// Not thread-safe; moved between threads by its owner.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel::buffer {

class Storage {
 public:
  Storage() = default;
  // Uninitialised bytes: buffers are overwritten by whoever fills them.
  static Storage Allocate(std::size_t capacity);

  Storage(Storage&& other) noexcept;
  Storage& operator=(Storage&& other) noexcept;
  ~Storage();

  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

  // Marks the bytes unusable while idle in a pool, and usable again.
  void Poison();
  void Unpoison();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

}  // namespace ostrel::buffer
