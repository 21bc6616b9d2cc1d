/*
 * Normalises configuration text by trimming ASCII white space and lowering ASCII letters only.
 */
#include "logger/text_util.h"

namespace ostrel::logger {

std::string TrimLower(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  // Empty or all-blank input gives an empty string, so " \t" becomes "".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  std::string out(text.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ostrel::logger
