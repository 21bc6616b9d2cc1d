#pragma once

// Rate limit for the send path's fallback debug lines. The fallback can fire
// for every packet of a peer whose best stream is missing, so each line is
// written once per situation (session, stream, action: the fingerprint) and
// then at most once per interval while the situation stays the same. A new
// situation is written at once.
//
// Thread-safe: entries are created on first use in a concurrent map and each
// is changed only under its own mutex. Entries are never removed.

#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "xmap/map.h"

namespace ostrel::connection {

struct FallbackLogEntry {
  std::mutex mu;
  std::string fingerprint;             // guarded by mu: the situation last logged
  WallClock::time_point lastLoggedAt;  // guarded by mu
  bool logged = false;                 // guarded by mu: false before the first line
};

using FallbackLogs = xmap::Map<std::string, std::shared_ptr<FallbackLogEntry>>;

inline constexpr Duration kFallbackLogInterval = std::chrono::seconds(5);

// Whether to write the line for `key` now. No map, or an interval <= 0:
// always.
bool ShouldLogFallbackEvent(FallbackLogs* logs, const std::string& key,
                            const std::string& fingerprint, WallClock::time_point now,
                            Duration interval);

}  // namespace ostrel::connection
