/*
 * Parses and writes WebSocket frame headers, masks payloads and checks the order of a peer's
 * frames. ParseFrameHeader first works out, from the first two bytes, how many header bytes the
 * length form and the mask flag need, and answers nullopt until that many have arrived.
 * SerializeFrameHeader reverses it with the shortest length form. MessageTracker keeps state
 * across calls and must be given each parsed header in arrival order.
 */
#include "transport/websocket/frame.h"

#include <cstring>
#include <string>

#include "base/byte_order.h"

namespace ostrel::transport::websocket {
namespace {

constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Casting first lets the switch list the enum's members; any 4-bit value that matches none, such
// as 3 or 0xB, falls through to false.
bool KnownOpcode(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong: return true;
  }
  return false;
}

}  // namespace

Error ProtocolError(std::string_view what) {
  return Errorf("websocket protocol error: {}", what);
}

Result<std::optional<ParsedHeader>> ParseFrameHeader(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return std::optional<ParsedHeader>();
  const std::uint8_t b0 = data[0];
  const std::uint8_t b1 = data[1];
  if ((b0 & kReservedBits) != 0) return Fail(ProtocolError("reserved bits set"));
  const std::uint8_t op = b0 & kOpcodeBits;
  if (!KnownOpcode(op)) return Fail(ProtocolError(fmt::format("unknown opcode {}", op)));

  ParsedHeader parsed;
  FrameHeader& h = parsed.header;
  h.fin = (b0 & kFinBit) != 0;
  h.opcode = static_cast<Opcode>(op);
  const bool masked = (b1 & kMaskBit) != 0;
  const std::uint8_t len7 = b1 & kLengthBits;

  // Example: a second byte of 0xFE (mask set, length code 126) needs 2 + 2 + 4 = 8 bytes before
  // the length or key is read.
  std::size_t need = 2;
  if (len7 == kLength16) need += 2;
  if (len7 == kLength64) need += 8;
  if (masked) need += 4;
  // Control frames are checked on the first two bytes, before waiting for
  // the rest, so that a bad one is refused as early as possible.
  if (IsControl(h.opcode)) {
    if (!h.fin) return Fail(ProtocolError("fragmented control frame"));
    if (len7 > kMaxControlPayload) return Fail(ProtocolError("control frame too long"));
  }
  if (data.size() < need) return std::optional<ParsedHeader>();

  std::size_t at = 2;
  if (len7 == kLength16) {
    h.length = LoadBE16(data.data() + at);
    at += 2;
  } else if (len7 == kLength64) {
    h.length = LoadBE64(data.data() + at);
    if ((h.length >> 63) != 0) return Fail(ProtocolError("frame length has its top bit set"));
    at += 8;
  } else {
    h.length = len7;
  }
  if (masked) {
    MaskKey key;
    std::memcpy(key.data(), data.data() + at, key.size());
    h.mask = key;
    at += 4;
  }
  parsed.size = at;
  return std::optional<ParsedHeader>(parsed);
}

std::size_t SerializeFrameHeader(const FrameHeader& header,
                                 std::span<std::uint8_t, kMaxFrameHeaderSize> out) {
  out[0] = static_cast<std::uint8_t>((header.fin ? kFinBit : 0) |
                                     static_cast<std::uint8_t>(header.opcode));
  const std::uint8_t maskBit = header.mask ? kMaskBit : 0;
  std::size_t at = 2;
  // Example: length 125 fits the seven bits, 200 takes code 126 plus two bytes, and 70000 takes
  // code 127 plus eight, so a masked header is 6, 8 or 14 bytes. Reserved bits are never set.
  if (header.length < kLength16) {
    out[1] = static_cast<std::uint8_t>(maskBit | header.length);
  } else if (header.length <= 0xFFFF) {
    out[1] = maskBit | kLength16;
    StoreBE16(out.data() + at, static_cast<std::uint16_t>(header.length));
    at += 2;
  } else {
    out[1] = maskBit | kLength64;
    StoreBE64(out.data() + at, header.length);
    at += 8;
  }
  if (header.mask) {
    std::memcpy(out.data() + at, header.mask->data(), header.mask->size());
    at += 4;
  }
  return at;
}

void ApplyMask(std::span<std::uint8_t> data, const MaskKey& key, std::uint64_t offset) {
  // The key turned so that rotated[0] applies to data[0].
  std::array<std::uint8_t, 8> rotated;
  // Example: offset 5 gives key[1], key[2], key[3], key[0], then the same four again, so every
  // eight-byte block starts at the same phase.
  for (std::size_t i = 0; i < rotated.size(); ++i)
    rotated[i] = key[(offset + i) & 3];
  std::uint64_t word;
  std::memcpy(&word, rotated.data(), sizeof word);

  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // memcpy copies bytes in memory order both ways, so the XOR does not depend on the host's byte
  // order or alignment.
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    v ^= word;
    std::memcpy(p, &v, sizeof v);
  }
  for (std::size_t i = 0; i < n; ++i)
    p[i] ^= rotated[i];
}

Result<Opcode> MessageTracker::OnFrame(const FrameHeader& header) {
  if (header.mask.has_value() != expectMasked_)
    return Fail(ProtocolError(expectMasked_ ? "client frame not masked" : "server frame masked"));
  // Control frames return before message state is read or changed, which lets them sit between
  // fragments.
  if (IsControl(header.opcode)) return header.opcode;

  if (header.opcode == Opcode::kContinuation) {
    if (!inMessage_) return Fail(ProtocolError("continuation frame outside a message"));
    messageSize_ += header.length;
  } else {
    if (inMessage_) return Fail(ProtocolError("new message inside a fragmented message"));
    messageOpcode_ = header.opcode;
    messageSize_ = header.length;
  }
  // Lengths are below 2^63 each, so the sum cannot wrap before the check.
  if (messageSize_ > kMaxMessageSize)
    return Fail(ProtocolError(fmt::format("message larger than {} bytes", kMaxMessageSize)));
  // A frame with fin leaves no message open. Each continuation returns the opcode stored from its
  // message's first fragment.
  inMessage_ = !header.fin;
  return messageOpcode_;
}

}  // namespace ostrel::transport::websocket
