#pragma once

// Timer, Ticker and Sleep: time-driven waiting on a TimeSource (by default
// the shared timer thread; see timer_service.h for testing with a
// ManualTimeSource instead of real sleeps).
//
// Timer runs a callback once after a delay. Its callback runs on the time
// source's thread, so it must be short (hand real work to another thread).
// Stop and Reset may be called from any thread and from inside the callback;
// once Stop (or the destructor) returns on another thread, the callback is
// neither running nor going to run, so it may capture `this` of its owner.
//
// Ticker delivers the tick time on a channel of capacity 1, once per period,
// keeping its phase; a reader that falls behind misses ticks rather than
// receiving a backlog. After Stop or Reset returns, no tick from before it is
// left in the channel. The channel belongs to the Ticker: stop reading C()
// before destroying it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer_service.h"

namespace ostrel {

class Timer {
 public:
  Timer(Duration after, std::function<void()> fn, TimeSource& time = SystemTime());
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // True when the timer was pending and now will not fire; false when it had
  // already fired (or been stopped).
  bool Stop();
  // Re-arms the timer to fire `after` from now, whatever its state; returns
  // what Stop would have.
  bool Reset(Duration after);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Ticker {
 public:
  // `period` must be positive.
  explicit Ticker(Duration period, TimeSource& time = SystemTime());
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Receives the time of each tick (as measured by the time source).
  Chan<TimePoint>& C();

  void Stop();
  // Restarts ticking with a new period, the first tick `period` from now.
  void Reset(Duration period);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits `duration` on `time` unless `ctx` ends first, in which case it returns
// the context's error. The way to wait between retries so that a test can
// drive the wait with a ManualTimeSource.
Status Sleep(const Context& ctx, Duration duration, TimeSource& time = SystemTime());

}  // namespace ostrel
