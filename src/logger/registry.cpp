#include "logger/registry.h"

#include <atomic>
#include <mutex>
#include <new>

namespace ostrel::logger {
namespace {

struct Registry {
  std::atomic<std::shared_ptr<const Root>> root;
  std::atomic<std::shared_ptr<const Config>> config;

  std::mutex hookMu;
  std::function<void()> stopHook;  // guarded by hookMu; empty means nothing to stop
};

Registry& registry() {
  // Never destroyed: other threads and static destructors may still log while
  // the process exits.
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const instance = ::new (storage) Registry();
  return *instance;
}

}  // namespace

std::shared_ptr<const Root> CurrentRoot() {
  return registry().root.load();
}

std::shared_ptr<const Config> CurrentConfig() {
  return registry().config.load();
}

std::shared_ptr<const Root> ExchangeRoot(std::shared_ptr<const Root> root) {
  return registry().root.exchange(std::move(root));
}

void StoreConfig(std::shared_ptr<const Config> cfg) {
  registry().config.store(std::move(cfg));
}

void RunStopHook() {
  std::function<void()> stop;
  {
    const std::lock_guard lock(registry().hookMu);
    stop.swap(registry().stopHook);
  }
  if (stop) stop();
}

void SetStopHook(std::function<void()> stop) {
  const std::lock_guard lock(registry().hookMu);
  registry().stopHook = std::move(stop);
}

}  // namespace ostrel::logger
