#pragma once

// The bus's inner records: where events go (Sink) and who gets each type
// (Node). Internal to the eventbus library.
//
// Lock order: the bus's lock, then a node's lock. A sink's queue is never
// written to while any lock is held.

#include <any>
#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "eventbus/event_type.h"
#include "eventbus/eventbus.h"

namespace ostrel::eventbus {

// One subscription's queue. A multi-type subscription's sink stands in the
// list of every node it covers, so closing goes through the flag to close the
// queue exactly once whichever path gets there first.
struct Sink {
  Sink(size_t capacity, std::string name) : ch(capacity), name(std::move(name)) {}

  // True when this call did the closing.
  bool Close() {
    if (closed.exchange(true)) return false;
    ch.Close();
    return true;
  }

  EventChan ch;
  const std::string name;
  std::atomic<bool> closed{false};
};

using SinkPtr = std::shared_ptr<Sink>;

// Removes the first occurrence of `sink`, keeping the order of the others.
void RemoveFirst(std::vector<SinkPtr>& sinks, const Sink* sink);

struct WildcardNode {
  std::shared_mutex mu;
  std::vector<SinkPtr> sinks;  // guarded by mu, in subscription order
};

// Everything the bus knows about one event type. Nodes live as long as the
// bus: emitters keep a reference to theirs.
struct Node {
  explicit Node(EventType type) : type(type) {}

  const EventType type;

  std::shared_mutex mu;
  // Guarded by mu:
  std::vector<SinkPtr> sinks;  // in subscription order
  bool stateful = false;
  std::any lastEvent;  // the last event emitted while stateful
  bool hasEmitted = false;
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace ostrel::eventbus
