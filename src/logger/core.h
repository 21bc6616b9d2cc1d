#pragma once

// A core is one destination of a root logger: an output with its encoder, a
// tee over several outputs, or (later) a core that ships entries to a log
// server. Every core of one root logger is given the same AtomicLevel, so the
// level is set once for all of them.
//
// Contract: Enabled and Write are called from any thread at once; Write never
// reports failure to the caller (an output that cannot be written to says so
// on standard error); Sync flushes what the core has buffered. Cores are held
// by shared_ptr because module loggers made under an earlier Init keep theirs.

#include <memory>
#include <vector>

#include "base/error.h"
#include "logger/entry.h"
#include "logger/level.h"

namespace ostrel::logger {

class Core {
 public:
  virtual ~Core() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const Entry& entry) = 0;
  virtual Status Sync() = 0;
};

// Hands every entry to each core that is enabled for it, in order; Sync
// syncs all of them and returns the first error.
std::shared_ptr<Core> NewTeeCore(std::vector<std::shared_ptr<Core>> cores);

}  // namespace ostrel::logger
