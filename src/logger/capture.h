#pragma once

// Test helper: while a ScopedLogCapture lives, the process's root logger
// writes text lines (no colour, at debug level and above) into memory, where
// the test reads them; on destruction the previous root logger is back.
//
// A module logger keeps the root that was current when it was made, so make
// the component under test (and with it its NewLogger call) after the capture
// is installed; loggers made before write to the previous root. Captures
// nest; destroy them in reverse order. Lines() is thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/level.h"
#include "logger/logger.h"

namespace ostrel::logger {

class MemorySink;

class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(Level level = Level::kDebug);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Every entry written so far, one string per entry without its final
  // newline: "2024-05-01 10:00:00    WARN    eventbus    eventbus/bus.cpp:88    Slow ...".
  std::vector<std::string> Lines() const;
  // How many captured entries contain `text`.
  size_t Count(std::string_view text) const;

 private:
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<const Root> previous_;
};

}  // namespace ostrel::logger
