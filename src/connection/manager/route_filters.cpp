/*
 * Turns configured VPN range texts into prefixes and tests peer addresses against them. Full
 * advertised addresses are reduced to their host for filtering, or to host:port for comparison
 * with session addresses. Connection addresses are checked by endpoint IP or by their text.
 */
#include "connection/manager/route_filters.h"

#include <algorithm>

namespace ostrel::connection {

namespace {

constexpr std::string_view kSchemeSeparator = "://";

std::optional<net::IpAddress> parseIP(std::string_view text) {
  auto ip = net::IpAddress::Parse(text);
  if (!ip) return std::nullopt;
  return *ip;
}

bool inAny(const net::IpAddress& ip, const std::vector<net::IpNet>& nets) {
  return std::any_of(nets.begin(), nets.end(),
                     [&](const net::IpNet& net) { return net.Contains(ip); });
}

}  // namespace

std::optional<net::IpNet> ParseCIDROrIP(std::string_view text) {
  // A slash selects range parsing; any other text must be one plain address.
  if (text.find('/') != std::string_view::npos) {
    auto net = net::IpNet::ParseCIDR(text);
    if (!net) return std::nullopt;
    return *net;
  }
  auto ip = parseIP(text);
  // A zone names a link, not a host: no single-address range has one.
  if (!ip || !ip->zone().empty()) return std::nullopt;
  return net::IpNet(net::Prefix(*ip, ip->Is4() ? 32 : 128));
}

std::vector<net::IpNet> ParseVPNCIDRs(const std::vector<std::string>& texts) {
  std::vector<net::IpNet> nets;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    if (auto net = ParseCIDROrIP(text)) nets.push_back(*net);
  }
  return nets;
}

std::optional<std::string> ExtractHostFromFullAddr(std::string_view fullAddr) {
  auto sep = fullAddr.find(kSchemeSeparator);
  if (sep == std::string_view::npos) return std::nullopt;
  auto hostPort = net::SplitHostPort(fullAddr.substr(sep + kSchemeSeparator.size()));
  if (!hostPort) return std::nullopt;
  return hostPort->host;
}

std::vector<std::string> FilterFullAddrsByCIDRs(const std::vector<std::string>& fullAddrs,
                                                const std::vector<net::IpNet>& nets) {
  // With nothing to test against, the input is returned as a copy.
  if (fullAddrs.empty() || nets.empty()) return fullAddrs;
  std::vector<std::string> kept;
  for (const auto& addr : fullAddrs) {
    auto host = ExtractHostFromFullAddr(addr);
    // An address whose host cannot be found is dropped, not kept.
    if (!host) continue;
    if (auto ip = parseIP(*host); ip && inAny(*ip, nets)) continue;
    kept.push_back(addr);
  }
  return kept;
}

std::optional<net::IpAddress> ExtractIPFromAddr(const net::Addr& addr) {
  // An endpoint's IP takes precedence over the address text.
  if (const auto& endpoint = addr.endpoint()) return endpoint->ip();
  const std::string& text = addr.String();
  if (auto hostPort = net::SplitHostPort(text)) return parseIP(hostPort->host);
  return parseIP(text);
}

bool AddrInCIDRs(const net::Addr& addr, const std::vector<net::IpNet>& nets) {
  if (nets.empty()) return false;
  auto ip = ExtractIPFromAddr(addr);
  return ip && inAny(*ip, nets);
}

bool AddrInCIDRs(std::string_view addrText, const std::vector<net::IpNet>& nets) {
  return AddrInCIDRs(net::Addr("", std::string(addrText)), nets);
}

std::vector<std::string> NormalizeAdvertisedAddrs(const std::vector<std::string>& fullAddrs) {
  std::vector<std::string> out;
  for (const auto& full : fullAddrs) {
    auto sep = full.find(kSchemeSeparator);
    if (sep == std::string::npos) continue;
    auto hostPort = full.substr(sep + kSchemeSeparator.size());
    if (hostPort.empty()) continue;
    if (std::find(out.begin(), out.end(), hostPort) == out.end()) out.push_back(hostPort);
  }
  return out;
}

}  // namespace ostrel::connection
