#pragma once

// One-line texts naming IP packets, for log lines about packets that could
// not be delivered. Pure functions over bytes: any input, however short or
// malformed, yields a text and nothing fails.
//
//   "ip=4, proto=icmp, src=10.0.0.1, dst=10.0.0.2, len=84, icmp_type=echo_request(8), icmp_code=0"
//   "#0{ip=6, proto=udp, src=fd00::1, dst=fd00::2, len=120}; #1{non_ip(...)}; ...+3 more"
//
// Lengths in the texts are those of the range given, not the IP header's
// total-length field, so a truncated read shows as what it is.

#include <cstdint>
#include <span>
#include <string>

namespace ostrel::connection {

// The packet occupying buffer[offset, offset + length); a range outside the
// buffer, or an empty one, gives an "invalid(...)" text.
std::string SummarizePacket(std::span<const std::uint8_t> buffer, std::int64_t offset,
                            std::int64_t length);

// The first `limit` packets of a batch (at least one), then how many were
// left out. A missing offset is 0; a missing length runs to the buffer's end.
std::string SummarizePacketBatch(std::span<const std::span<const std::uint8_t>> buffers,
                                 std::span<const std::int64_t> offsets,
                                 std::span<const std::int64_t> lengths, int limit);

std::string SummarizeIPv4Packet(std::span<const std::uint8_t> p);
// Extension headers are not followed: proto names the first next-header.
std::string SummarizeIPv6Packet(std::span<const std::uint8_t> p);

// "icmp", "tcp", "udp", "icmpv6", or the number in decimal.
std::string IpProtocolName(std::uint8_t proto);

}  // namespace ostrel::connection
