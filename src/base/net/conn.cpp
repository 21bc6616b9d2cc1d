/*
 * Gives Conn and PacketConn default batch and combined-deadline methods built on their single-item
 * virtuals, so a transport overrides them only where it can do better.
 */
#include "base/net/conn.h"

namespace ostrel::net {

Result<std::size_t> Conn::WriteV(std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (auto part : parts) {
    // Empty parts are skipped; the first failing Write ends the loop with its error.
    if (part.empty()) continue;
    auto n = Write(part);
    if (!n) return n;
    total += *n;
  }
  return total;
}

Status Conn::SetDeadline(Deadline deadline) {
  // The read deadline is set first; if that fails, the write deadline is left as it was.
  if (auto s = SetReadDeadline(deadline); !s) return s;
  return SetWriteDeadline(deadline);
}

Result<std::size_t> PacketConn::ReadBatch(std::span<Datagram> slots) {
  if (slots.empty()) return std::size_t{0};
  Datagram& slot = slots.front();
  auto n = ReadFrom(slot.buffer, slot.from);
  if (!n) return n;
  slot.size = *n;
  slot.truncated = false;  // a single read cannot tell
  return std::size_t{1};
}

Result<std::size_t> PacketConn::WriteBatch(std::span<const OutgoingDatagram> messages) {
  for (const auto& m : messages) {
    if (auto n = WriteTo(m.data, m.to); !n) return n;
  }
  return messages.size();
}

Status PacketConn::SetDeadline(Deadline deadline) {
  if (auto s = SetReadDeadline(deadline); !s) return s;
  return SetWriteDeadline(deadline);
}

}  // namespace ostrel::net
