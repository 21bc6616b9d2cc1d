#pragma once

// The route table as the controller and the packet loops see it: destination
// address to the peer that serves it, by longest-prefix match.
//
// Contract: FindRoute is on the packet path. It takes no lock, allocates
// nothing when a route is found, and may run on any number of threads while
// one writer changes the table; it sees the whole table either before or after
// a change. Writers are serialised by the table.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/prefix.h"
#include "types/route_entry.h"

namespace ostrel::types {

class Router {
 public:
  virtual ~Router() = default;

  // Routes `cidr` to `peerId`, replacing a route for the same range.
  // Error: "peer ID cannot be empty".
  virtual Status AddRoute(const net::IpNet& cidr, std::string_view peerId) = 0;
  virtual void ClearRoutes() = 0;
  // The entry of the longest range that holds `destination` (4 or 16 bytes;
  // an IPv4 address in IPv4-mapped form finds what its 4-byte form finds).
  // The entry stays valid for as long as the caller keeps the pointer.
  // Errors: "destination IP cannot be nil" for no bytes, "no route found for
  // <address text>" when nothing matches (also for any other length).
  virtual Result<std::shared_ptr<const RouteEntry>> FindRoute(
      std::span<const std::uint8_t> destination) const = 0;
  // Every route, shortest ranges first.
  virtual std::vector<RouteEntry> ListRoutes() const = 0;
  // Removes the route for exactly `cidr`. Error: "route not found: <range>".
  virtual Status RemoveRoute(const net::IpNet& cidr) = 0;
};

}  // namespace ostrel::types
