// Delivery of one event, on the emitting thread.
//
// The sinks of the event's type are copied under the node's lock and served
// one after the other, in subscription order, then the wildcard sinks the
// same way. No lock is held while a queue is written to, so a slow consumer
// holds up only the emitter that is waiting on it (and that emitter's later
// sinks), never a subscribe or close elsewhere. An event is never dropped for
// an open subscription: a full queue is waited on, first for up to a second
// and then, with a warning, for as long as it takes. Closing the
// subscription (or the bus) closes the queue, which ends that wait.

#include <chrono>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "eventbus/basic_bus.h"

namespace ostrel::eventbus {
namespace {

constexpr Duration kBlockingAfter = std::chrono::seconds(1);
constexpr Duration kSlowAfter = std::chrono::milliseconds(500);

std::vector<SinkPtr> snapshot(std::shared_mutex& mu, const std::vector<SinkPtr>& sinks) {
  std::shared_lock lock(mu);
  return sinks;
}

}  // namespace

void BasicBus::Publish(Node& node, const std::any& event) {
  bool stateful = false;
  std::vector<SinkPtr> sinks;
  {
    std::shared_lock lock(node.mu);
    sinks = node.sinks;
    stateful = node.stateful;
  }
  for (const SinkPtr& sink : sinks) {
    if (!sink->closed.load()) deliver(*sink, event);
  }
  if (stateful) {
    std::unique_lock lock(node.mu);
    node.lastEvent = event;
    node.hasEmitted = true;
  }

  for (const SinkPtr& sink : snapshot(wildcard_.mu, wildcard_.sinks)) {
    if (!sink->closed.load()) deliver(*sink, event);
  }
}

void BasicBus::deliver(Sink& sink, const std::any& event) {
  if (sink.ch.TrySend(event)) return;

  const TimePoint start = Clock::now();
  Status sent = sink.ch.SendUntil(event, start + kBlockingAfter);
  if (sent) {
    const Duration waited = Clock::now() - start;
    if (waited > kSlowAfter) {
      log_.Warnf("Slow consumer detected: subscription={}, delay={}", sink.name,
                 FormatDuration(waited));
    }
    return;
  }
  // Anything but the time-out means the queue was closed: the subscription is
  // gone and there is no one left to deliver to.
  if (!sent.error().Is(ErrorKind::kTimeout)) return;

  log_.Warnf("Slow consumer blocking: subscription={}", sink.name);
  (void)sink.ch.Send(event);
}

}  // namespace ostrel::eventbus
