/*
 * Converts the 12-byte frame header between its struct form and big-endian wire bytes, and renders
 * headers as text for log lines. Encoding and decoding use the same fixed offsets (0, 1, 2, 4, 8),
 * so decoding an encoded header gives back an equal header. The text form names known types and
 * flags and prints anything else numerically rather than refusing it.
 */
#include "yamux/frame.h"

#include <fmt/format.h>

#include "base/byte_order.h"

namespace ostrel::yamux {

// Byte 0 holds the version, byte 1 the type, bytes 2–3 the flags, bytes 4–7 the stream id and
// bytes 8–11 the length, each multi-byte field big-endian.
void EncodeHeader(const Header& header, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = header.version;
  out[1] = header.type;
  StoreBE16(out.data() + 2, header.flags);
  StoreBE32(out.data() + 4, header.streamId);
  StoreBE32(out.data() + 8, header.length);
}

HeaderBytes EncodeHeader(const Header& header) {
  HeaderBytes bytes{};
  EncodeHeader(header, bytes);
  return bytes;
}

Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  Header header;
  header.version = in[0];
  header.type = in[1];
  header.flags = LoadBE16(in.data() + 2);
  header.streamId = LoadBE32(in.data() + 4);
  header.length = LoadBE32(in.data() + 8);
  return header;
}

namespace {

// A byte outside the four enumerators matches no case and falls through to the numeric form, e.g.
// 7 gives "unknown(7)".
std::string TypeName(std::uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::kData: return "Data";
    case FrameType::kWindowUpdate: return "WindowUpdate";
    case FrameType::kPing: return "Ping";
    case FrameType::kGoAway: return "GoAway";
  }
  return fmt::format("unknown({})", type);
}

// Known flags are listed in SYN, ACK, FIN, RST order and the remaining bits are shown together in
// hex: 0x5 gives "SYN|FIN", 0x31 gives "SYN|0x30", and 0 gives "none".
std::string FlagNames(std::uint16_t flags) {
  static constexpr std::pair<std::uint16_t, const char*> kNames[] = {
      {kFlagSYN, "SYN"}, {kFlagACK, "ACK"}, {kFlagFIN, "FIN"}, {kFlagRST, "RST"}};
  std::string out;
  for (const auto& [flag, name] : kNames) {
    if ((flags & flag) == 0) continue;
    if (!out.empty()) out += '|';
    out += name;
  }
  const std::uint16_t unknown = flags & ~(kFlagSYN | kFlagACK | kFlagFIN | kFlagRST);
  if (unknown != 0) {
    if (!out.empty()) out += '|';
    out += fmt::format("{:#x}", unknown);
  }
  return out.empty() ? "none" : out;
}

}  // namespace

std::string DescribeHeader(const Header& header) {
  return fmt::format("version={} type={} flags={} stream={} length={}", header.version,
                     TypeName(header.type), FlagNames(header.flags), header.streamId,
                     header.length);
}

}  // namespace ostrel::yamux
