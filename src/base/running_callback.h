#pragma once

// Runs callbacks outside their owner's lock while recording which one is
// running on which thread, so that withdrawing a callback can wait until it
// has returned: the guarantee that lets an owner free what the callback
// touches. On the thread running the callback, withdrawing never waits (that
// would deadlock). Used by Context and the timer queue; the owner's mutex
// guards this record, and `cv` is the owner's condition for "a callback
// finished".

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel {

class RunningCallback {
 public:
  // Expects `lock` held. Releases it while `fn` runs; `fn` and its captures
  // are destroyed before the lock is taken again, since releasing a capture
  // may need the same lock.
  void RunUnlocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   std::uint64_t id, std::function<void()> fn) {
    id_ = id;
    thread_ = std::this_thread::get_id();
    lock.unlock();
    {
      auto run = std::move(fn);
      run();
    }
    lock.lock();
    id_ = 0;
    thread_ = {};
    cv.notify_all();
  }

  // Expects `lock` held; waits while callback `id` runs on another thread.
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  std::uint64_t id) const {
    auto me = std::this_thread::get_id();
    cv.wait(lock, [&] { return id_ != id || thread_ == me; });
  }

 private:
  std::uint64_t id_ = 0;  // 0: none running
  std::thread::id thread_;
};

}  // namespace ostrel
