/*
 * Implements cancellation contexts. Finish records the first error, sets the done flag, wakes
 * waiters and then runs the registered callbacks one at a time, removing each from the map before
 * it runs. OnCancel stores callbacks under increasing ids, which CancelRegistration later
 * withdraws; withdrawing a callback that is already running waits for it. A child is tied to its
 * parent by one such callback and a deadline by a TimeSource timer, and both capture only a weak
 * pointer to the child.
 */
#include "base/context.h"

namespace ostrel {

Error CancelledError() {
  return Error("context canceled", ErrorKind::kCancelled);
}

Error DeadlineExceededError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

// The source is left with id 0 and no context, so its destructor withdraws nothing.
CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {
  other.ctx_.reset();
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    ctx_ = std::move(other.ctx_);
    other.ctx_.reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

bool CancelRegistration::Unregister() {
  auto ctx = ctx_.lock();
  ctx_.reset();
  auto id = std::exchange(id_, 0);
  // Id 0 marks an empty or moved-from registration, because real ids start at 1.
  if (!ctx || id == 0) return false;
  return ctx->Unregister(id);
}

Context::Context(Passkey, ContextPtr parent, bool cancellable, std::optional<TimePoint> deadline)
    : parent_(std::move(parent)), cancellable_(cancellable), deadline_(deadline) {}

Context::~Context() {
  // The expiry callback holds only a weak link, so it may still be queued.
  if (timer_ != 0) timerSource_->Cancel(timer_);
}

void Context::Cancel() {
  if (!cancellable_) return;
  // A callback may drop the caller's last reference to this context.
  auto self = shared_from_this();
  Finish(CancelledError());
}

void Context::Finish(const Error& err) {
  std::unique_lock lock(mu_);
  // Only the first finish counts, so later cancels or expiries keep the first error. done_ is
  // written only under mu_, so a relaxed load suffices here.
  if (done_.load(std::memory_order_relaxed)) return;
  err_ = err;
  done_.store(true, std::memory_order_release);
  doneCv_.notify_all();
  // Callbacks are taken one at a time so that one withdrawn by an earlier
  // callback (or by another thread meanwhile) is never run.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_.RunUnlocked(lock, doneCv_, node.key(), std::move(node.mapped()));
  }
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [this] { return Done(); });
}

bool Context::WaitFor(Duration timeout) const {
  return WaitUntil(Clock::now() + timeout);
}

bool Context::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(mu_);
  return doneCv_.wait_until(lock, deadline, [this] { return Done(); });
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  if (!cancellable_) return {};
  {
    std::lock_guard lock(mu_);
    if (!Done()) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelRegistration(weak_from_this(), id);
    }
  }
  // Runs outside mu_ because fn may call back into this context, for example Err(), which takes
  // the same non-recursive mutex.
  fn();
  return {};
}

size_t Context::Subscribers() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

bool Context::Unregister(std::uint64_t id) const {
  // Declared before the lock so the callback and its captures are destroyed after mu_ is released.
  std::function<void()> removed;  // released after the lock
  std::unique_lock lock(mu_);
  if (auto it = callbacks_.find(id); it != callbacks_.end()) {
    removed = std::move(it->second);
    callbacks_.erase(it);
    return true;
  }
  // Not found means the callback has already run or is running, so this waits until it has
  // returned.
  running_.WaitLocked(lock, doneCv_, id);
  return false;
}

ContextPtr Context::MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  auto child = std::make_shared<Context>(Passkey{}, parent, true, deadline);
  const Context* up = parent.get();
  std::weak_ptr<Context> weak = child;
  // The parent reaches the child only through this callback, which the child
  // withdraws when it is destroyed.
  child->parentLink_ = parent->OnCancel([up, weak] {
    // The child ends with the parent's error, so a parent that hit its deadline gives
    // DeadlineExceededError in the child too.
    if (auto c = weak.lock()) c->Finish(up->Err().value_or(CancelledError()));
  });
  return child;
}

ContextPtr Background() {
  static const ContextPtr root =
      std::make_shared<Context>(Context::Passkey{}, nullptr, false, std::nullopt);
  return root;
}

ContextPtr WithCancel(const ContextPtr& parent) {
  return Context::MakeChild(parent, parent->Deadline());
}

ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline, TimeSource& time) {
  auto inherited = parent->Deadline();
  // Example: a parent deadline at 10s and a request for 20s keep 10s with no timer, while a
  // request for 5s gets its own timer.
  if (inherited && *inherited <= deadline) {
    // The parent ends first anyway; no timer of our own.
    return Context::MakeChild(parent, inherited);
  }
  auto child = Context::MakeChild(parent, deadline);
  if (deadline <= time.Now()) {
    child->Finish(DeadlineExceededError());
    return child;
  }
  std::weak_ptr<Context> weak = child;
  child->timerSource_ = &time;
  // The timer captures a weak pointer, so a pending expiry never keeps the child alive; the
  // destructor cancels it through timerSource_.
  child->timer_ = time.Schedule(deadline, [weak] {
    if (auto c = weak.lock()) c->Finish(DeadlineExceededError());
  });
  return child;
}

ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout, TimeSource& time) {
  return WithDeadline(parent, time.Now() + timeout, time);
}

}  // namespace ostrel
