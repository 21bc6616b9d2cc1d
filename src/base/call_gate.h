#pragma once

// CallGate: lets an object wait, before it goes away, for calls into it that
// arrive on threads it does not own (callbacks run by another component's
// detached threads). A caller enters before touching the object and leaves
// when done; once the gate is closed, Enter refuses and CloseAndWait returns
// when the last caller inside has left.
//
// Thread-safe. Share it by shared_ptr with the callbacks, so that a callback
// that runs after the object is gone still finds the gate.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel {

class CallGate {
 public:
  // False once the gate is closed: the caller must not touch the object.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }

  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ == 0) left_.notify_all();
  }

  void CloseAndWait() {
    std::unique_lock lock(mu_);
    closed_ = true;
    left_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable left_;
  bool closed_ = false;      // guarded by mu_
  std::int64_t inside_ = 0;  // guarded by mu_
};

}  // namespace ostrel
