/*
 * Parses, formats, converts and hashes IP addresses and endpoints. Text enters through
 * Endpoint::Parse, which uses SplitHostPort and inet_pton; kernel addresses enter through
 * FromSockaddr. Both routes end in IpAddress::V6, which turns IPv4-mapped bytes into plain IPv4,
 * so one peer has one value, text and hash. ToSockaddr maps IPv4 again for AF_INET6 sockets and
 * turns a zone into a scope id, which zoneName reverses.
 */
#include "base/net/endpoint.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace ostrel::net {
namespace {

// Matched against the first 12 bytes to spot an IPv4-mapped address, and written back by
// ToSockaddr.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error addressError(std::string_view text, std::string_view what) {
  return Error(fmt::format("address {}: {}", text, what), ErrorKind::kInvalidArgument);
}

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
}

// Appends one 16-bit group in lower-case hex without leading zeros.
void appendGroup(std::string& out, unsigned group) {
  char buf[4];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, group, 16);
  (void)ec;  // 4 hex digits always fit
  out.append(buf, end);
}

std::string formatV6(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i)
    groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // The first longest run of at least two zero groups becomes "::".
  int bestStart = -1;
  // A lone zero group never beats this start value, and the strict > keeps the first of equal
  // runs: 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1.
  int bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0)
      ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run; the next group finds ':' last in out and adds no separator,
      // giving ::1 and ::.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    appendGroup(out, groups[i]);
  }
  return out;
}

std::uint32_t scopeId(const std::string& zone) {
  if (zone.empty()) return 0;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
  // Only an entirely decimal zone is an index; "2a" stops after "2" and is looked up as an
  // interface name.
  if (ec == std::errc() && end == zone.data() + zone.size()) return id;
  // An unknown interface name leaves the scope open, as the kernel then
  // rejects link-local destinations on its own.
  return if_nametoindex(zone.c_str());
}

std::string zoneName(std::uint32_t scope) {
  if (scope == 0) return {};
  char name[IF_NAMESIZE] = {};
  // An index with no interface name stays decimal, which scopeId reads back as the same number.
  if (if_indextoname(scope, name) != nullptr) return name;
  return std::to_string(scope);
}

}  // namespace

IpAddress IpAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IpAddress ip;
  // The tail past the 4 used bytes must stay zero, since the defaulted == compares the whole
  // array.
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IpAddress IpAddress::V6(const std::array<std::uint8_t, 16>& bytes, std::string zone) {
  IpAddress ip;
  if (isV4Mapped(bytes)) {
    std::copy(bytes.begin() + 12, bytes.end(), ip.bytes_.begin());
    return ip;
  }
  ip.bytes_ = bytes;
  ip.is6_ = true;
  ip.zone_ = std::move(zone);
  return ip;
}

IpAddress IpAddress::Loopback6() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return V6(b);
}

Result<IpAddress> IpAddress::Parse(std::string_view text) {
  auto bad = [&] {
    return Fail(Error(fmt::format("invalid IP address: {}", text), ErrorKind::kInvalidArgument));
  };
  // inet_pton sees a NUL-terminated copy, where an embedded NUL would hide the rest of the text,
  // so such input fails here.
  if (text.empty() || text.find('\0') != std::string_view::npos) return bad();
  if (text.find(':') == std::string_view::npos) {
    std::array<std::uint8_t, 4> b{};
    if (inet_pton(AF_INET, std::string(text).c_str(), b.data()) != 1) return bad();
    return V4(b);
  }
  std::string_view addr = text;
  std::string zone;
  // The zone starts after the first '%' and must not be empty: "fe80::1%" fails.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return bad();
  }
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, std::string(addr).c_str(), b.data()) != 1) return bad();
  return V6(b, std::move(zone));
}

bool IpAddress::IsLoopback() const {
  if (!is6_) return bytes_[0] == 127;
  return *this == Loopback6();
}

bool IpAddress::IsUnspecified() const {
  size_t n = is6_ ? 16 : 4;
  return std::all_of(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n),
                     [](std::uint8_t b) { return b == 0; });
}

std::span<const std::uint8_t> IpAddress::bytes() const {
  return {bytes_.data(), is6_ ? size_t{16} : size_t{4}};
}

