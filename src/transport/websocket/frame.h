#pragma once

// The WebSocket framing (RFC 6455 section 5) without any I/O: frame headers
// in both directions, payload masking, and the rules a sequence of frames
// must follow (fragments of one message in order, control frames short and
// whole, masking by clients only, a cap on the size of one message).
//
// The connection (websocket_conn.h) feeds received bytes through these
// functions; the fuzz target and the tests drive them directly.
//
// Pure values and functions; no thread-safety concerns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace ostrel::transport::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

constexpr bool IsControl(Opcode op) {
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

// 2 bytes, 8 bytes of extended length and a 4-byte mask at most.
inline constexpr std::size_t kMaxFrameHeaderSize = 14;
inline constexpr std::size_t kMaxControlPayload = 125;
// Largest message accepted from a peer, all fragments together. Nothing is
// ever allocated from a length field, but a peer announcing more than this is
// not speaking our protocol.
inline constexpr std::uint64_t kMaxMessageSize = 16u << 20;

// Close status codes (RFC 6455 section 7.4.1) that this side sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  std::optional<MaskKey> mask;  // present on frames a client sends
  std::uint64_t length = 0;     // payload bytes

  bool operator==(const FrameHeader&) const = default;
};

struct ParsedHeader {
  FrameHeader header;
  std::size_t size = 0;  // bytes the header took
};

// Reads a frame header from the start of `data`. nullopt when `data` holds
// only part of one. Refuses reserved bits, unknown opcodes, fragmented or
// long control frames and 64-bit lengths with the top bit set; the errors
// read "websocket protocol error: ...".
Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const std::uint8_t> data);

// Writes `header` in its shortest form and returns its size.
std::size_t SerializeFrameHeader(const FrameHeader& header,
                                 std::span<std::uint8_t, kMaxFrameHeaderSize> out);

// XORs `data` with `key`; `offset` is the position of data[0] within the
// frame's payload, so that a payload can be unmasked in pieces.
void ApplyMask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset);

// Where a peer stands in its sequence of messages, and the checks each new
// frame header must pass against it. Control frames may come between the
// fragments of a message and leave it untouched.
class MessageTracker {
 public:
  // `expectMasked`: true on the server side, where every frame from the
  // client must be masked; false on the client side, where none may be.
  explicit MessageTracker(bool expectMasked) : expectMasked_(expectMasked) {}

  // Accounts for a frame whose header was just read. For a data frame the
  // result is the opcode of the message it belongs to (text or binary); for
  // a control frame its own opcode.
  Result<Opcode> OnFrame(const FrameHeader& header);

  // True between the first and the final fragment of a message.
  bool InMessage() const { return inMessage_; }

 private:
  const bool expectMasked_;
  bool inMessage_ = false;
  Opcode messageOpcode_ = Opcode::kBinary;
  std::uint64_t messageSize_ = 0;
};

// The "websocket protocol error: <what>" error every refused frame gives.
Error ProtocolError(std::string_view what);

}  // namespace ostrel::transport::websocket
