#pragma once

// Entry times as the two layouts show them, in the process's local time zone
// (TZ or /etc/localtime).

#include "base/time.h"
#include "logger/encoder.h"

namespace ostrel::logger {

// "2006-01-02 15:04:05"
void AppendTextTime(LineBuffer& out, WallClock::time_point time);

// "2006-01-02T15:04:05.000+0800", or "...Z" when the offset is zero.
void AppendIsoTime(LineBuffer& out, WallClock::time_point time);

}  // namespace ostrel::logger
