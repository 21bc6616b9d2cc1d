#pragma once

// The bus proper: a map from event type to the subscribers of that type, a
// wildcard list for subscribers of every type, and delivery on the emitting
// thread. Honours subscription and emitter options (capacity, name,
// stateful); components use it through the facade made by NewEventBus.
//
// Thread-safe. Always owned by a shared_ptr (see New): subscriptions and
// emitters keep it alive through a back reference.

#include <any>
#include <atomic>
#include <memory>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "eventbus/eventbus.h"
#include "eventbus/node.h"
#include "logger/logger.h"

namespace ostrel::eventbus {

class BasicBus final : public EventBus, public std::enable_shared_from_this<BasicBus> {
  struct Key {
    explicit Key() = default;
  };

 public:
  static std::shared_ptr<BasicBus> New();
  explicit BasicBus(Key /*key*/);

  using EventBus::Emitter;
  using EventBus::Subscribe;

  void Close() override;
  Result<EmitterPtr> Emitter(EventType type, const std::vector<EmitterOption>& options) override;
  std::vector<EventType> GetAllEventTypes() override;
  Result<SubscriptionPtr> Subscribe(const TypeDesignation& types,
                                    const std::vector<SubOption>& options) override;

  bool closed() const { return closed_.load(); }
  const logger::Logger& log() const { return log_; }

  // How many subscriptions are listed for `type`, and for every type; a
  // closed subscription must not linger in these lists.
  size_t SinkCount(EventType type);
  size_t WildcardSinkCount();

  // For emitters: delivers `event`, already checked to be of node's type, to
  // the node's sinks and then to the wildcard sinks.
  void Publish(Node& node, const std::any& event);
  // For subscriptions: takes `sink` out of the lists it was put in.
  void RemoveSink(const Sink* sink, const std::vector<EventType>& types, bool wildcard);

 private:
  NodePtr nodeFor(EventType type);
  // Offers `event` to one queue, waiting for room if it is full.
  void deliver(Sink& sink, const std::any& event);

  std::shared_mutex mu_;
  std::unordered_map<std::type_index, NodePtr> nodes_;  // guarded by mu_

  WildcardNode wildcard_;
  std::atomic<bool> closed_{false};
  logger::Logger log_;
};

}  // namespace ostrel::eventbus
