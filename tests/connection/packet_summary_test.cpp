/*
 * Tests SummarizePacket, IpProtocolName and SummarizePacketBatch by building IPv4 and IPv6 packets
 * byte by byte and comparing the exact text returned. The parameterized cases cover protocol
 * names, ICMP type names, truncation, bad header lengths, IPv6 address forms and first bytes that
 * are not IP. Other tests cover rejected offset and length ranges, a packet sitting inside a
 * larger buffer, protocol numbers, and batch limits with offset and length lists shorter than the
 * buffer list. The ipv4 and ipv6 helpers set only the version, header length, protocol and
 * addresses; every other header byte is zero.
 */
#include "connection/packet_summary.h"

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::connection {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 packet from 10.0.0.1 to 10.0.0.2 with a 20-byte header and
// `payload` after it.
Bytes ipv4(std::uint8_t proto, Bytes payload = {}, std::uint8_t firstByte = 0x45) {
  // Twenty bytes is the smallest IPv4 header. The default firstByte 0x45 is version 4 with IHL 5
  // (5 × 4 = 20 bytes). Passing 0x46 claims 24 bytes, so the first four payload bytes become
  // options.
  Bytes p(20, 0);
  p[0] = firstByte;
  // Byte 9 is the IPv4 protocol field, e.g. 1 for ICMP or 17 for UDP.
  p[9] = proto;
  // Bytes 12 to 15 are the source address. Only the first and last are set, giving 10.0.0.1. The
  // comma makes this two assignments on one line.
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = 2;
  // The expected len is 20 plus the payload size, e.g. 22 for a two-byte payload.
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// An IPv6 packet with the given addresses, next header and payload.
Bytes ipv6(std::uint8_t next, const Bytes& src, const Bytes& dst, Bytes payload = {}) {
  // The fixed IPv6 header is 40 bytes. 0x60 puts version 6 in the high nibble, byte 6 is the next
  // header, and the 16-byte source and destination start at bytes 8 and 24.
  Bytes p(40, 0);
  p[0] = 0x60;
  p[6] = next;
  std::copy(src.begin(), src.end(), p.begin() + 8);
  std::copy(dst.begin(), dst.end(), p.begin() + 24);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// Only the first and last bytes are set, which the summary prints as fd00::1 and fd00::2.
const Bytes kFd00_1 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kFd00_2 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

struct PacketCase {
  std::string name;
  Bytes bytes;
  std::string want;
};

// Each PacketCase runs as its own test, named by the lambda at the end of the instantiation.
class SummarizePacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(SummarizePacketTest, WholeBuffer) {
  const auto& c = GetParam();
  EXPECT_EQ(SummarizePacket(c.bytes, 0, static_cast<std::int64_t>(c.bytes.size())), c.want);
}

const char* const kV4Head = "ip=4, proto=icmp, src=10.0.0.1, dst=10.0.0.2";

// An ICMP type appears only when two bytes follow the header: Icmp4OneByteOfIcmp shows none. With
// IHL 6 the type is read at byte 24. A header-length nibble of 4 gives 16, below 20; a nibble of 6
// gives 24, which is past a 22-byte packet. IPv6 zero runs: of two equal runs the first is
// compressed, and otherwise the longer run (2001:db8:0:0:1::). A mapped address prints dotted
// without a prefix, while a compatible one stays hex (::102:304). The non-IP version is the high
// nibble, so 0xfa gives 15.
INSTANTIATE_TEST_SUITE_P(
    Packets, SummarizePacketTest,
    ::testing::Values(
        PacketCase{"Icmp4HeaderOnly", ipv4(1), std::string(kV4Head) + ", len=20"},
        PacketCase{"Icmp4OneByteOfIcmp", ipv4(1, {8}), std::string(kV4Head) + ", len=21"},
        PacketCase{"Icmp4EchoRequest", ipv4(1, {8, 0}),
                   std::string(kV4Head) + ", len=22, icmp_type=echo_request(8), icmp_code=0"},
        PacketCase{"Icmp4EchoReply", ipv4(1, {0, 0, 1, 2}),
                   std::string(kV4Head) + ", len=24, icmp_type=echo_reply(0), icmp_code=0"},
        PacketCase{"Icmp4DestUnreachable", ipv4(1, {3, 3}),
                   std::string(kV4Head) + ", len=22, icmp_type=dest_unreachable(3), icmp_code=3"},
        PacketCase{"Icmp4TimeExceeded", ipv4(1, {11, 1}),
                   std::string(kV4Head) + ", len=22, icmp_type=time_exceeded(11), icmp_code=1"},
        PacketCase{"Icmp4UnknownType", ipv4(1, {42, 7}),
                   std::string(kV4Head) + ", len=22, icmp_type=unknown(42), icmp_code=7"},
        // The ICMP header starts after the options, not at byte 20.
        PacketCase{"Icmp4AfterOptions", ipv4(1, {1, 1, 1, 1, 8, 0}, 0x46),
                   std::string(kV4Head) + ", len=26, icmp_type=echo_request(8), icmp_code=0"},
        PacketCase{"Icmp4OptionsButNoIcmp", ipv4(1, {8, 0, 0, 0}, 0x46),
                   std::string(kV4Head) + ", len=24"},
        PacketCase{"Udp4", ipv4(17, {1, 2, 3}),
                   "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=23"},
        PacketCase{"Tcp4NoIcmpItems", ipv4(6, {8, 0}),
                   "ip=4, proto=tcp, src=10.0.0.1, dst=10.0.0.2, len=22"},
        PacketCase{"Ipv4UnknownProto", ipv4(47),
                   "ip=4, proto=47, src=10.0.0.1, dst=10.0.0.2, len=20"},
        PacketCase{"Ipv4Truncated", Bytes(19, 0x45), "ipv4(truncated,len=19)"},
        PacketCase{"Ipv4IhlTooSmall", ipv4(1, {}, 0x44), "ipv4(invalid_ihl=16,len=20)"},
        PacketCase{"Ipv4IhlPastEnd", ipv4(1, {0, 0}, 0x46), "ipv4(invalid_ihl=24,len=22)"},
        PacketCase{"Icmp6EchoRequest", ipv6(58, kFd00_1, kFd00_2, {128, 0}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=42, "
                   "icmp_type=echo_request(128), icmp_code=0"},
        PacketCase{"Icmp6EchoReply", ipv6(58, kFd00_1, kFd00_2, {129, 0}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=42, "
                   "icmp_type=echo_reply(129), icmp_code=0"},
        PacketCase{"Icmp6DestUnreachable", ipv6(58, kFd00_1, kFd00_2, {1, 4}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=42, "
                   "icmp_type=dest_unreachable(1), icmp_code=4"},
        PacketCase{"Icmp6TimeExceeded", ipv6(58, kFd00_1, kFd00_2, {3, 0}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=42, "
                   "icmp_type=time_exceeded(3), icmp_code=0"},
        PacketCase{"Icmp6UnknownType", ipv6(58, kFd00_1, kFd00_2, {8, 0}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=42, "
                   "icmp_type=unknown(8), icmp_code=0"},
        PacketCase{"Icmp6OneByteOnly", ipv6(58, kFd00_1, kFd00_2, {128}),
                   "ip=6, proto=icmpv6, src=fd00::1, dst=fd00::2, len=41"},
        // IPv4's ICMP is not ICMPv6: proto 1 in an IPv6 packet gets no type.
        PacketCase{"Ipv6WithIcmp4Proto", ipv6(1, kFd00_1, kFd00_2, {8, 0}),
                   "ip=6, proto=icmp, src=fd00::1, dst=fd00::2, len=42"},
        PacketCase{"Ipv6Udp", ipv6(17, kFd00_1, kFd00_2, {0, 0, 0}),
                   "ip=6, proto=udp, src=fd00::1, dst=fd00::2, len=43"},
        // Hop-by-hop options are named, not followed.
        PacketCase{"Ipv6ExtensionHeaderNotFollowed", ipv6(0, kFd00_1, kFd00_2, {58, 0}),
                   "ip=6, proto=0, src=fd00::1, dst=fd00::2, len=42"},
        PacketCase{"Ipv6Truncated", Bytes(39, 0x60), "ipv6(truncated,len=39)"},
        PacketCase{"Ipv6AddressForms",
                   ipv6(6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
                        {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}),
                   "ip=6, proto=tcp, src=2001:db8::1:0:0:1, dst=2001:db8:0:0:1::, len=40"},
        PacketCase{"Ipv6MappedAndUnspecified",
                   ipv6(6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, Bytes(16, 0)),
                   "ip=6, proto=tcp, src=192.0.2.1, dst=::, len=40"},
        PacketCase{"Ipv6CompatibleIsNotDotted",
                   ipv6(6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
                        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                   "ip=6, proto=tcp, src=::102:304, dst=::1, len=40"},
        PacketCase{"ZeroFirstByte", Bytes{0x00, 1, 2}, "non_ip(version=0,len=3,first_byte=0x00)"},
        PacketCase{"VersionFifteen", Bytes{0xfa}, "non_ip(version=15,len=1,first_byte=0xfa)"}),
    [](const auto& info) { return info.param.name; });

// Every range is rejected: a zero or negative length, a negative offset, or an end past buf_len.
// In the INT64_MAX case, offset plus length would overflow int64 and must still be reported as
// invalid.
TEST(SummarizePacket, InvalidRanges) {
  // Filling with 0x45 makes any accepted range look like IPv4, so these cases expect the
  // invalid(...) text instead.
  const Bytes buf(100, 0x45);
  struct Case {
    std::int64_t offset, length;
    std::string want;
  } cases[] = {
      {10, 0, "invalid(offset=10,length=0,buf_len=100)"},
      {0, -1, "invalid(offset=0,length=-1,buf_len=100)"},
      {-1, 10, "invalid(offset=-1,length=10,buf_len=100)"},
      {100, 1, "invalid(offset=100,length=1,buf_len=100)"},
      {90, 11, "invalid(offset=90,length=11,buf_len=100)"},
      {1, INT64_MAX, fmt::format("invalid(offset=1,length={},buf_len=100)", INT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizePacket(buf, c.offset, c.length), c.want) << c.offset << "," << c.length;
  }
  // For an empty buffer, any positive length runs past the end.
  EXPECT_EQ(SummarizePacket({}, 0, 1), "invalid(offset=0,length=1,buf_len=0)");
}

TEST(SummarizePacket, RangeInsideLargerBuffer) {
  // The packet sits after a 4-byte prefix and is followed by junk; only the
  // range counts, both for the version and for len.
  Bytes buf = {0xff, 0xff, 0xff, 0xff};
  // ipv4(17) is exactly 20 bytes, so the 0xee junk starts at buffer offset 24.
  Bytes pkt = ipv4(17);
  buf.insert(buf.end(), pkt.begin(), pkt.end());
  buf.insert(buf.end(), 30, 0xee);
  EXPECT_EQ(SummarizePacket(buf, 4, 20), "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=20");
  // Ten bytes are fewer than the 20-byte minimum, which gives the truncated form with the range's
  // length.
  EXPECT_EQ(SummarizePacket(buf, 4, 10), "ipv4(truncated,len=10)");
  // The version is the high nibble of 0xee, which is 14.
  EXPECT_EQ(SummarizePacket(buf, 24, 5), "non_ip(version=14,len=5,first_byte=0xee)");
}

// Protocols 1, 6, 17 and 58 are named; any other number is printed in decimal.
TEST(IpProtocolName, KnownAndNumeric) {
  EXPECT_EQ(IpProtocolName(1), "icmp");
  EXPECT_EQ(IpProtocolName(6), "tcp");
  EXPECT_EQ(IpProtocolName(17), "udp");
  EXPECT_EQ(IpProtocolName(58), "icmpv6");
  EXPECT_EQ(IpProtocolName(0), "0");
  EXPECT_EQ(IpProtocolName(255), "255");
}

// Views each buffer as a span. The offsets and lengths lists may be shorter than bufs.
std::string batch(const std::vector<Bytes>& bufs, const std::vector<std::int64_t>& offsets,
                  const std::vector<std::int64_t>& lengths, int limit) {
  std::vector<std::span<const std::uint8_t>> spans(bufs.begin(), bufs.end());
  return SummarizePacketBatch(spans, offsets, lengths, limit);
}

// Entries are joined as "#i{summary}" with "; ". Entries beyond the limit collapse into "...+N
// more", where N is the count minus the limit. A limit of zero or less acts as 1, and an empty
// list gives "empty".
TEST(SummarizePacketBatch, Cases) {
  const Bytes a = ipv4(17);
  const Bytes b = {0x00, 0x01};
  const std::string aText = "ip=4, proto=udp, src=10.0.0.1, dst=10.0.0.2, len=20";
  const std::string bText = "non_ip(version=0,len=2,first_byte=0x00)";
  // In ShortLengths, buffer #1 at offset 1 runs to its end (bytes 0, 1), which reads as non-IP
  // version 0 with len 2. Buffer #2 at offset 2 is the single byte 0x60, an IPv6 packet truncated
  // at len 1. In OffsetPastEnd, the implied length is 2 − 5 = −3.
  struct Case {
    std::string name;
    std::vector<Bytes> bufs;
    std::vector<std::int64_t> offsets, lengths;
    int limit;
    std::string want;
  } cases[] = {
      {"Empty", {}, {}, {}, 5, "empty"},
      {"FiveLimitTwo",
       {a, b, a, b, a},
       {},
       {},
       2,
       "#0{" + aText + "}; #1{" + bText + "}; ...+3 more"},
      {"ZeroLimitIsOne", {a, b}, {}, {}, 0, "#0{" + aText + "}; ...+1 more"},
      {"NegativeLimitIsOne", {b}, {}, {}, -3, "#0{" + bText + "}"},
      {"LimitAboveCount", {a, b}, {}, {}, 10, "#0{" + aText + "}; #1{" + bText + "}"},
      // Lengths shorter than the list: the rest run from offset to the end.
      {"ShortLengths",
       {a, Bytes{0xff, 0x00, 0x01}, Bytes{0xff, 0xff, 0x60}},
       {0, 1, 2},
       {20},
       3,
       "#0{" + aText + "}; #1{" + bText + "}; #2{ipv6(truncated,len=1)}"},
      {"NoOffsetsButLengths", {a}, {}, {19}, 1, "#0{ipv4(truncated,len=19)}"},
      {"OffsetPastEnd", {b}, {5}, {}, 1, "#0{invalid(offset=5,length=-3,buf_len=2)}"},
      {"EmptyBufferInBatch", {Bytes{}}, {}, {}, 1, "#0{invalid(offset=0,length=0,buf_len=0)}"},
  };
  // Streaming the case name identifies which table entry failed.
  for (const auto& c : cases) {
    EXPECT_EQ(batch(c.bufs, c.offsets, c.lengths, c.limit), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::connection
