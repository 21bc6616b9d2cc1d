#pragma once

// The clock that every deadline, time-out and interval in ostrel is measured
// on. Wall-clock time appears only where a record carries it (event times,
// log timestamps).

#include <chrono>

namespace ostrel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using WallClock = std::chrono::system_clock;

}  // namespace ostrel
