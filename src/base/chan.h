#pragma once

// Chan<T>: a bounded FIFO queue between threads, with close. Many senders and
// receivers may use it at once. Blocking operations come in three forms: wait
// forever, wait until a deadline, wait while a Context lives. T may be
// move-only (pool buffers travel through channels).
//
// Close wakes every waiter: blocked and later senders fail with a kClosed
// error, receivers still get every queued item and then learn it is closed.
// A Context that is already done fails the operation at once, even when the
// operation could proceed, so that a loop draining a channel stops promptly
// on shutdown. An already-passed deadline still lets an operation that needs
// no waiting succeed.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel {

inline Error ChanClosedError() {
  return Error("channel closed", ErrorKind::kClosed);
}

inline Error ChanTimeoutError() {
  return Error("channel operation timed out", ErrorKind::kTimeout);
}

template <typename T>
class Chan {
 public:
  // A capacity of 0 is raised to 1: there is no rendezvous mode.
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when full or closed; the value is dropped.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    pushLocked(lock, std::move(value));
    return true;
  }

  Status Send(T value) { return sendWaiting(std::move(value), nullptr, std::nullopt); }

  Status SendUntil(T value, TimePoint deadline) {
    return sendWaiting(std::move(value), nullptr, deadline);
  }

  Status Send(T value, const Context& ctx) {
    if (ctx.Done()) return Fail(endedError(ctx));
    return sendWaiting(std::move(value), &ctx, std::nullopt);
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked(lock);
  }

  // nullopt once closed and drained.
  std::optional<T> Recv() {
    auto item = recvWaiting(nullptr, std::nullopt);
    if (!item) return std::nullopt;
    return std::move(*item);
  }

  Result<T> RecvUntil(TimePoint deadline) { return recvWaiting(nullptr, deadline); }

  Result<T> Recv(const Context& ctx) {
    if (ctx.Done()) return Fail(endedError(ctx));
    return recvWaiting(&ctx, std::nullopt);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  // Wakes waiters so that they notice their context ended. Taking the lock
  // orders the wake-up after a waiter's check of Done() (or before it, when
  // the waiter will then see Done()), so no wake-up is lost.
  void wakeAll() {
    std::lock_guard lock(mu_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  void pushLocked(std::unique_lock<std::mutex>& lock, T value) {
    items_.push_back(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
  }

  T popLocked(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return value;
  }

  static Error endedError(const Context& ctx) { return ctx.Err().value_or(CancelledError()); }

  // Waits on `cv` until `ready` holds, or returns the error that ended the
  // wait. A context is subscribed to only once the caller actually has to
  // wait, so operations that can proceed at once stay cheap. `wake` must
  // outlive `lock`: withdrawing it waits for a running wakeAll, which needs mu_.
  template <typename Ready>
  std::optional<Error> awaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                   const Context* ctx, std::optional<TimePoint> deadline,
                                   CancelRegistration& wake, Ready ready) {
    bool subscribed = false;
    while (!ready()) {
      if (ctx != nullptr) {
        if (ctx->Done()) return endedError(*ctx);
        if (!subscribed) {
          lock.unlock();
          wake = ctx->OnCancel([this] { wakeAll(); });
          lock.lock();
          subscribed = true;
          continue;
        }
      }
      if (deadline) {
        if (Clock::now() >= *deadline) return ChanTimeoutError();
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
    return std::nullopt;
  }

  Status sendWaiting(T value, const Context* ctx, std::optional<TimePoint> deadline) {
    CancelRegistration wake;
    std::unique_lock lock(mu_);
    auto err = awaitLocked(lock, notFull_, ctx, deadline, wake,
                           [this] { return closed_ || items_.size() < capacity_; });
    if (err) return Fail(std::move(*err));
    if (closed_) return Fail(ChanClosedError());
    pushLocked(lock, std::move(value));
    return Ok();
  }

  Result<T> recvWaiting(const Context* ctx, std::optional<TimePoint> deadline) {
    CancelRegistration wake;
    std::unique_lock lock(mu_);
    auto err = awaitLocked(lock, notEmpty_, ctx, deadline, wake,
                           [this] { return closed_ || !items_.empty(); });
    if (err) return Fail(std::move(*err));
    if (items_.empty()) return Fail(ChanClosedError());
    return popLocked(lock);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace ostrel
