#pragma once

// Hand-built IP packets for tests that push packets through the packet path
// or into a real interface.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::test_support {

// An IPv4 packet of `size` bytes to `dst` (below 20, the header cut short);
// `tag` goes into the identification field so that tests can tell packets
// apart.
inline std::vector<std::uint8_t> IPv4Packet(std::array<std::uint8_t, 4> dst, std::uint8_t tag = 0,
                                            std::size_t size = 28) {
  std::vector<std::uint8_t> p(std::max<std::size_t>(size, 20), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(size >> 8);
  p[3] = static_cast<std::uint8_t>(size);
  p[5] = tag;
  p[8] = 64;
  p[9] = 17;
  p[12] = 172;
  p[13] = 16;
  p[14] = 0;
  p[15] = 1;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p.resize(size);
  return p;
}

// The one's-complement sum of 16-bit words used by the IPv4 header.
inline std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes an IPv4/UDP packet (header checksum set, UDP checksum 0) carrying
// `payload` into `out` from its start; returns its length.
inline std::size_t BuildUdp4(std::span<std::uint8_t> out, std::array<std::uint8_t, 4> source,
                             std::array<std::uint8_t, 4> destination, std::uint16_t sourcePort,
                             std::uint16_t destinationPort, std::span<const std::uint8_t> payload) {
  const std::size_t total = 20 + 8 + payload.size();
  std::fill(out.begin(), out.begin() + 28, 0);
  out[0] = 0x45;
  out[2] = static_cast<std::uint8_t>(total >> 8);
  out[3] = static_cast<std::uint8_t>(total);
  out[8] = 64;  // TTL
  out[9] = 17;  // UDP
  std::copy(source.begin(), source.end(), out.begin() + 12);
  std::copy(destination.begin(), destination.end(), out.begin() + 16);
  std::uint16_t checksum = InternetChecksum(out.first(20));
  out[10] = static_cast<std::uint8_t>(checksum >> 8);
  out[11] = static_cast<std::uint8_t>(checksum);
  out[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  out[21] = static_cast<std::uint8_t>(sourcePort);
  out[22] = static_cast<std::uint8_t>(destinationPort >> 8);
  out[23] = static_cast<std::uint8_t>(destinationPort);
  out[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  out[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 28);
  return total;
}

// An IPv4/UDP packet carrying `payload`, built by BuildUdp4.
inline std::vector<std::uint8_t> Udp4Packet(std::array<std::uint8_t, 4> source,
                                            std::uint16_t sourcePort,
                                            std::array<std::uint8_t, 4> destination,
                                            std::uint16_t destinationPort,
                                            const std::string& payload) {
  std::vector<std::uint8_t> packet(28 + payload.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
  BuildUdp4(packet, source, destination, sourcePort, destinationPort,
            std::span(bytes, payload.size()));
  return packet;
}

}  // namespace ostrel::test_support
