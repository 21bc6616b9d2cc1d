// A disabled log line must not touch the heap. The test binary's operator new
// counts the allocations made on the testing thread while counting is on.

#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "logger/setup.h"
#include "test_util.h"

// Every operator new below takes its memory from malloc, so free is the right
// release; the compiler, seeing only the delete side inlined, cannot know.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

thread_local bool counting = false;
thread_local int allocations = 0;

void* allocate(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;  // NOLINT(cppcoreguidelines-no-malloc)
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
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

namespace ostrel::logger {
namespace {

using namespace std::chrono_literals;

TEST(DisabledLine, AllocatesNothing) {
  testing::TempDir dir;
  Config cfg = DefaultConfig();
  cfg.outputs = {"file"};
  cfg.filePath = dir.Path("alloc.log");
  ASSERT_TRUE(Init(&cfg));  // info
  const Logger log = NewLogger("main");
  // Longer than any inline buffer of the formatting path, so formatting it
  // would have to allocate.
  const std::string peer(600, 'p');

  counting = true;
  log.Debugf("Peer state: peer_id={}, rtt={}, count={}", peer, 12.5, 42);
  log.Debug("Peer state: ", peer, 42);
  log.Debugw("Peer state", "peer_id", peer, "rtt", 1500ms, "count", 42);
  const int disabled = allocations;
  // Enabled, the same line does allocate, which shows the counter sees it.
  log.Warnf("Peer state: peer_id={}, rtt={}, count={}", peer, 12.5, 42);
  counting = false;

  EXPECT_EQ(disabled, 0);
  EXPECT_GT(allocations, 0);
}

}  // namespace
}  // namespace ostrel::logger
