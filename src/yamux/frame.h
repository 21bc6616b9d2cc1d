#pragma once

// The multiplexer's frame header: 12 bytes in network byte order, followed by
// `length` payload bytes for data frames only.
//
//   version (1) | type (1) | flags (2) | stream id (4) | length (4)
//
// For a window update `length` is the window delta, for a ping the opaque
// value the answer echoes, for a go-away the reason code. Stream 0 stands for
// the session itself (pings and go-aways); the opener's role fixes the parity
// of every other stream number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ostrel::yamux {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Both ends assume this window for every new stream until told otherwise.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};

inline constexpr std::uint16_t kFlagSYN = 0x1;
inline constexpr std::uint16_t kFlagACK = 0x2;
inline constexpr std::uint16_t kFlagFIN = 0x4;
inline constexpr std::uint16_t kFlagRST = 0x8;

enum class GoAwayCode : std::uint32_t {
  kNormal = 0,
  kProtocolError = 1,
  kInternalError = 2,
};

// A header as it travels: `type` stays a raw byte so that a frame of an
// unknown type can be decoded and refused by whoever interprets it.
struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;

  bool Has(std::uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

inline Header MakeHeader(FrameType type, std::uint16_t flags, std::uint32_t streamId,
                         std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, streamId, length};
}

void EncodeHeader(const Header& header, std::span<std::uint8_t, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& header);
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

// "type=Data flags=SYN|FIN stream=3 length=10", for log lines.
std::string DescribeHeader(const Header& header);

}  // namespace ostrel::yamux
