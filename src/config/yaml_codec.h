#pragma once

// The configuration file's text form. Keys are written in the order of the
// records in model.h; keys that the reader does not know are ignored, so a
// newer file still loads. Durations are text with a unit ("90s", "1h0m0s").

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/model.h"

namespace ostrel::config {

// The whole configuration as a YAML document. node_id is left out when empty
// and the Loki node ID is never written.
std::string EncodeConfig(const Config& config);

// Parses a YAML document into a configuration; absent and null keys keep
// their zero value. Errors name the line, the column and the key path
// ("line 40, column 21: upnp.lease_duration: ...").
Result<Config> DecodeConfig(std::string_view text);

}  // namespace ostrel::config
