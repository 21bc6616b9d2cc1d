/*
 * The constructor starts the tick forwarder always and the event forwarder only with a
 * subscription; both forwarders, and Next, block on the child token ctx_, so cancelling it
 * unblocks all three. The destructor depends on that: it cancels, joins, and only then closes and
 * stops.
 */
#include "core/supervision/loop_wakeups.h"

#include <any>
#include <utility>

#include "eventbus/event/events.h"

namespace ostrel::core {

namespace {

// Room for a few events that arrive while the loop is busy with a pass;
// beyond that the forwarders wait, and with them the emitters.
constexpr size_t kWakeQueue = 16;

}  // namespace

LoopWakeups::LoopWakeups(const ContextPtr& ctx, Duration period, TimeSource& time,
                         eventbus::SubscriptionPtr events)
    : ctx_(WithCancel(ctx)), ticker_(period, time), events_(std::move(events)), wakes_(kWakeQueue) {
  tickForwarder_ = std::thread([this] { forwardTicks(); });
  if (events_) eventForwarder_ = std::thread([this] { forwardEvents(); });
}

LoopWakeups::~LoopWakeups() {
  // Cancelling first unblocks forwarders waiting in Recv or Send; joining before that would wait
  // forever.
  ctx_->Cancel();
  if (tickForwarder_.joinable()) tickForwarder_.join();
  if (eventForwarder_.joinable()) eventForwarder_.join();
  if (events_) events_->Close();
  ticker_.Stop();
}

std::optional<LoopWakeups::Wake> LoopWakeups::Next() {
  auto wake = wakes_.Recv(*ctx_);
  if (!wake) return std::nullopt;
  return std::move(*wake);
}

void LoopWakeups::forwardTicks() {
  while (ticker_.C().Recv(*ctx_)) {
    if (!wakes_.Send(Wake{Wake::Kind::kTick, {}}, *ctx_)) return;
  }
}

void LoopWakeups::forwardEvents() {
  for (;;) {
    auto item = events_->Out().Recv(*ctx_);
    if (!item) {
      // Only a closed queue produces kEventsClosed; cancellation or any other error ends the
      // forwarder silently.
      if (item.error().kind() == ErrorKind::kClosed) {
        (void)wakes_.Send(Wake{Wake::Kind::kEventsClosed, {}}, *ctx_);
      }
      return;
    }
    const auto* evt = std::any_cast<event::EvtPeerDisconnected>(&*item);
    // Events of any other type are skipped.
    if (evt == nullptr) continue;
    if (!wakes_.Send(Wake{Wake::Kind::kPeerDisconnected, evt->peerId}, *ctx_)) return;
  }
}

}  // namespace ostrel::core
