#pragma once

// The directed broadcast address of the TUN interface's prefix: the packet
// loop treats a packet to it as one for every connected peer.
//
// Pure function; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>

#include "base/net/prefix.h"

namespace ostrel::core {

// The prefix's network address with every host bit set ("172.16.0.1/24" gives
// 172.16.0.255, "10.9.0.7/31" gives 10.9.0.7); none for an IPv4 /32, which
// has no host bits to set, and for any IPv6 prefix, since IPv6 has no
// broadcast.
std::optional<std::array<std::uint8_t, 4>> DirectedBroadcastAddress(const net::Prefix& prefix);

}  // namespace ostrel::core
