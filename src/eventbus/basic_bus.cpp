/*
 * Implements the bus's bookkeeping: options are closures applied in order to a settings struct,
 * each event type gets one shared node in a map guarded by mu_, and a subscription's queue is
 * appended to its types' nodes or to the wildcard list. Subscribe and Emitter refuse once the bus
 * is closed, and Close closes and clears every listed queue. Locks are taken map first, then node.
 * Lookups copy the node pointer under the map's shared lock and release it before locking the
 * node.
 */
#include "eventbus/basic_bus.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "eventbus/errors.h"
#include "eventbus/handles.h"
#include "logger/setup.h"

namespace ostrel::eventbus {

// Removes one entry per call. A list naming the same type twice appends the sink twice, and
// RemoveSink's loop over the duplicated type removes both.
void RemoveFirst(std::vector<SinkPtr>& sinks, const Sink* sink) {
  auto it = std::find_if(sinks.begin(), sinks.end(),
                         [sink](const SinkPtr& s) { return s.get() == sink; });
  if (it != sinks.end()) sinks.erase(it);
}

SubOption WithBufferSize(size_t size) {
  return [size](SubSettings& settings) -> Status {
    // The error reaches Subscribe, which then returns it and creates no subscription.
    if (size == 0) return Failf("eventbus: buffer size must be at least 1");
    settings.bufferSize = size;
    return Ok();
  };
}

SubOption WithName(std::string name) {
  return [name = std::move(name)](SubSettings& settings) -> Status {
    settings.name = name;
    return Ok();
  };
}

EmitterOption Stateful() {
  return [](EmitterSettings& settings) -> Status {
    settings.makeStateful = true;
    return Ok();
  };
}

std::shared_ptr<BasicBus> BasicBus::New() {
  return std::make_shared<BasicBus>(Key());
}

// Key is private, so only New can construct a bus, which keeps it inside a shared_ptr for
// shared_from_this.
BasicBus::BasicBus(Key /*key*/) : log_(logger::NewLogger("eventbus")) {}

NodePtr BasicBus::nodeFor(EventType type) {
  std::unique_lock lock(mu_);
  // try_emplace inserts an empty pointer that is filled only on insertion, so the first caller
  // creates the node and later emitters and subscribers share it.
  auto [it, inserted] = nodes_.try_emplace(type.index());
  if (inserted) it->second = std::make_shared<Node>(type);
  return it->second;
}

Result<SubscriptionPtr> BasicBus::Subscribe(const TypeDesignation& types,
                                            const std::vector<SubOption>& options) {
  if (closed()) return Fail(BusClosedError());
  SubSettings settings;
  for (const auto& option : options) {
    if (auto status = option(settings); !status) return Fail(std::move(status.error()));
  }
  auto sink = std::make_shared<Sink>(settings.bufferSize, settings.name);

  // Stays empty for the wildcard; RemoveSink uses it to find the lists again.
  std::vector<EventType> covered;
  if (types.wildcard()) {
    std::unique_lock lock(wildcard_.mu);
    wildcard_.sinks.push_back(sink);
  } else {
    // Only a single-type subscriber is handed the last event of a stateful
    // type: a list shares one queue, where a replay would break the order.
    const bool replay = !types.list();
    for (const EventType& type : types.types()) {
      covered.push_back(type);
      NodePtr node = nodeFor(type);
      std::unique_lock lock(node->mu);
      node->sinks.push_back(sink);
      // Replays only when some emitter made the node stateful and at least one event has been
      // published; the result of TrySend is ignored.
      if (replay && node->stateful && node->hasEmitted) (void)sink->ch.TrySend(node->lastEvent);
    }
  }
  // A Close that ran between the check above and the appends has already
  // swept the lists; close the queue here so that the reader is not left
  // waiting on a sink no one will ever close.
  if (closed()) sink->Close();

  // The subscription keeps the bus alive through this back reference.
  SubscriptionPtr sub =
      std::make_shared<BasicSub>(shared_from_this(), sink, std::move(covered), types.wildcard());
  return sub;
}

Result<EmitterPtr> BasicBus::Emitter(EventType type, const std::vector<EmitterOption>& options) {
  if (closed()) return Fail(BusClosedError());
  EmitterSettings settings;
  for (const auto& option : options) {
    if (auto status = option(settings); !status) return Fail(std::move(status.error()));
  }
  NodePtr node = nodeFor(type);
  if (settings.makeStateful) {
    std::unique_lock lock(node->mu);
    // Sticky: once one emitter asks, the type stays stateful for every emitter of it.
    node->stateful = true;
  }
  EmitterPtr emitter = std::make_shared<BasicEmitter>(shared_from_this(), type, std::move(node));
  return emitter;
}

std::vector<EventType> BasicBus::GetAllEventTypes() {
  std::vector<EventType> types;
  {
    std::shared_lock lock(mu_);
    types.reserve(nodes_.size());
    for (const auto& [index, node] : nodes_)
      types.push_back(node->type);
  }
  // Sorted outside the lock because Name demangles. The list includes types that were only
  // subscribed to, since nodes are never removed.
  std::sort(types.begin(), types.end(),
            [](const EventType& a, const EventType& b) { return a.Name() < b.Name(); });
  return types;
}

void BasicBus::RemoveSink(const Sink* sink, const std::vector<EventType>& types, bool wildcard) {
  if (wildcard) {
    std::unique_lock lock(wildcard_.mu);
    RemoveFirst(wildcard_.sinks, sink);
    return;
  }
  for (const EventType& type : types) {
    NodePtr node;
    {
      std::shared_lock lock(mu_);
      auto it = nodes_.find(type.index());
      // A missing node is skipped rather than created.
      if (it == nodes_.end()) continue;
      node = it->second;
    }
    std::unique_lock lock(node->mu);
    RemoveFirst(node->sinks, sink);
  }
}

size_t BasicBus::SinkCount(EventType type) {
  NodePtr node;
  {
    std::shared_lock lock(mu_);
    auto it = nodes_.find(type.index());
    // Unlike nodeFor, an unknown type answers 0 without adding a node.
    if (it == nodes_.end()) return 0;
    node = it->second;
  }
  std::shared_lock lock(node->mu);
  return node->sinks.size();
}

size_t BasicBus::WildcardSinkCount() {
  std::shared_lock lock(wildcard_.mu);
  return wildcard_.sinks.size();
}

void BasicBus::Close() {
  // exchange makes a second Close return at once, without logging again.
  if (closed_.exchange(true)) return;
  {
    std::unique_lock lock(mu_);
    for (auto& [index, node] : nodes_) {
      std::unique_lock nodeLock(node->mu);
      for (const SinkPtr& sink : node->sinks)
        sink->Close();
      // Clearing drops the bus's references. A later RemoveSink finds nothing to erase.
      node->sinks.clear();
    }
  }
  {
    std::unique_lock lock(wildcard_.mu);
    for (const SinkPtr& sink : wildcard_.sinks)
      sink->Close();
    wildcard_.sinks.clear();
  }
  log_.Infof("EventBus closed");
}

}  // namespace ostrel::eventbus
