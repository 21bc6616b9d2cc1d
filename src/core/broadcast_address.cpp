/*
 * Computes an IPv4 prefix's directed broadcast address by OR-ing the host-bit mask into the
 * address taken as a big-endian 32-bit number.
 */
#include "core/broadcast_address.h"

namespace ostrel::core {

std::optional<std::array<std::uint8_t, 4>> DirectedBroadcastAddress(const net::Prefix& prefix) {
  if (!prefix.Is4() || prefix.bits() < 0 || prefix.bits() >= 32) return std::nullopt;
  const auto bytes = prefix.address().bytes();
  std::uint32_t address = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                          (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  // Example: /24 gives (1 << 8) - 1 = 0xFF. /0 is handled apart because shifting a 32-bit value by
  // 32 is undefined.
  const std::uint32_t hostBits =
      prefix.bits() == 0 ? ~std::uint32_t{0} : (std::uint32_t{1} << (32 - prefix.bits())) - 1;
  address |= hostBits;
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

}  // namespace ostrel::core
