#pragma once

// The bus's error values. Both are of kind kClosed so that callers can test
// for "closed" without comparing text. Internal to the eventbus library.

#include "base/error.h"

namespace ostrel::eventbus {

inline Error BusClosedError() {
  return Error("eventbus: bus is closed", ErrorKind::kClosed);
}

inline Error EmitterClosedError() {
  return Error("eventbus: emitter is closed", ErrorKind::kClosed);
}

}  // namespace ostrel::eventbus
