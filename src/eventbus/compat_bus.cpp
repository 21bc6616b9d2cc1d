/*
 * Makes the node's bus: a CompatBus over a new BasicBus.
 */
#include "eventbus/compat_bus.h"

namespace ostrel::eventbus {

EventBusPtr NewEventBus() {
  return std::make_shared<CompatBus>(BasicBus::New());
}

}  // namespace ostrel::eventbus
