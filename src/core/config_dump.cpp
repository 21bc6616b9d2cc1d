/*
 * Masks private keys in YAML text one line at a time. Indentation and the key stay, and the value
 * becomes kPrivateKeyMask. Every other line and each line break is copied unchanged.
 */
#include "core/config_dump.h"

namespace ostrel::core {

namespace {

constexpr std::string_view kKey = "private_key:";

// The line with its value masked when it is a private key entry.
std::string MaskLine(std::string_view line) {
  const auto indent = line.find_first_not_of(" \t");
  if (indent == std::string_view::npos || line.substr(indent, kKey.size()) != kKey) {
    return std::string(line);
  }
  const auto valueStart = indent + kKey.size();
  const auto value = line.substr(valueStart);
  // A value of only blanks or a carriage return stays as it is, so a bare "private_key:" line,
  // such as one heading a nested block, is not masked.
  if (value.find_first_not_of(" \t\r") == std::string_view::npos) return std::string(line);
  std::string masked(line.substr(0, valueStart));
  masked += ' ';
  masked += kPrivateKeyMask;
  return masked;
}

}  // namespace

std::string MaskPrivateKey(std::string_view yaml) {
  std::string out;
  out.reserve(yaml.size());
  while (!yaml.empty()) {
    const auto end = yaml.find('\n');
    const auto line = yaml.substr(0, end);
    out += MaskLine(line);
    if (end == std::string_view::npos) break;
    out += '\n';
    yaml.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace ostrel::core
