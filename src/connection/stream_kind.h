#pragma once

// What a multiplexed stream carries. The opening side writes the kind as the
// stream's first byte; the accepting side reads it before anything else and
// drops a stream whose kind it does not know.

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace ostrel::connection {

using StreamKind = std::uint8_t;  // any value other than the two below is invalid

// Small typed messages: ping and pong, hole-punch coordination.
inline constexpr StreamKind kStreamKindControl = 1;
// IP packets, one per frame.
inline constexpr StreamKind kStreamKindData = 2;

inline bool IsValidStreamKind(StreamKind kind) {
  return kind == kStreamKindControl || kind == kStreamKindData;
}

// "control", "data", or "unknown(<n>)" for log lines.
inline std::string StreamKindText(StreamKind kind) {
  switch (kind) {
    case kStreamKindControl: return "control";
    case kStreamKindData: return "data";
    default: return fmt::format("unknown({})", kind);
  }
}

}  // namespace ostrel::connection
