#pragma once

// Test helper: replaces the test binary's global operator new and delete so
// that a test can count the allocations its own thread makes. Include it in
// exactly ONE source file of a test binary (it defines the replacements).
//
//   test_support::AllocationCount count;  // starts counting on this thread
//   ...code under test...
//   EXPECT_EQ(count.Stop(), 0);

#include <cstdlib>
#include <new>

// Every operator new below takes its memory from malloc, so free is the right
// release; the compiler, seeing only the delete side inlined, cannot know.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::test_support {
namespace counting_new_detail {

inline thread_local bool counting = false;
inline thread_local long allocations = 0;

inline void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;  // NOLINT(cppcoreguidelines-no-malloc)
  throw std::bad_alloc();
}

}  // namespace counting_new_detail

// Counts the calling thread's allocations from construction until Stop (or
// destruction). Not nestable.
class AllocationCount {
 public:
  AllocationCount() : start_(counting_new_detail::allocations) {
    counting_new_detail::counting = true;
  }
  ~AllocationCount() { counting_new_detail::counting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Allocations so far; counting goes on.
  long Count() const { return counting_new_detail::allocations - start_; }
  // Stops counting and returns the allocations made while it ran.
  long Stop() {
    counting_new_detail::counting = false;
    return Count();
  }

 private:
  long start_;
};

}  // namespace ostrel::test_support

void* operator new(std::size_t size) {
  return ostrel::test_support::counting_new_detail::allocate(size);
}
void* operator new[](std::size_t size) {
  return ostrel::test_support::counting_new_detail::allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete[](void* p) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-no-malloc)
}
