#pragma once

// A small rtnetlink client for the TUN interface's configuration: links,
// addresses and routes.
//
// Each request opens a socket of its own, sends one message and reads its
// answer (the acknowledgement, the reply or the dump) checking sequence
// number and port; these are start and stop operations, not a packet path.
// A refusal from the kernel becomes Error::FromErrno with the kernel's
// errno, preceded by the kernel's own explanation when it sent one
// ("Invalid prefix for given prefix length: Invalid argument").
//
// Free functions without shared state; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/prefix.h"

namespace ostrel::tun {

// The system's record of a network interface.
struct Link {
  int index = 0;
  std::uint32_t flags = 0;  // IFF_UP, IFF_RUNNING, ...
  std::string name;
  std::uint32_t mtu = 0;
};

// Not found: the kernel's ENODEV ("No such device").
Result<Link> LinkByName(std::string_view name);
// Sets or clears IFF_UP on the link.
Status LinkSetUp(int index, bool up);

// The prefix's address becomes the local address with the prefix length as
// written.
Status AddrAdd(int index, const net::Prefix& prefix);
Status AddrDel(int index, const net::Prefix& prefix);
// Every address of the link, IPv4 and IPv6, in the kernel's order.
Result<std::vector<net::Prefix>> AddrList(int index);

// A unicast route in the main table to `destination` as written (host bits
// kept: the kernel decides whether it accepts them) out of the link, with
// scope link, protocol boot and `priority` as its metric.
Status RouteAdd(int index, const net::Prefix& destination, std::uint32_t priority);
// Deletes the route to `destination` out of the link, whatever its metric.
Status RouteDel(int index, const net::Prefix& destination);

}  // namespace ostrel::tun
