#pragma once

// LoopWakeups: the connection loop waits for whichever comes first of a
// tick, a peer-disconnected event and its token's cancellation. The ticker
// and the subscription each deliver on a queue of their own, so two small
// forwarding threads move what arrives onto one queue that the loop waits
// on with its token.
//
// The object owns the ticker and the subscription; destroying it stops the
// forwarders, then closes the subscription and stops the ticker. Next() is
// for one thread (the loop's).

#include <optional>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "base/timer.h"
#include "base/timer_service.h"
#include "eventbus/eventbus.h"

namespace ostrel::core {

class LoopWakeups {
 public:
  struct Wake {
    enum class Kind {
      kTick,
      kPeerDisconnected,
      // The subscription's queue closed: no more events will come.
      kEventsClosed,
    };
    Kind kind = Kind::kTick;
    std::string peerId;  // for kPeerDisconnected
  };

  // A null `events` means running on ticks alone.
  LoopWakeups(const ContextPtr& ctx, Duration period, TimeSource& time,
              eventbus::SubscriptionPtr events);
  ~LoopWakeups();
  LoopWakeups(const LoopWakeups&) = delete;
  LoopWakeups& operator=(const LoopWakeups&) = delete;

  // The next wake-up; nullopt once the token is cancelled.
  std::optional<Wake> Next();

 private:
  void forwardTicks();
  void forwardEvents();

  const ContextPtr ctx_;  // a child of the loop's token, cancelled on leaving
  Ticker ticker_;
  eventbus::SubscriptionPtr events_;
  Chan<Wake> wakes_;
  std::thread tickForwarder_;
  std::thread eventForwarder_;
};

}  // namespace ostrel::core
