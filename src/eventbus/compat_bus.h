#pragma once

// The facade every component holds: a BasicBus whose options are ignored, so
// that all subscriptions in the node behave alike (capacity 16, no name) and
// no emitter is stateful.
//
// Thread-safe, like the bus it wraps.

#include <memory>
#include <vector>

#include "eventbus/basic_bus.h"
#include "eventbus/eventbus.h"

namespace ostrel::eventbus {

class CompatBus final : public EventBus {
 public:
  explicit CompatBus(std::shared_ptr<BasicBus> bus) : bus_(std::move(bus)) {}

  using EventBus::Emitter;
  using EventBus::Subscribe;

  void Close() override { bus_->Close(); }
  Result<EmitterPtr> Emitter(EventType type,
                             const std::vector<EmitterOption>& /*options*/) override {
    return bus_->Emitter(type, {});
  }
  std::vector<EventType> GetAllEventTypes() override { return bus_->GetAllEventTypes(); }
  Result<SubscriptionPtr> Subscribe(const TypeDesignation& types,
                                    const std::vector<SubOption>& /*options*/) override {
    return bus_->Subscribe(types, {});
  }

 private:
  const std::shared_ptr<BasicBus> bus_;
};

}  // namespace ostrel::eventbus
