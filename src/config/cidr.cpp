/*
 * Checks address/prefix text without keeping the parsed result. The address part must parse with
 * inet_pton as IPv4 or IPv6, and the prefix must be a decimal length no wider than that family.
 */
#include "config/cidr.h"

#include <string>

#include <arpa/inet.h>

namespace ostrel::config {

Status CheckCIDR(std::string_view text) {
  auto invalid = [&] { return Failf("invalid CIDR address: {}", text); };

  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);

  unsigned char buffer[16];
  int bits = 0;
  if (inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    bits = 32;
  } else if (inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    bits = 128;
  } else {
    return invalid();
  }

  // Three digits at most keeps the running value below 1000, so the accumulation cannot overflow;
  // "0" passes, "032" fails the next check.
  if (prefix.empty() || prefix.size() > 3) return invalid();
  if (prefix.size() > 1 && prefix.front() == '0') return invalid();
  int length = 0;
  for (const char ch : prefix) {
    if (ch < '0' || ch > '9') return invalid();
    length = length * 10 + (ch - '0');
  }
  if (length > bits) return invalid();
  return Ok();
}

}  // namespace ostrel::config
