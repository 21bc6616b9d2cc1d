#pragma once

// Where timed callbacks come from. Context deadlines, Timer and Ticker all
// schedule through a TimeSource, so that the whole process shares one timer
// thread (SystemTime()) and tests can swap in a ManualTimeSource whose time
// only moves when the test says so.
//
// Testing time-driven code: let the code under test take a `TimeSource&`
// (defaulting to SystemTime()), give it a ManualTimeSource in the test, wait
// until the code has armed its timer with WaitForPending(), then Advance().
// A 60-second loop is then tested in microseconds and without flakiness:
//
//   ManualTimeSource clock;
//   Ticker ticker(60s, clock);
//   ... start the loop that reads ticker.C() ...
//   clock.Advance(60s);   // exactly one tick is delivered
//
// Contract: callbacks run one at a time, on the source's thread (the shared
// timer thread, or the thread calling Advance), outside every lock of the
// source; they must be short, must not throw, and must not block on another
// timer's callback.
// A TimeSource must outlive everything scheduled on it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/running_callback.h"
#include "base/time.h"

namespace ostrel {

// Identifies one scheduled callback; 0 is never a valid id.
using TimerId = std::uint64_t;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual TimePoint Now() const = 0;

  // Runs `fn` once, at or after `when` (a time in the past means "soon").
  virtual TimerId Schedule(TimePoint when, std::function<void()> fn) = 0;

  // Withdraws a scheduled callback. True when it was removed before it
  // started. When it is running on another thread, waits for it to return,
  // so that after Cancel the callback is neither running nor going to run;
  // called from inside a callback, it never waits (that would deadlock).
  // Unknown and already-finished ids return false at once.
  virtual bool Cancel(TimerId id) = 0;
};

// The process-wide timer thread, started on first use and never torn down
// (contexts and timers may still be released during static destruction).
TimeSource& SystemTime();

// The bookkeeping both sources share: pending entries ordered by time, and
// which entry is running on which thread so that Cancel can wait for it.
class TimerQueue {
 public:
  TimerId Schedule(TimePoint when, std::function<void()> fn);
  bool Cancel(TimerId id);
  size_t pending() const;

 protected:
  // Removes the earliest entry due at `now` and runs it outside the lock.
  // Returns false when nothing is due. Expects `lock` to hold mu_.
  bool RunOneDueLocked(std::unique_lock<std::mutex>& lock, TimePoint now);
  // The time of the earliest pending entry; expects mu_ held.
  std::optional<TimePoint> NextDueLocked() const;
  size_t pendingLocked() const { return byTime_.size(); }

  mutable std::mutex mu_;
  // Signalled whenever an entry is added, removed or finishes running.
  mutable std::condition_variable changed_;

 private:
  using Key = std::pair<TimePoint, TimerId>;
  std::map<Key, std::function<void()>> byTime_;
  std::unordered_map<TimerId, TimePoint> whenById_;
  TimerId nextId_ = 1;
  RunningCallback running_;
};

// Time that moves only when Advance or Set is called. Due callbacks run on the
// thread that moves the time, in time order, with Now() reporting each
// callback's own scheduled time while it runs (so a ticker that re-arms inside
// its callback ticks once per period crossed). Advance and Set must not be
// called concurrently with each other nor from inside a callback.
class ManualTimeSource : public TimeSource, private TimerQueue {
 public:
  // Starts at the current steady time, so that deadlines mixed with real
  // waits (Context::WaitUntil) stay meaningful.
  ManualTimeSource();
  explicit ManualTimeSource(TimePoint start);

  TimePoint Now() const override;
  TimerId Schedule(TimePoint when, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;

  void Advance(Duration by);
  // Moves time forward to `to`; never backwards.
  void Set(TimePoint to);

  // Callbacks waiting for their time.
  size_t Pending() const { return pending(); }
  // Waits (in real time, at most `timeout`) until at least `count` callbacks
  // are pending: the way a test knows that another thread armed its timer.
  bool WaitForPending(size_t count, Duration timeout) const;

 private:
  TimePoint now_;  // guarded by mu_
};

}  // namespace ostrel
