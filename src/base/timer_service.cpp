/*
 * Keeps pending callbacks ordered by due time and runs them one at a time with the queue's lock
 * released. byTime_ orders entries by (time, id) and whenById_ maps each id back to its time so
 * that Cancel can find it. SystemTimeSource drives the queue from a background thread on the
 * steady clock, which sleeps until the next due time or until changed_ signals a change.
 * ManualTimeSource moves time only when Set or Advance is called, and runs due callbacks on the
 * calling thread. SystemTime hands out a single source that is never destroyed.
 */
#include "base/timer_service.h"

#include <memory>
#include <new>

namespace ostrel {

TimerId TimerQueue::Schedule(TimePoint when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  TimerId id = nextId_++;
  // Entries due at the same time are ordered by id, so they run in the order they were scheduled.
  byTime_.emplace(Key{when, id}, std::move(fn));
  whenById_.emplace(id, when);
  // Wakes the runner so it can recompute its wait when the new entry is earlier, and wakes
  // WaitForPending.
  changed_.notify_all();
  return id;
}

bool TimerQueue::Cancel(TimerId id) {
  std::function<void()> removed;  // destroyed after the lock is released
  {
    std::unique_lock lock(mu_);
    auto it = whenById_.find(id);
    if (it != whenById_.end()) {
      auto node = byTime_.extract(Key{it->second, id});
      removed = std::move(node.mapped());
      whenById_.erase(it);
      changed_.notify_all();
    } else {
      // The entry is no longer pending: it has already run, is running, or never existed. If it is
      // running on another thread this waits for it to return, so a false result still means the
      // callback is not running.
      running_.WaitLocked(lock, changed_, id);
      return false;
    }
  }
  return true;
}

size_t TimerQueue::pending() const {
  std::lock_guard lock(mu_);
  return pendingLocked();
}

std::optional<TimePoint> TimerQueue::NextDueLocked() const {
  if (byTime_.empty()) return std::nullopt;
  return byTime_.begin()->first.first;
}

bool TimerQueue::RunOneDueLocked(std::unique_lock<std::mutex>& lock, TimePoint now) {
  // Uses a strict comparison, so an entry due exactly at `now` runs.
  if (byTime_.empty() || byTime_.begin()->first.first > now) return false;
  auto node = byTime_.extract(byTime_.begin());
  TimerId id = node.key().second;
  // Removed from the index before it runs, so a Cancel during the run finds it not pending and
  // waits through running_.
  whenById_.erase(id);
  running_.RunUnlocked(lock, changed_, id, std::move(node.mapped()));
  return true;
}

namespace {

class SystemTimeSource : public TimeSource, private TimerQueue {
 public:
  // The base TimerQueue is constructed before thread_, so Run can use its mutex and queue right
  // away.
  SystemTimeSource() : thread_([this] { Run(); }) {}

  TimePoint Now() const override { return Clock::now(); }
  TimerId Schedule(TimePoint when, std::function<void()> fn) override {
    return TimerQueue::Schedule(when, std::move(fn));
  }
  bool Cancel(TimerId id) override { return TimerQueue::Cancel(id); }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (RunOneDueLocked(lock, Clock::now())) continue;
      if (auto next = NextDueLocked()) {
        // Woken early by changed_ on Schedule or Cancel; the loop then checks again which entry is
        // due first.
        changed_.wait_until(lock, *next);
      } else {
        changed_.wait(lock);
      }
    }
  }

  std::thread thread_;
};

// Storage for an object that is constructed on first use and deliberately
// never destroyed, so that it can still be used from static destructors.
template <typename T>
class Immortal {
 public:
  Immortal() { std::construct_at(reinterpret_cast<T*>(storage_)); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

TimeSource& SystemTime() {
  // A function-local static, built on the first call and shared by every caller.
  static Immortal<SystemTimeSource> instance;
  return instance.get();
}

ManualTimeSource::ManualTimeSource() : ManualTimeSource(Clock::now()) {}

ManualTimeSource::ManualTimeSource(TimePoint start) : now_(start) {}

TimePoint ManualTimeSource::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

TimerId ManualTimeSource::Schedule(TimePoint when, std::function<void()> fn) {
  return TimerQueue::Schedule(when, std::move(fn));
}

bool ManualTimeSource::Cancel(TimerId id) {
  return TimerQueue::Cancel(id);
}

void ManualTimeSource::Advance(Duration by) {
  Set(Now() + by);
}

void ManualTimeSource::Set(TimePoint to) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = NextDueLocked();
    if (!next || *next > to) break;
    // Time steps to each entry's due time before it runs. Set(start+10s) with entries at 3s and 7s
    // runs them with Now() at 3s and then 7s, and finishes at 10s. Entries scheduled during the
    // run that are due by `to` run in the same loop.
    if (*next > now_) now_ = *next;
    RunOneDueLocked(lock, now_);
  }
  // Time never moves backwards: an earlier `to` leaves now_ unchanged.
  if (to > now_) now_ = to;
}

bool ManualTimeSource::WaitForPending(size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  // Returns false if fewer than `count` entries are pending when the timeout expires.
  return changed_.wait_for(lock, timeout, [&] { return pendingLocked() >= count; });
}

}  // namespace ostrel
