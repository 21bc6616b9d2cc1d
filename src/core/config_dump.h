#pragma once

// The configuration as the start-up log shows it: the YAML text with the
// private key's value hidden, so that log files and log shipping never carry
// the node's secret.
//
// Pure function; callable from any thread.

#include <string>
#include <string_view>

namespace ostrel::core {

// What stands in place of the private key.
inline constexpr std::string_view kPrivateKeyMask = "********";

// `yaml` with the value of every `private_key` entry replaced by the mask;
// an entry without a value stays as it is.
std::string MaskPrivateKey(std::string_view yaml);

}  // namespace ostrel::core
