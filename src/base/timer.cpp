#include "base/timer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>

namespace ostrel {

// A generation number invalidates entries that were already handed to the
// time source when the timer is stopped or re-armed, so that an entry which
// could not be withdrawn in time does nothing when it runs.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  State(TimeSource& t, std::function<void()> f) : time(t), fn(std::move(f)) {}

  void ArmLocked(Duration after) {
    std::uint64_t gen = ++generation;
    id = time.Schedule(time.Now() + after, [self = shared_from_this(), gen] { self->Fire(gen); });
  }

  void Fire(std::uint64_t gen) {
    {
      std::lock_guard lock(mu);
      if (gen != generation) return;
    }
    fn();
  }

  // Withdraws the pending entry and waits for a running callback. A callback
  // that re-armed the timer while we waited for it is withdrawn as well.
  bool Stop() {
    TimerId current;
    {
      std::lock_guard lock(mu);
      ++generation;
      current = id;
    }
    bool stopped = false;
    for (;;) {
      if (current != 0 && time.Cancel(current)) stopped = true;
      std::lock_guard lock(mu);
      if (id == current) return stopped;
      current = id;
      ++generation;
    }
  }

  TimeSource& time;
  const std::function<void()> fn;
  std::mutex mu;
  TimerId id = 0;                // guarded by mu: the latest entry scheduled
  std::uint64_t generation = 0;  // guarded by mu
};

Timer::Timer(Duration after, std::function<void()> fn, TimeSource& time)
    : state_(std::make_shared<State>(time, std::move(fn))) {
  std::lock_guard lock(state_->mu);
  state_->ArmLocked(after);
}

bool Timer::Stop() {
  return state_->Stop();
}

bool Timer::Reset(Duration after) {
  bool stopped = state_->Stop();
  std::lock_guard lock(state_->mu);
  state_->ArmLocked(after);
  return stopped;
}

// Ticks are sent while holding mu, so that Stop and Reset, which take mu,
// see every earlier tick already in the channel and can drain it.
struct Ticker::State : std::enable_shared_from_this<Ticker::State> {
  explicit State(TimeSource& t) : time(t), ticks(1) {}

  void StartLocked(Duration newPeriod) {
    if (newPeriod <= Duration::zero()) {
      std::fputs("Ticker: non-positive period\n", stderr);
      std::abort();
    }
    period = newPeriod;
    ++generation;
    while (ticks.TryRecv()) {
    }
    next = time.Now() + period;
    ScheduleLocked();
  }

  void ScheduleLocked() {
    id = time.Schedule(next, [self = shared_from_this(), gen = generation] { self->Fire(gen); });
  }

  void Fire(std::uint64_t gen) {
    std::lock_guard lock(mu);
    if (gen != generation) return;
    TimePoint now = time.Now();
    next += period;
    if (next <= now) {
      // Fell behind (a stalled timer thread): skip the missed ticks but keep
      // the phase.
      next += period * ((now - next) / period + 1);
    }
    ScheduleLocked();
    ticks.TrySend(now);
  }

  // Invalidates the pending entry and empties the channel; returns the entry
  // to withdraw once mu is released.
  TimerId StopLocked() {
    ++generation;
    while (ticks.TryRecv()) {
    }
    return std::exchange(id, 0);
  }

  TimeSource& time;
  Chan<TimePoint> ticks;
  std::mutex mu;
  Duration period{};             // guarded by mu
  TimePoint next;                // guarded by mu
  TimerId id = 0;                // guarded by mu
  std::uint64_t generation = 0;  // guarded by mu
};

Ticker::Ticker(Duration period, TimeSource& time) : state_(std::make_shared<State>(time)) {
  std::lock_guard lock(state_->mu);
  state_->StartLocked(period);
}

Chan<TimePoint>& Ticker::C() {
  return state_->ticks;
}

void Ticker::Stop() {
  TimerId old;
  {
    std::lock_guard lock(state_->mu);
    old = state_->StopLocked();
  }
  if (old != 0) state_->time.Cancel(old);
}

void Ticker::Reset(Duration period) {
  TimerId old;
  {
    std::lock_guard lock(state_->mu);
    old = state_->StopLocked();
    state_->StartLocked(period);
  }
  if (old != 0) state_->time.Cancel(old);
}

Status Sleep(const Context& ctx, Duration duration, TimeSource& time) {
  if (ctx.Done()) return Fail(ctx.Err().value_or(CancelledError()));
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;  // guarded by mu
  };
  auto wake = std::make_shared<Wake>();
  auto notify = [wake](bool fired) {
    std::lock_guard lock(wake->mu);
    if (fired) wake->fired = true;
    wake->cv.notify_all();
  };
  TimerId id = time.Schedule(time.Now() + duration, [notify] { notify(true); });
  // Declared before the lock: withdrawing it waits for a running callback,
  // which needs wake->mu.
  auto onCancel = ctx.OnCancel([notify] { notify(false); });
  bool fired;
  {
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->fired || ctx.Done(); });
    fired = wake->fired;
  }
  time.Cancel(id);
  if (fired) return Ok();
  return Fail(ctx.Err().value_or(CancelledError()));
}

}  // namespace ostrel
