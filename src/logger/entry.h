#pragma once

// One log entry as it reaches the outputs. Every member borrows from the call
// that writes it; an output that keeps an entry past Write must copy it.

#include <span>
#include <string_view>

#include "base/time.h"
#include "logger/field.h"
#include "logger/level.h"

namespace ostrel::logger {

struct Entry {
  WallClock::time_point time;
  Level level = Level::kInfo;
  std::string_view loggerName;  // empty for the unnamed root
  std::string_view caller;      // "dir/file.cpp:12"; empty when not recorded
  std::string_view message;
  std::span<const Field> fields;
  std::string_view stack;  // empty unless a stack trace is attached
};

}  // namespace ostrel::logger