std::string IpAddress::String() const {
  if (!is6_) return fmt::format("{}.{}.{}.{}", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
  std::string out = formatV6(bytes_);
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view text) {
  // The port follows the last colon, so an unbracketed IPv6 host like "::1:80" leaves a colon in
  // the host and fails.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(addressError(text, "missing port in address"));
  HostPort out;
  size_t hostStart = 0;  // where a stray '[' would begin to count
  size_t hostEnd = 0;    // where a stray ']' would begin to count
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail(addressError(text, "missing ']' in address"));
    if (close + 1 == text.size()) {
      return Fail(addressError(text, "missing port in address"));
    }
    // The last colon must sit right after ']': "[::1]:80:90" fails with too many colons,
    // "[::1]x:80" with a missing port.
    if (close + 1 != colon) {
      if (text[close + 1] == ':') return Fail(addressError(text, "too many colons in address"));
      return Fail(addressError(text, "missing port in address"));
    }
    out.host = std::string(text.substr(1, close - 1));
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return Fail(addressError(text, "too many colons in address"));
    }
  }
  // Only the opening bracket and the closing one before hostEnd are allowed; any other bracket
  // fails, as in "a]b:80" or "[a[b]:80".
  if (text.find('[', hostStart) != std::string_view::npos) {
    return Fail(addressError(text, "unexpected '[' in address"));
  }
  if (text.find(']', hostEnd) != std::string_view::npos) {
    return Fail(addressError(text, "unexpected ']' in address"));
  }
  // An empty port, as in "host:", passes here; ParsePort turns it into 0.
  out.port = std::string(text.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon means an IPv6 literal; brackets keep the port colon last so SplitHostPort can split
  // the result again.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::uint16_t> ParsePort(std::string_view text, std::string_view whole) {
  if (text.empty()) return std::uint16_t{0};
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects signs and spaces and reports overflow past unsigned; 65536 parses but fails
  // the range check.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail(addressError(whole, "invalid port"));
  }
  return static_cast<std::uint16_t>(value);
}

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto hp = SplitHostPort(text);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) return Fail(addressError(text, "missing host"));
  auto ip = IpAddress::Parse(hp->host);
  if (!ip) return Fail(Wrapf(ip.error(), "address {}", text));
  auto port = ParsePort(hp->port, text);
  if (!port) return Fail(port.error());
  return Endpoint(std::move(*ip), *port);
}

Result<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length must cover the whole structure, and memcpy into a local reads it whatever the
  // caller's alignment.
  if (sa != nullptr && sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in.sin_addr, 4);
    return Endpoint(IpAddress::V4(b), ntohs(in.sin_port));
  }
  if (sa != nullptr && sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    // V6 turns an IPv4 peer seen on a dual-stack socket back into IPv4, and a nonzero scope id
    // into a zone name.
    return Endpoint(IpAddress::V6(b, zoneName(in6.sin6_scope_id)), ntohs(in6.sin6_port));
  }
  return Fail(Error(fmt::format("unsupported socket address family {}",
                                sa == nullptr ? -1 : static_cast<int>(sa->sa_family)),
                    ErrorKind::kInvalidArgument));
}

socklen_t Endpoint::ToSockaddr(sockaddr_storage& out) const {
  // Cannot fail: family() gives AF_INET only for IPv4 and AF_INET6 only for IPv6, and neither
  // pairing reaches a failing branch.
  return *ToSockaddr(family(), out);
}

Result<socklen_t> Endpoint::ToSockaddr(int family, sockaddr_storage& out) const {
  // Zeroing first leaves the bytes past the returned length at zero.
  out = sockaddr_storage{};
  auto b = ip_.bytes();
  if (family == AF_INET) {
    if (ip_.Is6()) {
      return Fail(Error(fmt::format("address {}: IPv6 address on an IPv4 socket", String()),
                        ErrorKind::kInvalidArgument));
    }
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, b.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return socklen_t{sizeof in};
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    auto* dst = reinterpret_cast<std::uint8_t*>(&in6.sin6_addr);
    if (ip_.Is4()) {
      std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), dst);
      std::copy(b.begin(), b.end(), dst + 12);
    } else {
      std::copy(b.begin(), b.end(), dst);
      in6.sin6_scope_id = scopeId(ip_.zone());
    }
    std::memcpy(&out, &in6, sizeof in6);
    return socklen_t{sizeof in6};
  }
  return Fail(Error(fmt::format("unsupported socket address family {}", family),
                    ErrorKind::kInvalidArgument));
}

std::string Endpoint::String() const {
  // IPv6 text, zone included, is bracketed so the port colon stays last: "[fe80::1%eth0]:80".
  if (ip_.Is6()) return fmt::format("[{}]:{}", ip_.String(), port_);
  return fmt::format("{}:{}", ip_.String(), port_);
}

}  // namespace ostrel::net

std::size_t std::hash<ostrel::net::IpAddress>::operator()(
    const ostrel::net::IpAddress& ip) const noexcept {
  // The family picks the seed, then each byte in use (4 or 16) is mixed in, so equal addresses
  // hash alike.
  std::size_t h = ip.Is6() ? 0x9e3779b97f4a7c15ULL : 0;
  for (std::uint8_t b : ip.bytes())
    h = (h ^ b) * 0x100000001b3ULL;
  if (!ip.zone().empty()) h ^= std::hash<std::string>{}(ip.zone()) + (h << 6);
  return h;
}

std::size_t std::hash<ostrel::net::Endpoint>::operator()(
    const ostrel::net::Endpoint& ep) const noexcept {
  std::size_t h = std::hash<ostrel::net::IpAddress>{}(ep.ip());
  return (h ^ ep.port()) * 0x100000001b3ULL;
}
