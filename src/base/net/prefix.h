#pragma once

// IP prefixes and address ranges, the two ways an interface address or a
// route is written.
//
// A Prefix is an address and a prefix length with the address kept exactly as
// written, host bits included: "172.16.0.1/24" is the interface address
// 172.16.0.1 on a /24, and a route "10.1.2.3/16" is handed to the kernel as
// written. An IpNet is an address range: the address with its host bits
// cleared and a mask, as a route table keys it ("10.1.2.3/16" becomes
// 10.1.0.0 with mask 255.255.0.0).
//
// Plain values: copyable, comparable, no thread-safety concerns.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/endpoint.h"

namespace ostrel::net {

class Prefix {
 public:
  // 0.0.0.0/0.
  Prefix() = default;
  // `bits` must be within 0..32 for IPv4 and 0..128 for IPv6.
  Prefix(IpAddress address, int bits) : address_(std::move(address)), bits_(bits) {}

  // "address/length": a literal IPv4 or IPv6 address without zone, a slash and
  // a decimal length without sign or leading zeros within the family's range.
  // A text without a length does not parse. Errors read
  // "invalid prefix \"<text>\": <reason>", kind kInvalidArgument.
  static Result<Prefix> Parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  int bits() const { return bits_; }
  bool Is4() const { return address_.Is4(); }

  // The same prefix with the host bits cleared.
  Prefix Masked() const;
  // True when `ip` is of the same family and its first bits() bits equal the
  // address's.
  bool Contains(const IpAddress& ip) const;

  // "172.16.0.1/24", "fd00::1/64".
  std::string String() const;

  bool operator==(const Prefix&) const = default;

 private:
  IpAddress address_;
  int bits_ = 0;
};

class IpNet {
 public:
  // 0.0.0.0/0.
  IpNet() = default;
  // The range of `prefix`: its address with the host bits cleared.
  explicit IpNet(const Prefix& prefix);

  // "address/length" as Prefix::Parse accepts it, turned into its range.
  // Errors read "invalid CIDR address: <text>", kind kInvalidArgument.
  static Result<IpNet> ParseCIDR(std::string_view text);

  // Host bits cleared.
  const IpAddress& ip() const { return ip_; }
  // 4 bytes for IPv4, 16 for IPv6; leading one bits then zero bits.
  std::span<const std::uint8_t> mask() const;
  int bits() const { return bits_; }

  bool Contains(const IpAddress& ip) const;

  // "10.1.0.0/16".
  std::string String() const;

  bool operator==(const IpNet&) const = default;

 private:
  IpAddress ip_;
  std::array<std::uint8_t, 16> mask_{};
  int bits_ = 0;
};

}  // namespace ostrel::net
