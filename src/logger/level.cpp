/*
 * Maps between Level values and their lower-case, upper-case and terminal-colour forms, and parses
 * configured level names.
 */
#include "logger/level.h"

#include <string>

#include "logger/text_util.h"

namespace ostrel::logger {

Result<Level> ParseLevel(std::string_view name) {
  // Compares the name as returned by TrimLower. "dpanic" is not among the accepted names, although
  // LevelName produces it.
  const std::string key = TrimLower(name);
  if (key == "debug") return Level::kDebug;
  if (key == "info") return Level::kInfo;
  if (key == "warn" || key == "warning") return Level::kWarn;
  if (key == "error") return Level::kError;
  if (key == "panic") return Level::kPanic;
  if (key == "fatal") return Level::kFatal;
  // The error quotes the key after TrimLower, not the text as given.
  return Fail(Errorf("unknown level: {}", key));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kDPanic: return "dpanic";
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
  }
  // Reached only for a value outside the enumerators, such as a cast integer.
  return "unknown";
}

std::string_view LevelCapitalName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

int LevelColorCode(Level level) {
  switch (level) {
    // These are ANSI foreground colour numbers: 35 magenta, 34 blue, 33 yellow, and 31 red for
    // every other level.
    case Level::kDebug: return 35;
    case Level::kInfo: return 34;
    case Level::kWarn: return 33;
    default: return 31;
  }
}

}  // namespace ostrel::logger
