#pragma once

// WaitGroup: waits for a set of tasks to finish. Add before starting a task,
// Done when it ends, Wait for the count to reach zero. Every member may be
// called from any thread. Taking the count below zero is a programming error
// and aborts the process, since the group could no longer mean anything.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/time.h"

namespace ostrel {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(std::int64_t n = 1);
  void Done() { Add(-1); }

  void Wait() const;
  // True when the count reached zero in time.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint deadline) const;

  std::int64_t count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable zero_;
  std::int64_t count_ = 0;  // guarded by mu_
};

}  // namespace ostrel
