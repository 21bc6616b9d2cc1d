#pragma once

// BytePool: short-lived scratch buffers (handshake requests, tokens, frame
// headers) reused by power-of-two size class.
//
// Get(n) gives a buffer whose window is n bytes at offset 0 and whose
// capacity is the smallest power of two not below n, reused from that class
// when one is idle. Get(0) gives an empty buffer; requests above
// kMaxPooledRequest are plain allocations that are freed, not kept, when
// dropped. A returned buffer is filed under the largest power of two not
// above its capacity; capacity 0 or kMaxPooledRequest + 1 and above is
// dropped, as is anything beyond a class's idle limit (idleLimit()).
//
// Buffers return to their pool when dropped (or through Put). Thread-safe;
// each component owns a pool, and ProcessBytePool() serves the rest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "buffer/buffer.h"

namespace ostrel::buffer {

inline constexpr std::size_t kMaxPooledRequest = (std::size_t{1} << 31) - 1;

// The capacity Get(n) gives.
std::size_t ByteBufferCapacity(std::size_t n);
// The size class (log2 of its capacity) a returned buffer of `capacity` is
// filed under, or nothing if it is dropped.
std::optional<unsigned> ByteBufferClass(std::size_t capacity);

class BytePool final : public Recycler, public std::enable_shared_from_this<BytePool> {
 public:
  // Use NewBytePool: buffers keep their pool alive, so it must be shared.
  struct Key {
   private:
    friend std::shared_ptr<BytePool> NewBytePool();
    Key() = default;
  };
  explicit BytePool(Key) {}

  Buffer Get(std::size_t n);
  // Returns the buffer to the pool it came from (the same as dropping it).
  void Put(Buffer buffer) { buffer.Release(); }

  // Idle buffers kept for the class of `capacity` (a power of two).
  std::size_t idle(std::size_t capacity) const;
  // At most this many idle buffers are kept per class: about 4 MiB of each
  // class up to 64 buffers, and none of classes above 4 MiB.
  static std::size_t idleLimit(std::size_t capacity);

 private:
  void Recycle(Storage storage) noexcept override;

  // Classes 2^0 .. 2^30; a 2^31 buffer can be handed out but is not kept.
  static constexpr unsigned kClasses = 31;
  struct SizeClass {
    mutable std::mutex mu;
    std::vector<Storage> idle;  // guarded by mu; poisoned
  };
  std::array<SizeClass, kClasses> classes_;
};

std::shared_ptr<BytePool> NewBytePool();

// The process-wide pool, for code that has no pool of its own.
BytePool& ProcessBytePool();

}  // namespace ostrel::buffer
