// A disabled log line must not touch the heap. The test binary's operator new
// counts the allocations made on the testing thread while counting is on.

#include <string>

#include <gtest/gtest.h>

#include "logger/setup.h"
#include "support/counting_new.h"
#include "test_util.h"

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

  test_support::AllocationCount count;
  log.Debugf("Peer state: peer_id={}, rtt={}, count={}", peer, 12.5, 42);
  log.Debug("Peer state: ", peer, 42);
  log.Debugw("Peer state", "peer_id", peer, "rtt", 1500ms, "count", 42);
  const long disabled = count.Count();
  // Enabled, the same line does allocate, which shows the counter sees it.
  log.Warnf("Peer state: peer_id={}, rtt={}, count={}", peer, 12.5, 42);
  const long enabled = count.Stop();

  EXPECT_EQ(disabled, 0);
  EXPECT_GT(enabled, 0);
}

}  // namespace
}  // namespace ostrel::logger
