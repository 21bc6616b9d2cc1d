#pragma once

// Cancellation contexts: a tree of tokens that says when work should stop.
// One process-wide root is derived into a context per task and per
// operation; cancelling a node cancels its whole subtree, and a deadline
// cancels a node by itself. Blocking code either polls Done(), waits with
// Wait*/Chan operations, or registers an OnCancel callback that wakes it (a
// socket read is woken by shutting the socket down).
//
// Thread-safety: every member may be called from any thread. Contexts are
// shared through ContextPtr; a child keeps its ancestors alive, a parent
// holds only a weak link to each child, which the child withdraws when it is
// destroyed, so a long-lived parent does not accumulate dead children.
// Deadlines fire from the shared timer thread of the TimeSource they were made
// with (SystemTime() unless a test passes a ManualTimeSource); the Wait*
// members always wait in real (steady clock) time.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/running_callback.h"
#include "base/time.h"
#include "base/timer_service.h"

namespace ostrel {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The errors a finished context reports.
Error CancelledError();         // "context canceled", kind kCancelled
Error DeadlineExceededError();  // "context deadline exceeded", kind kDeadlineExceeded

// Keeps an OnCancel callback registered; destroying it (or Unregister)
// withdraws the callback. Move-only.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Unregister(); }

  // Withdraws the callback. True when it was withdrawn before it ran. If it
  // is running on another thread, waits until it has returned, so whatever it
  // touches may be destroyed right after; from inside the callback itself it
  // returns at once.
  bool Unregister();

 private:
  friend class Context;
  CancelRegistration(std::weak_ptr<const Context> ctx, std::uint64_t id)
      : ctx_(std::move(ctx)), id_(id) {}

  std::weak_ptr<const Context> ctx_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
  struct Passkey {};

 public:
  // Use Background(), WithCancel(), WithTimeout() or WithDeadline().
  Context(Passkey, ContextPtr parent, bool cancellable, std::optional<TimePoint> deadline);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and every descendant with CancelledError(). The
  // first call runs the callbacks, in registration order, on the calling
  // thread; later calls (and calls on Background()) do nothing.
  void Cancel();

  // Lock-free: cheap enough to poll on every packet.
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // nullopt while live; why the context ended once Done().
  std::optional<Error> Err() const;

  void Wait() const;
  // True when the context is done by then.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint deadline) const;

  // The nearest of this context's and its ancestors' deadlines.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Runs `fn` once when the context is cancelled, outside any lock, on the
  // thread that cancels. If the context is already done, runs `fn` at once
  // on the calling thread and returns an empty registration.
  CancelRegistration OnCancel(std::function<void()> fn) const;

  // Callbacks (children included) still waiting for cancellation: lets tests
  // check that finished work withdrew what it registered.
  size_t Subscribers() const;

 private:
  friend class CancelRegistration;
  friend ContextPtr Background();
  friend ContextPtr WithCancel(const ContextPtr& parent);
  friend ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline, TimeSource& time);

  static ContextPtr MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline);
  void Finish(const Error& err);
  bool Unregister(std::uint64_t id) const;

  const ContextPtr parent_;
  const bool cancellable_;
  const std::optional<TimePoint> deadline_;
  // Both set once, right after construction, before the context is shared.
  CancelRegistration parentLink_;
  TimeSource* timerSource_ = nullptr;
  TimerId timer_ = 0;

  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable doneCv_;  // signalled when done_ is set and after each callback
  std::optional<Error> err_;                // guarded by mu_
  mutable std::map<std::uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  mutable std::uint64_t nextId_ = 1;                                  // guarded by mu_
  RunningCallback running_;                                           // guarded by mu_
};

// The root: never cancelled, no deadline. Always the same context.
ContextPtr Background();
ContextPtr WithCancel(const ContextPtr& parent);
// Cancelled with DeadlineExceededError() at `deadline` (measured by `time`)
// unless an ancestor ends first. A deadline already passed ends it at once.
ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline,
                        TimeSource& time = SystemTime());
ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout, TimeSource& time = SystemTime());

}  // namespace ostrel
