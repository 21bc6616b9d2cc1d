#pragma once

// Turns "host:port" text into endpoints to dial or bind. A literal address
// is its own answer; a host name goes to the system resolver (hosts file,
// DNS), which may block for as long as the resolver's own time-outs: callers
// with a deadline check it again afterwards.
//
// Thread-safe.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/endpoint.h"

namespace ostrel::net {

// Every address of the host, in the resolver's order of preference, each
// with the port; no duplicates. Fails with kInvalidArgument for malformed
// text (including an empty host) and kNotFound when the name has no address.
Result<std::vector<Endpoint>> ResolveEndpoints(std::string_view address);

}  // namespace ostrel::net
