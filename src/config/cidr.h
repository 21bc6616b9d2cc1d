#pragma once

// Checks an address range written as address/prefix-length ("10.1.0.0/16",
// "fd00::/8"). The configuration only needs to know that a range is well
// formed; the route table keeps its own parsed form.

#include <string_view>

#include "base/error.h"

namespace ostrel::config {

// Fails with "invalid CIDR address: <text>" unless `text` is an IPv4 address
// in dotted-decimal or an IPv6 address, a slash, and a prefix length in
// decimal without leading zeros of at most 32 or 128.
Status CheckCIDR(std::string_view text);

}  // namespace ostrel::config
