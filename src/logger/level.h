#pragma once

// Log levels and the one level setting that every output of a root logger
// shares. Changing the setting takes effect on all outputs at once, and
// loggers check it before they format anything, so a disabled line costs one
// atomic load.
//
// AtomicLevel is safe to read and write from any thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace ostrel::logger {

// Ordered from least to most severe; the values are the level ranks.
enum class Level : std::int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// Accepts "debug", "info", "warn", "warning", "error", "panic" and "fatal"
// after trimming blanks and lowering the case; anything else fails with
// "unknown level: <trimmed lower-cased name>".
Result<Level> ParseLevel(std::string_view name);

// "debug", "info", ... as the JSON layout writes them.
std::string_view LevelName(Level level);
// "DEBUG", "INFO", ... as the text layout writes them.
std::string_view LevelCapitalName(Level level);
// The ANSI colour code of the level in the text layout (35 magenta, 34 blue,
// 33 yellow, 31 red).
int LevelColorCode(Level level);

class AtomicLevel {
 public:
  explicit AtomicLevel(Level level) : level_(static_cast<std::int8_t>(level)) {}

  Level Load() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void Store(Level level) {
    level_.store(static_cast<std::int8_t>(level), std::memory_order_relaxed);
  }
  bool Enabled(Level level) const {
    return static_cast<std::int8_t>(level) >= level_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int8_t> level_;
};

}  // namespace ostrel::logger
