#pragma once

// IP addresses and IP endpoints (address and port), their text forms and
// their socket-address forms.
//
// The text forms are the ones peers, configuration and logs use everywhere:
// "1.2.3.4:80", "[::1]:80", "[fe80::1%eth0]:80". Formatting follows RFC 5952
// for IPv6 (lower case, the longest run of two or more zero groups shortened
// to "::"). An IPv4 address that reaches us as IPv4-mapped IPv6 (a dual-stack
// socket reporting an IPv4 peer) is kept as IPv4, so that one peer has one
// text form whichever socket saw it; it is mapped back when a dual-stack
// socket needs it (ToSockaddr with AF_INET6).
//
// Plain values: copyable, comparable, hashable, no thread-safety concerns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/socket.h>

#include "base/error.h"

namespace ostrel::net {

class IpAddress {
 public:
  // The IPv4 "any" address 0.0.0.0.
  IpAddress() = default;

  static IpAddress V4(std::array<std::uint8_t, 4> bytes);
  static IpAddress V6(const std::array<std::uint8_t, 16>& bytes, std::string zone = {});
  static IpAddress Loopback4() { return V4({127, 0, 0, 1}); }
  static IpAddress Loopback6();

  // A literal address: dotted IPv4, or IPv6 with an optional "%zone".
  // Host names are not addresses (see ResolveEndpoints).
  static Result<IpAddress> Parse(std::string_view text);

  bool Is4() const { return !is6_; }
  bool Is6() const { return is6_; }
  bool IsLoopback() const;
  bool IsUnspecified() const;
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const std::uint8_t> bytes() const;
  const std::string& zone() const { return zone_; }

  // "1.2.3.4", "::1", "fe80::1%eth0".
  std::string String() const;

  bool operator==(const IpAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool is6_ = false;
  std::string zone_;  // IPv6 only; an interface name or number
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" at its last colon.
// The host loses its brackets; an empty host or port is allowed. Errors read
// "address <text>: missing port in address" (also "too many colons", "missing
// ']'", "unexpected '['", "unexpected ']'"), kind kInvalidArgument.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view text);

// "host:port", with the host in brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535; an empty port is 0 (a listener then picks one).
Result<std::uint16_t> ParsePort(std::string_view text, std::string_view whole);

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(IpAddress ip, std::uint16_t port) : ip_(std::move(ip)), port_(port) {}

  // "1.2.3.4:80", "[::1]:80", "[fe80::1%2]:80": a literal address and a
  // port. Host names and an empty host are left to ResolveEndpoints and to
  // the listen and dial functions, which know what they mean.
  static Result<Endpoint> Parse(std::string_view text);

  // From a kernel socket address (AF_INET or AF_INET6).
  static Result<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);

  // Fills `out` for a socket of `family` (AF_INET or AF_INET6) and returns the
  // length to pass to the kernel. An IPv4 endpoint on an AF_INET6 socket
  // becomes IPv4-mapped; an IPv6 endpoint cannot go to an AF_INET socket.
  Result<socklen_t> ToSockaddr(int family, sockaddr_storage& out) const;
  // The same for the endpoint's own family.
  socklen_t ToSockaddr(sockaddr_storage& out) const;

  const IpAddress& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  int family() const { return ip_.Is6() ? AF_INET6 : AF_INET; }

  std::string String() const;

  bool operator==(const Endpoint&) const = default;

 private:
  IpAddress ip_;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::net

template <>
struct std::hash<ostrel::net::IpAddress> {
  std::size_t operator()(const ostrel::net::IpAddress& ip) const noexcept;
};

template <>
struct std::hash<ostrel::net::Endpoint> {
  std::size_t operator()(const ostrel::net::Endpoint& ep) const noexcept;
};
