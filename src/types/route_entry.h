#pragma once

// One route of the route table: an address range and the peer that serves it.
//
// A plain value; copy it freely.

#include <string>

#include "base/net/prefix.h"

namespace ostrel::types {

struct RouteEntry {
  net::IpNet cidr;
  std::string peerId;
  // The route table always stores 0 and never reads it.
  int metric = 0;

  bool operator==(const RouteEntry&) const = default;
};

}  // namespace ostrel::types
