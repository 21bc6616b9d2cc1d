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
// An IPv6 prefix written over an IPv4-mapped address ("::ffff:10.1.0.0/112")
// stays an IPv6 prefix: its length counts 128 bits and String() writes it in
// mapped form. Since IpAddress keeps such an address as IPv4, address() and
// ip() then report the IPv4 address; Is6() and Bytes16() tell the whole story.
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
  Prefix(IpAddress address, int bits)
      : address_(std::move(address)), bits_(bits), is6_(address_.Is6()) {}

  // "address/length": a literal IPv4 or IPv6 address without zone, a slash and
  // a decimal length without sign or leading zeros within the family's range.
  // A text without a length does not parse. Errors read
  // "invalid prefix \"<text>\": <reason>", kind kInvalidArgument.
  static Result<Prefix> Parse(std::string_view text);

  const IpAddress& address() const { return address_; }
  int bits() const { return bits_; }
  bool Is4() const { return !is6_; }
  bool Is6() const { return is6_; }
  // The address in 128-bit form, IPv4 as IPv4-mapped IPv6.
  std::array<std::uint8_t, 16> Bytes16() const;

  // The same prefix with the host bits cleared.
  Prefix Masked() const;
  // True when `ip` is of the same family as address() and its first bits()
  // bits equal the address's (in 128-bit form for an IPv6 prefix over a
  // mapped address).
  bool Contains(const IpAddress& ip) const;

  // "172.16.0.1/24", "fd00::1/64".
  std::string String() const;

  bool operator==(const Prefix&) const = default;

 private:
  friend class IpNet;
  // An IPv6 prefix over the 128-bit address `bytes`, kept as IPv6 even when
  // the address is IPv4-mapped.
  static Prefix V6(const std::array<std::uint8_t, 16>& bytes, int bits);

  IpAddress address_;
  int bits_ = 0;
  bool is6_ = false;  // the family of the prefix, not always of address_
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
  bool Is4() const { return !is6_; }
  bool Is6() const { return is6_; }
  // The range's address in 128-bit form, IPv4 as IPv4-mapped IPv6.
  std::array<std::uint8_t, 16> Bytes16() const;

  // True when `ip` is of the same family as ip() and lies in the range.
  bool Contains(const IpAddress& ip) const;

  // "10.1.0.0/16".
  std::string String() const;

  bool operator==(const IpNet&) const = default;

 private:
  IpAddress ip_;
  std::array<std::uint8_t, 16> mask_{};
  int bits_ = 0;
  bool is6_ = false;
};

}  // namespace ostrel::net
