#pragma once

// The subscription and emitter handles that BasicBus gives out. Internal to
// the eventbus library; callers see only the Subscription and Emitter
// interfaces.

#include <any>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "eventbus/basic_bus.h"
#include "eventbus/eventbus.h"
#include "eventbus/node.h"

namespace ostrel::eventbus {

class BasicSub final : public Subscription {
 public:
  BasicSub(std::shared_ptr<BasicBus> bus, SinkPtr sink, std::vector<EventType> types,
           bool wildcard);
  // A subscription nobody holds can never be read again: close it so that
  // emitters do not wait on its queue.
  ~BasicSub() override;

  void Close() override;
  const std::string& Name() const override { return sink_->name; }
  EventChan& Out() override { return sink_->ch; }

 private:
  const std::shared_ptr<BasicBus> bus_;
  const SinkPtr sink_;
  const std::vector<EventType> types_;
  const bool wildcard_;
  std::atomic<bool> closed_{false};
};

class BasicEmitter final : public Emitter {
 public:
  BasicEmitter(std::shared_ptr<BasicBus> bus, EventType type, NodePtr node);

  void Close() override { closed_.store(true); }
  Status Emit(std::any event) override;

 private:
  const std::shared_ptr<BasicBus> bus_;
  const EventType type_;
  const NodePtr node_;
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::eventbus
