/*
 * Guards the count with one mutex and wakes every waiter through one condition variable when Add
 * reaches zero; each wait rechecks the count, so spurious wakeups are harmless.
 */
#include "base/wait_group.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) zero_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

// Turned into an absolute steady-clock deadline, so spurious wakeups never lengthen the total
// wait.
bool WaitGroup::WaitFor(Duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool WaitGroup::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(mu_);
  return zero_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

std::int64_t WaitGroup::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace ostrel
