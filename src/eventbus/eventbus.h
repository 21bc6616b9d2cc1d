#pragma once

// The in-process publish/subscribe bus that components use to tell each
// other about state changes (a peer came or went, an address changed).
//
// Contract:
// - Events are plain records carried type-erased in std::any; the bus keys
//   them by their exact C++ type. An emitter is bound to one type and emitting
//   anything else (a pointer to the record included) stops the process, since
//   it can only be a programming error.
// - Every subscription owns one bounded queue (Out). Delivery runs on the
//   emitting thread and never drops an event for an open subscription: a full
//   queue makes the emitter wait, with a warning when the wait is long. A
//   subscriber that stops reading therefore holds up its emitters.
// - Closing a subscription or the bus closes the queue, which ends the
//   subscriber's reading loop. Close never fails and may be called again.
// - Every operation may be called from any thread. Subscriptions and emitters
//   are shared handles; the last holder's release closes a subscription.

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "eventbus/event_type.h"

namespace ostrel::eventbus {

// The queue a subscriber reads its events from.
using EventChan = Chan<std::any>;

class Subscription {
 public:
  virtual ~Subscription() = default;

  // Stops delivery and closes Out(). Later calls do nothing.
  virtual void Close() = 0;
  virtual const std::string& Name() const = 0;
  // Read by the subscriber only; Recv() yields nullopt once closed and drained.
  virtual EventChan& Out() = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;

  // Later Emit calls fail with "eventbus: emitter is closed".
  virtual void Close() = 0;
  // Delivers `event` to every open subscription of its type and to every
  // wildcard subscription, waiting while a queue is full. Fails only when the
  // emitter or the bus is closed.
  virtual Status Emit(std::any event) = 0;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;
using EmitterPtr = std::shared_ptr<Emitter>;

// Settings a subscription is built with.
struct SubSettings {
  size_t bufferSize = 16;
  std::string name;
};

// Settings an emitter is built with. A stateful emitter's type remembers its
// last event and hands it to each later single-type subscriber.
struct EmitterSettings {
  bool makeStateful = false;
};

using SubOption = std::function<Status(SubSettings&)>;
using EmitterOption = std::function<Status(EmitterSettings&)>;

// Queue capacity of a subscription; must be at least 1.
SubOption WithBufferSize(size_t size);
// The name that slow-consumer warnings report.
SubOption WithName(std::string name);
EmitterOption Stateful();

// Emits records of one type; the type is checked at compile time.
template <typename T>
class TypedEmitter {
 public:
  explicit TypedEmitter(EmitterPtr emitter) : emitter_(std::move(emitter)) {}

  Status Emit(T event) { return emitter_->Emit(std::any(std::move(event))); }
  void Close() { emitter_->Close(); }
  const EmitterPtr& untyped() const { return emitter_; }

 private:
  EmitterPtr emitter_;
};

class EventBus {
 public:
  virtual ~EventBus() = default;

  // Closes every subscription's queue; later Subscribe, Emitter and Emit
  // calls fail with "eventbus: bus is closed". Later calls do nothing.
  virtual void Close() = 0;
  virtual Result<EmitterPtr> Emitter(EventType type, const std::vector<EmitterOption>& options) = 0;
  // Every type the bus has seen a subscriber or an emitter for, by name.
  virtual std::vector<EventType> GetAllEventTypes() = 0;
  virtual Result<SubscriptionPtr> Subscribe(const TypeDesignation& types,
                                            const std::vector<SubOption>& options) = 0;

  Result<EmitterPtr> Emitter(EventType type) { return Emitter(type, {}); }
  Result<SubscriptionPtr> Subscribe(const TypeDesignation& types) { return Subscribe(types, {}); }

  // Typed conveniences: bus.Emitter<EvtX>(), bus.Subscribe<EvtX>() for one
  // type and bus.Subscribe<EvtX, EvtY>() for one queue over several.
  template <typename T>
  Result<TypedEmitter<T>> Emitter() {
    auto emitter = Emitter(EventType::Of<T>());
    if (!emitter) return Fail(std::move(emitter.error()));
    return TypedEmitter<T>(std::move(*emitter));
  }
  template <typename T, typename... More>
  Result<SubscriptionPtr> Subscribe() {
    if constexpr (sizeof...(More) == 0) {
      return Subscribe(EventType::Of<T>());
    } else {
      return Subscribe(TypesOf<T, More...>());
    }
  }
};

using EventBusPtr = std::shared_ptr<EventBus>;

// The bus every component shares: a facade over a BasicBus that ignores
// options, so subscriptions hold 16 events and have no name, and emitters
// are never stateful.
EventBusPtr NewEventBus();

}  // namespace ostrel::eventbus
