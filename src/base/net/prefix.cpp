/*
 * Parses, masks, matches and prints IP prefixes and ranges, working through a 16-byte form in
 * which IPv4 sits as an IPv4-mapped address. parsePrefix takes the family from how the text is
 * written and checks the length, Prefix::Parse turns that into a Prefix, and IpNet builds on
 * Prefix::Masked to hold the cleared address and a byte mask. Contains in both classes first
 * requires the address families to agree, then compares leading bits with samePrefix, in 16-byte
 * form for IPv6 prefixes so that a mapped address lines up with its prefix.
 */
#include "base/net/prefix.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace ostrel::net {
namespace {

using Addr16 = std::array<std::uint8_t, 16>;

// An IPv4 address becomes ::ffff:a.b.c.d, with 0xff in bytes 10 and 11 and the four address bytes
// last; a 16-byte address is copied as it is.
Addr16 toBytes16(const IpAddress& ip) {
  Addr16 out{};
  auto b = ip.bytes();
  if (b.size() == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy(b.begin(), b.end(), out.begin() + 12);
  } else {
    std::copy(b.begin(), b.end(), out.begin());
  }
  return out;
}

// Clears every bit of `bytes` from bit `bits` on.
template <std::size_t N>
void clearHostBits(std::array<std::uint8_t, N>& bytes, int bits) {
  for (std::size_t i = 0; i < N; ++i) {
    // keep is how many leading bits of byte i survive. For bits 20, byte 2 keeps 4 and is masked
    // with 0xff00 >> 4, whose low byte is 0xf0, while every later byte keeps 0 and becomes zero.
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
}

// True when the first `bits` bits of `a` and `b` agree.
bool samePrefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int bits) {
  // Whole bytes are compared first, then only the top bits % 8 bits of the next byte; a length
  // that is a multiple of 8, 128 included, returns before reading that next byte.
  int full = bits / 8;
  if (!std::equal(a.begin(), a.begin() + full, b.begin())) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (a[full] & mask) == (b[full] & mask);
}

// A prefix as written: the family comes from the text, not from the address,
// so that a mapped address written with colons stays IPv6.
struct ParsedPrefix {
  Addr16 bytes{};
  bool is6 = false;
  int bits = 0;
};

Result<ParsedPrefix> parsePrefix(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    return Fail(
        Error(fmt::format("invalid prefix \"{}\": {}", text, reason), ErrorKind::kInvalidArgument));
  };
  // The last slash splits the address from the length, so a text with several slashes leaves the
  // earlier ones in the address part, which then fails in IpAddress::Parse.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  if (addrText.find('%') != std::string_view::npos) {
    return fail("IPv6 zones cannot be present in a prefix");
  }
  auto addr = IpAddress::Parse(addrText);
  if (!addr) return fail(addr.error().message());

  ParsedPrefix out;
  // A mapped address parses as IPv4, but written with colons it names an
  // IPv6 prefix and its length counts 128 bits.
  out.is6 = addrText.find(':') != std::string_view::npos;
  out.bytes = toBytes16(*addr);

  auto badBits = [&] { return fail(fmt::format("bad bits after slash: \"{}\"", bitsText)); };
  // Rejects an empty length and leading zeros such as "08", while "0" alone still passes.
  if (bitsText.empty() || (bitsText.size() > 1 && bitsText[0] == '0')) return badBits();
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec == std::errc::result_out_of_range) return fail("prefix length out of range");
  // from_chars accepts a leading minus for int, so "-1" and "-0" parse and are refused here by
  // their first character; trailing text such as "24x" is refused by the end check.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText[0] == '-') {
    return badBits();
  }
  if (bits > (out.is6 ? 128 : 32)) return fail("prefix length out of range");
  out.bits = bits;
  return out;
}

}  // namespace

// The prefix is marked IPv6 after construction because the constructor takes the family from the
// address, which IpAddress keeps as IPv4 when it is mapped.
Prefix Prefix::V6(const std::array<std::uint8_t, 16>& bytes, int bits) {
  Prefix p(IpAddress::V6(bytes), bits);
  p.is6_ = true;
  return p;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto parsed = parsePrefix(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is6) return V6(parsed->bytes, parsed->bits);
  // An IPv4 prefix takes its address back out of the last four bytes of the 16-byte form.
  return Prefix(
      IpAddress::V4({parsed->bytes[12], parsed->bytes[13], parsed->bytes[14], parsed->bytes[15]}),
      parsed->bits);
}

std::array<std::uint8_t, 16> Prefix::Bytes16() const {
  return toBytes16(address_);
}

Prefix Prefix::Masked() const {
  if (is6_) {
    Addr16 b = Bytes16();
    clearHostBits(b, bits_);
    return V6(b, bits_);
  }
  std::array<std::uint8_t, 4> b{};
  auto src = address_.bytes();
  std::copy(src.begin(), src.begin() + 4, b.begin());
  clearHostBits(b, bits_);
  return Prefix(IpAddress::V4(b), bits_);
}

// A mapped IPv6 prefix reports an IPv4 address, so it matches only IPv4 addresses, compared in
// 16-byte form so that bits counts from the start of the ::ffff form.
bool Prefix::Contains(const IpAddress& ip) const {
  if (ip.Is4() != address_.Is4()) return false;
  if (is6_) return samePrefix(toBytes16(ip), Bytes16(), bits_);
  return samePrefix(ip.bytes(), address_.bytes(), bits_);
}

std::string Prefix::String() const {
  // Restores the mapped spelling that address().String() would otherwise print as plain IPv4.
  if (is6_ && address_.Is4()) return fmt::format("::ffff:{}/{}", address_.String(), bits_);
  return fmt::format("{}/{}", address_.String(), bits_);
}

// mask_ is filled across all 16 bytes, eight ones per byte until the bits run out: bits 20 gives
// ff ff f0 followed by zeros. mask() exposes only the first 4 bytes for IPv4.
IpNet::IpNet(const Prefix& prefix) {
  Prefix masked = prefix.Masked();
  ip_ = masked.address();
  bits_ = masked.bits();
  is6_ = masked.Is6();
  int maskBits = bits_;
  for (auto& byte : mask_) {
    int ones = std::clamp(maskBits, 0, 8);
    byte = static_cast<std::uint8_t>(0xff00u >> ones);
    maskBits -= ones;
  }
}

Result<IpNet> IpNet::ParseCIDR(std::string_view text) {
  auto prefix = Prefix::Parse(text);
  if (!prefix) {
    // The reason Prefix::Parse gave is dropped; only the text is reported.
    return Fail(Error(fmt::format("invalid CIDR address: {}", text), ErrorKind::kInvalidArgument));
  }
  return IpNet(*prefix);
}

std::span<const std::uint8_t> IpNet::mask() const {
  return {mask_.data(), is6_ ? std::size_t{16} : std::size_t{4}};
}

std::array<std::uint8_t, 16> IpNet::Bytes16() const {
  return toBytes16(ip_);
}

bool IpNet::Contains(const IpAddress& ip) const {
  if (ip.Is4() != ip_.Is4()) return false;
  if (is6_) return samePrefix(toBytes16(ip), Bytes16(), bits_);
  return samePrefix(ip.bytes(), ip_.bytes(), bits_);
}

std::string IpNet::String() const {
  if (is6_ && ip_.Is4()) return fmt::format("::ffff:{}/{}", ip_.String(), bits_);
  return fmt::format("{}/{}", ip_.String(), bits_);
}

}  // namespace ostrel::net
