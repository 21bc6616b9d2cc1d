/*
 * Owns a heap block and its size, and marks it for AddressSanitizer through two macros that do
 * nothing without ASan. The mark belongs to the memory, not the object: moving a Storage carries
 * it along, and only Unpoison clears it.
 */
#include "buffer/storage.h"

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OSTREL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OSTREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Casting the arguments to void still evaluates them and avoids unused-variable warnings.
#define OSTREL_POISON(p, n) ((void)(p), (void)(n))
#define OSTREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ostrel::buffer {

Storage Storage::Allocate(std::size_t capacity) {
  Storage s;
  if (capacity > 0) {
    s.bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    s.capacity_ = capacity;
  }
  return s;
}

Storage::Storage(Storage&& other) noexcept
    : bytes_(std::move(other.bytes_)), capacity_(std::exchange(other.capacity_, 0)) {}

Storage& Storage::operator=(Storage&& other) noexcept {
  if (this != &other) {
    // The block about to be replaced may be poisoned, so it is unpoisoned before being freed, as
    // in the destructor.
    Unpoison();
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

// The allocator must be able to touch the whole block it frees.
Storage::~Storage() {
  Unpoison();
}

void Storage::Poison() {
  if (bytes_) OSTREL_POISON(bytes_.get(), capacity_);
}

void Storage::Unpoison() {
  if (bytes_) OSTREL_UNPOISON(bytes_.get(), capacity_);
}

}  // namespace ostrel::buffer
