#pragma once

// The two kinds of default a configuration has: the values a generated file
// holds (DefaultConfig) and the values filled in at load time when a key of
// the log section is absent or zero (ApplyLoadDefaults).

#include <string_view>

#include "config/model.h"

namespace ostrel::config {

inline constexpr std::string_view kDefaultRelayServer = "tcp://relay.ostrel.net:18080";
inline constexpr std::string_view kDefaultProviderURL = "https://provider.ostrel.net/";
inline constexpr std::string_view kDefaultLogFile = "ostrel.log";

// Every value of a freshly generated file except the identity: privateKey and
// nodeId are left empty for the caller to fill.
Config DefaultConfig();

// Fills the log keys that a file may leave out: outputs, level, file path and
// the rotation limits.
void ApplyLoadDefaults(LogConfig& log);

}  // namespace ostrel::config
