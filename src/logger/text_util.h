#pragma once

// Small text helpers shared by the logger's configuration handling.

#include <string>
#include <string_view>

namespace ostrel::logger {

// Leading and trailing ASCII white space removed, letters lowered.
std::string TrimLower(std::string_view text);

}  // namespace ostrel::logger
