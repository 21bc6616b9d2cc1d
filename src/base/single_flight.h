#pragma once

// SingleFlight<K, V>: merges concurrent calls for the same key into one
// execution. The first caller runs the function; callers arriving while it
// runs wait and receive a copy of its result. Once it has returned, the next
// call for that key runs the function again (nothing is cached). Thread-safe;
// V must be copyable. If the function throws, every caller sharing that
// execution gets the exception.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace ostrel {

template <typename K, typename V, typename Hash = std::hash<K>>
class SingleFlight {
 public:
  // Returns the result and whether it was shared with other callers (true for
  // the caller that ran the function too, when someone waited on it).
  std::pair<V, bool> Do(const K& key, std::function<V()> fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto call = it->second;
      call->callers++;
      done_.wait(lock, [&] { return call->finished; });
      if (call->error) std::rethrow_exception(call->error);
      return {*call->value, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<V> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }

    lock.lock();
    call->value = value;
    call->error = error;
    call->finished = true;
    calls_.erase(key);
    bool shared = call->callers > 1;
    lock.unlock();
    done_.notify_all();
    if (error) std::rethrow_exception(error);
    return {std::move(*value), shared};
  }

  // Callers currently inside Do for `key`, the one running the function
  // included; 0 when no call is in flight.
  size_t Callers(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->callers;
  }

 private:
  struct Call {
    size_t callers = 1;
    bool finished = false;
    std::optional<V> value;
    std::exception_ptr error;
  };

  mutable std::mutex mu_;
  // One condition for all keys: waits are rare and short, and a per-call
  // condition would have to outlive the map entry anyway.
  std::condition_variable done_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;  // guarded by mu_
};

}  // namespace ostrel
