#pragma once

// Address checks that keep the node from linking to a peer through its own
// tunnel: an address inside a range the node routes into the VPN would send
// the link's packets back into the VPN (a routing loop). Outbound connects
// drop such peer addresses before dialling, and the accept path refuses
// connections coming from such a source.
//
// Full addresses are "<scheme>://<host>:<port>" (see transport/address.h).
// Pure functions; callable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/addr.h"
#include "base/net/endpoint.h"
#include "base/net/prefix.h"

namespace ostrel::connection {

// "10.0.0.0/8" as a range; a single address "10.1.2.3" as a /32 (IPv4,
// IPv4-mapped IPv6 included) or "fd00::1" as a /128. Anything else: none.
std::optional<net::IpNet> ParseCIDROrIP(std::string_view text);

// The ranges of `texts` that parse; empty and unparsable texts are skipped.
std::vector<net::IpNet> ParseVPNCIDRs(const std::vector<std::string>& texts);

// The host of "<scheme>://<host>:<port>" (IPv6 without brackets); none when
// there is no "://" or the rest is not host:port.
std::optional<std::string> ExtractHostFromFullAddr(std::string_view fullAddr);

// `fullAddrs` without the addresses whose host is an IP literal inside one
// of `nets`, and without those whose host cannot be found; host names pass.
// Order is kept; with no addresses or no ranges the input comes back as is.
std::vector<std::string> FilterFullAddrsByCIDRs(const std::vector<std::string>& fullAddrs,
                                                const std::vector<net::IpNet>& nets);

// The IP of a connection address: its endpoint's when it has one, else the
// host of its text ("host:port", or the whole text) read as an IP literal.
std::optional<net::IpAddress> ExtractIPFromAddr(const net::Addr& addr);

// Whether the address's IP lies in one of `nets`; false for an address
// without an IP (an empty one included) and for no ranges.
bool AddrInCIDRs(const net::Addr& addr, const std::vector<net::IpNet>& nets);
// The same for an address text ("10.1.2.3:4001", "[fd00::1]:4001",
// "10.1.2.3").
bool AddrInCIDRs(std::string_view addrText, const std::vector<net::IpNet>& nets);

// The host:port part of each full address that has one, duplicates removed
// (first wins): the form a session's remote address is compared with.
std::vector<std::string> NormalizeAdvertisedAddrs(const std::vector<std::string>& fullAddrs);

}  // namespace ostrel::connection
