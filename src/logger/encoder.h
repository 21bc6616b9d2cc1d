#pragma once

// An encoder turns one entry into the bytes of one output line (or several
// lines when a stack trace is attached), ending with a newline. Encoders keep
// no state between entries and may be shared by outputs on any thread.

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "logger/entry.h"

namespace ostrel::logger {

// Stack-first buffer: typical lines are encoded without touching the heap.
using LineBuffer = fmt::memory_buffer;

inline void AppendText(LineBuffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Appends the encoded entry to `out`.
  virtual void Encode(const Entry& entry, LineBuffer& out) const = 0;
};

// Human-readable columns separated by four spaces: time, level (coloured when
// `color`), logger name, caller, message, then the fields as one JSON object.
std::shared_ptr<const Encoder> NewTextEncoder(bool color);

// One JSON object per line: level, timestamp, logger, caller, msg, the
// fields, stacktrace.
std::shared_ptr<const Encoder> NewJsonEncoder();

}  // namespace ostrel::logger
