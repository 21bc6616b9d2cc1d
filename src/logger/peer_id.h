#pragma once

// Node IDs in log messages: long base58 keys shortened to their two ends
// ("12D3KooW...x8Fz2Qa1") so that lines stay readable.

#include <string>
#include <string_view>

namespace ostrel::logger {

// `id` shortened by the current logger configuration's peer-ID settings, or
// unchanged when abbreviation is off or no logger is set up yet.
// Thread-safe.
std::string FormatPeerID(std::string_view id);

// The first `prefix` characters, "...", the last `suffix` characters; the ID
// unchanged when prefix + suffix is at least its length.
std::string abbreviatePeerID(std::string_view id, int prefix, int suffix);

}  // namespace ostrel::logger
