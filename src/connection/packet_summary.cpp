/*
 * Builds one-line log texts for IP packets from raw bytes. SummarizePacket checks the caller's
 * range, reads the version nibble and hands the slice to the IPv4 or IPv6 summarizer. That
 * summarizer names the protocol and both addresses, and for ICMP also the message type and code.
 * SummarizePacketBatch repeats this for up to limit packets and counts the rest. Each field read
 * sits behind a length check, so short input yields a truncated or invalid text and never reads
 * past the slice.
 */
#include "connection/packet_summary.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include <fmt/format.h>

#include "base/net/endpoint.h"

namespace ostrel::connection {
namespace {

constexpr std::size_t kIPv4MinHeader = 20;
constexpr std::size_t kIPv6Header = 40;
constexpr std::uint8_t kProtoICMP = 1;
constexpr std::uint8_t kProtoICMPv6 = 58;

const char* icmpTypeName(std::uint8_t type) {
  switch (type) {
    case 0: return "echo_reply";
    case 3: return "dest_unreachable";
    case 8: return "echo_request";
    case 11: return "time_exceeded";
    default: return "unknown";
  }
}

const char* icmpv6TypeName(std::uint8_t type) {
  switch (type) {
    case 1: return "dest_unreachable";
    case 3: return "time_exceeded";
    case 128: return "echo_request";
    case 129: return "echo_reply";
    default: return "unknown";
  }
}

std::string ipv4Text(std::span<const std::uint8_t> b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// RFC 5952 text, with IPv4-mapped addresses in dotted decimal.
std::string ipv6Text(std::span<const std::uint8_t> b) {
  std::array<std::uint8_t, 16> bytes{};
  std::copy_n(b.begin(), bytes.size(), bytes.begin());
  return net::IpAddress::V6(bytes).String();
}

}  // namespace

std::string IpProtocolName(std::uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    case 58: return "icmpv6";
    default: return fmt::format("{}", proto);
  }
}

std::string SummarizeIPv4Packet(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kIPv4MinHeader) return fmt::format("ipv4(truncated,len={})", n);
  // The IHL nibble counts 32-bit words, so a first byte of 0x45 gives h = 5 * 4 = 20, the minimum.
  // An IHL below 5, or one reaching past the slice, is reported as invalid and not read further.
  const std::size_t h = std::size_t{p[0] & 0x0fu} * 4;
  if (h < kIPv4MinHeader || h > n) return fmt::format("ipv4(invalid_ihl={},len={})", h, n);
  std::string out = fmt::format("ip=4, proto={}, src={}, dst={}, len={}", IpProtocolName(p[9]),
                                ipv4Text(p.subspan(12, 4)), ipv4Text(p.subspan(16, 4)), n);
  // The ICMP type and code are the first two bytes after the header and its options, at h and h +
  // 1. That is why at least two bytes must follow the header.
  if (p[9] == kProtoICMP && n >= h + 2) {
    fmt::format_to(std::back_inserter(out), ", icmp_type={}({}), icmp_code={}", icmpTypeName(p[h]),
                   p[h], p[h + 1]);
  }
  return out;
}

std::string SummarizeIPv6Packet(std::span<const std::uint8_t> p) {
  const std::size_t n = p.size();
  if (n < kIPv6Header) return fmt::format("ipv6(truncated,len={})", n);
  std::string out = fmt::format("ip=6, proto={}, src={}, dst={}, len={}", IpProtocolName(p[6]),
                                ipv6Text(p.subspan(8, 16)), ipv6Text(p.subspan(24, 16)), n);
  // Type and code are read only when the fixed header's next-header is ICMPv6 itself. They are
  // then bytes 40 and 41, right after the 40-byte header.
  if (p[6] == kProtoICMPv6 && n >= kIPv6Header + 2) {
    fmt::format_to(std::back_inserter(out), ", icmp_type={}({}), icmp_code={}",
                   icmpv6TypeName(p[40]), p[40], p[41]);
  }
  return out;
}

std::string SummarizePacket(std::span<const std::uint8_t> buffer, std::int64_t offset,
                            std::int64_t length) {
  const auto size = static_cast<std::int64_t>(buffer.size());
  // Written so that no sum can overflow, whatever the caller passes.
  if (length <= 0 || offset < 0 || offset >= size || length > size - offset) {
    return fmt::format("invalid(offset={},length={},buf_len={})", offset, length, size);
  }
  auto packet = buffer.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  // The top nibble of the first byte is the version for both families: 0x45 gives 4 and 0x60 gives
  // 6. Anything else falls to the non_ip text.
  const int version = packet[0] >> 4;
  switch (version) {
    case 4: return SummarizeIPv4Packet(packet);
    case 6: return SummarizeIPv6Packet(packet);
    default:
      return fmt::format("non_ip(version={},len={},first_byte=0x{:02x})", version, length,
                         packet[0]);
  }
}

std::string SummarizePacketBatch(std::span<const std::span<const std::uint8_t>> buffers,
                                 std::span<const std::int64_t> offsets,
                                 std::span<const std::int64_t> lengths, int limit) {
  if (buffers.empty()) return "empty";
  // A limit of zero or below still shows one packet. Limit 3 over 5 buffers shows #0 to #2, then
  // "; ...+2 more".
  std::size_t shown = limit <= 0 ? 1 : static_cast<std::size_t>(limit);
  shown = std::min(shown, buffers.size());
  std::string out;
  for (std::size_t i = 0; i < shown; ++i) {
    // offsets and lengths may be shorter than buffers. Each index falls back separately, so a
    // batch may give offsets but no lengths.
    const std::int64_t offset = i < offsets.size() ? offsets[i] : 0;
    // Wrapping arithmetic: a wild offset makes a wild length, which the
    // range check then reports, instead of undefined behaviour.
    const std::int64_t length =
        i < lengths.size()
            ? lengths[i]
            : static_cast<std::int64_t>(static_cast<std::uint64_t>(buffers[i].size()) -
                                        static_cast<std::uint64_t>(offset));
    if (i > 0) out += "; ";
    fmt::format_to(std::back_inserter(out), "#{}{{{}}}", i,
                   SummarizePacket(buffers[i], offset, length));
  }
  if (shown < buffers.size()) {
    fmt::format_to(std::back_inserter(out), "; ...+{} more", buffers.size() - shown);
  }
  return out;
}

}  // namespace ostrel::connection
