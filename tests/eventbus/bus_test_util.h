#pragma once

// Helpers shared by the event bus tests: bounded waits, so that a broken bus
// fails a test instead of hanging it.

#include <any>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "base/time.h"
#include "eventbus/eventbus.h"

namespace ostrel::eventbus::testing {

inline constexpr Duration kPatience = std::chrono::seconds(5);

// Polls `done` until it holds or `limit` passes; returns its last value.
inline bool Eventually(const std::function<bool()>& done, Duration limit = kPatience) {
  const TimePoint until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The next event of the subscription as a T; nullopt when the queue closed,
// nothing came within the limit, or the event is of another type.
template <typename T>
std::optional<T> NextAs(Subscription& sub, Duration limit = kPatience) {
  auto event = sub.Out().RecvUntil(Clock::now() + limit);
  if (!event) return std::nullopt;
  if (const T* typed = std::any_cast<T>(&*event)) return *typed;
  return std::nullopt;
}

// True when the subscription's queue is closed and has nothing left.
inline bool ClosedAndDrained(Subscription& sub, Duration limit = kPatience) {
  auto event = sub.Out().RecvUntil(Clock::now() + limit);
  return !event && event.error().Is(ErrorKind::kClosed);
}

// Closes the bus when the test leaves its scope, also on a failed assertion,
// which releases an emitter still waiting on a queue before its thread is
// joined. Declare it after the futures it must release.
class CloseOnExit {
 public:
  explicit CloseOnExit(EventBus& bus) : bus_(bus) {}
  ~CloseOnExit() { bus_.Close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  EventBus& bus_;
};

}  // namespace ostrel::eventbus::testing
