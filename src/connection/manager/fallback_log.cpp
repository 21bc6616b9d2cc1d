/*
 * Decides whether a fallback debug line for a key is written now, keeping one entry per key in the
 * shared map and reading and updating it under that entry's mutex.
 */
#include "connection/manager/fallback_log.h"

namespace ostrel::connection {

bool ShouldLogFallbackEvent(FallbackLogs* logs, const std::string& key,
                            const std::string& fingerprint, WallClock::time_point now,
                            Duration interval) {
  if (logs == nullptr || interval <= Duration::zero()) return true;

  std::shared_ptr<FallbackLogEntry> entry;
  if (auto existing = logs->Load(key)) {
    entry = std::move(*existing);
  } else {
    // LoadOrStore returns whichever entry was stored first, so racing callers for a new key lock
    // the same entry.
    entry = logs->LoadOrStore(key, std::make_shared<FallbackLogEntry>()).first;
  }

  std::lock_guard lock(entry->mu);
  if (entry->logged && entry->fingerprint == fingerprint && now - entry->lastLoggedAt < interval) {
    return false;
  }
  entry->fingerprint = fingerprint;
  entry->lastLoggedAt = now;
  entry->logged = true;
  return true;
}

}  // namespace ostrel::connection
