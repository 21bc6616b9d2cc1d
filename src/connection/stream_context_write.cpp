// The writing side: the queue-fed writing loops (control messages batched
// into one write, data messages framed one by one) and the direct packet
// writes that bypass the queue.

#include <cstring>
#include <mutex>
#include <vector>

#include "base/byte_order.h"
#include "connection/stream_context.h"

namespace ostrel::connection {

namespace {

Error StreamClosedError() {
  return Error("stream is closed", ErrorKind::kClosed);
}

// Size of the big-endian length in front of every data frame and every control chunk.
constexpr std::size_t kFrameHeader = 4;
// Type byte, body length and end marker around a control message's body.
constexpr std::size_t kControlOverhead = 8;

// Appends `message` (type byte + body) to the batch as one complete control
// message; the caller checked that it fits.
std::size_t AppendControlMessage(std::span<std::uint8_t> batch, std::size_t used,
                                 std::span<const std::uint8_t> message) {
  // Layout example: message {7, 'a', 'b'} (size 3) writes 7, 00 00 00 02, 'a', 'b', 00 00 00 00,
  // which is 11 bytes, size 3 plus overhead 8, as the return value adds.
  std::uint8_t* out = batch.data() + used;
  const std::size_t body = message.size() - 1;
  out[0] = message[0];
  StoreBE32(out + 1, static_cast<std::uint32_t>(body));
  if (body > 0) std::memcpy(out + 5, message.data() + 1, body);
  StoreBE32(out + 5 + body, 0);
  return used + message.size() + kControlOverhead;
}

}  // namespace

Status StreamContext::Write(buffer::Buffer& message) {
  {
    std::shared_lock lock(mu_);
    // A Close that slips past this check is still caught by Push, which fails once the queue is
    // closed or the token is cancelled.
    if (!active_) return Fail(StreamClosedError());
  }
  // Waits while the queue is full; cancellation or a closed queue ends the wait with failure and
  // leaves message with the caller.
  if (!writeCh_.Push(message, *ctx_)) return Fail(StreamClosedError());
  return Ok();
}

void StreamContext::failWrite() {
  {
    std::unique_lock lock(mu_);
    // Cleared before the cancel, so Write refuses new messages from now on.
    active_ = false;
  }
  // Cancelling fires the reading loop's registration, which closes the stream, so the reading loop
  // ends too.
  ctx_->Cancel();
}

void StreamContext::writeLoop() {
  // A null stream runs neither loop but still reaches Done, so Close's wait can end.
  switch (stream_ ? kind_ : StreamKind{0}) {
    case kStreamKindControl: writeLoopControl(); break;
    case kStreamKindData: writeLoopData(); break;
    default: break;
  }
  wg_.Done();
}

void StreamContext::writeLoopControl() {
  // Everything waiting in the queue leaves in one stream write.
  std::vector<std::uint8_t> batch(kControlBatchSize);
  std::size_t used = 0;
  // used is reset even when the write fails; the callers then fail the whole stream, so those
  // bytes are never resent.
  auto flush = [&]() -> bool {
    if (used == 0) return true;
    const bool ok = stream_->Write(std::span(batch).first(used)).has_value();
    used = 0;
    return ok;
  };

  for (;;) {
    std::optional<buffer::Buffer> first = writeCh_.Pop(*ctx_);
    if (!first) return;
    // An empty buffer has no type byte, so it is dropped.
    if (first->length() == 0) continue;
    // Example: a 5000-byte message is above 4096 and goes out on its own; the batch is empty at
    // this point, so nothing needs flushing first.
    if (first->length() > kLargeControlMessage) {
      writeLargeControlPacket(first->bytes());
      continue;
    }
    used = AppendControlMessage(batch, used, first->bytes());
    // The bytes are copied into the batch, so the buffer goes back to its pool now.
    first.reset();

    bool closed = false;
    for (;;) {
      buffer::Buffer next;
      const MessageQueue::TryResult got = writeCh_.TryPop(next);
      // Nothing else is waiting: the batch is flushed and the outer loop blocks in Pop again.
      if (got == MessageQueue::TryResult::kEmpty) break;
      if (got == MessageQueue::TryResult::kClosed) {
        closed = true;
        break;
      }
      if (next.length() == 0) continue;
      const bool large = next.length() > kLargeControlMessage;
      // Example: used 8000 and a 200-byte message give 8000+200+8 = 8208 > 8192, so the batch is
      // flushed and the message starts a new one. A large message also flushes first, so messages
      // leave in queue order.
      if (large || used + next.length() + kControlOverhead > kControlBatchSize) {
        if (!flush()) {
          failWrite();
          return;
        }
        if (large) {
          writeLargeControlPacket(next.bytes());
          continue;
        }
      }
      used = AppendControlMessage(batch, used, next.bytes());
    }
    // Also reached after kClosed, so the messages gathered before the queue closed are still sent.
    if (!flush()) {
      failWrite();
      return;
    }
    if (closed) return;
  }
}

void StreamContext::writeLargeControlPacket(std::span<const std::uint8_t> message) {
  if (message.empty()) return;
  // Errors surface on the next batch write; the peer has a broken message
  // either way.
  if (!stream_->Write(message.first(1))) return;
  std::uint8_t length[kFrameHeader];
  // The length counts only the body: a 5000-byte message announces 4999.
  StoreBE32(length, static_cast<std::uint32_t>(message.size() - 1));
  if (!stream_->Write(length)) return;
  if (message.size() > 1) (void)stream_->Write(message.subspan(1));
  const std::uint8_t end[kFrameHeader] = {0, 0, 0, 0};
  (void)stream_->Write(end);
}

void StreamContext::writeLoopData() {
  for (;;) {
    std::optional<buffer::Buffer> message = writeCh_.Pop(*ctx_);
    if (!message) return;
    std::uint8_t length[kFrameHeader];
    // Each frame takes two stream writes, the length and then the window's bytes; either failing
    // ends the stream.
    StoreBE32(length, static_cast<std::uint32_t>(message->length()));
    if (!stream_->Write(length) || !stream_->Write(message->bytes())) {
      failWrite();
      return;
    }
  }
}

Status StreamContext::checkDirectWrite() const {
  if (!stream_) return Fail(StreamClosedError());
  if (kind_ != kStreamKindData)
    return Fail(Error("invalid stream kind", ErrorKind::kInvalidArgument));
  return Ok();
}

namespace {

Error InvalidRangeError() {
  return Error("invalid buffer range", ErrorKind::kInvalidArgument);
}

// size - offset is only computed once offset <= size is known, so it cannot wrap. Example: size
// 100, offset 90, length 20 fails because 20 > 10.
bool RangeFits(std::size_t size, std::int64_t offset, std::int64_t length) {
  return offset >= 0 && length >= 0 && static_cast<std::uint64_t>(offset) <= size &&
         static_cast<std::uint64_t>(length) <= size - static_cast<std::uint64_t>(offset);
}

}  // namespace

Status StreamContext::WriteDirectDataFromBuffer(std::span<std::uint8_t> buf, std::int64_t offset,
                                                std::int64_t length) {
  if (auto ok = checkDirectWrite(); !ok) return ok;
  // The kind check comes first, so a wrong-kind stream reports its error even for an empty packet.
  if (length <= 0) return Ok();
  if (!RangeFits(buf.size(), offset, length)) return Fail(InvalidRangeError());
  const auto start = static_cast<std::size_t>(offset);
  const auto size = static_cast<std::size_t>(length);
  // Example: offset 16, length 100 stores the length in bytes 12..15 and sends bytes 12..115 in
  // one write; whatever those four bytes held is lost.
  if (start >= kFrameHeader) {
    // Framed in place: the bytes before the packet are headroom the sender
    // left for exactly this.
    std::span<std::uint8_t> frame = buf.subspan(start - kFrameHeader, size + kFrameHeader);
    StoreBE32(frame.data(), static_cast<std::uint32_t>(size));
    if (auto written = stream_->Write(frame); !written) {
      return Fail(Wrap(std::move(written.error()), "failed to write frame"));
    }
    return Ok();
  }
  std::uint8_t header[kFrameHeader];
  StoreBE32(header, static_cast<std::uint32_t>(size));
  if (auto written = stream_->Write(header); !written) {
    return Fail(Wrap(std::move(written.error()), "failed to write length"));
  }
  if (auto written = stream_->Write(buf.subspan(start, size)); !written) {
    return Fail(Wrap(std::move(written.error()), "failed to write payload"));
  }
  return Ok();
}

Status StreamContext::WriteDirectDataFromBuffer(buffer::Buffer& buf, std::int64_t offset,
                                                std::int64_t length) {
  return WriteDirectDataFromBuffer(buf.whole(), offset, length);
}

template <typename BytesAt>
Status StreamContext::writeBatch(std::size_t count, BytesAt bytesAt,
                                 std::span<const std::int64_t> offsets,
                                 std::span<const std::int64_t> lengths) {
  if (auto ok = checkDirectWrite(); !ok) return ok;
  if (count == 0) return Ok();
  // The lists are checked before any buffer is taken from a pool.
  if (offsets.size() != count || lengths.size() != count) return Fail(InvalidRangeError());
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!RangeFits(bytesAt(i).size(), offsets[i], lengths[i])) return Fail(InvalidRangeError());
    // Example: lengths 100 and 0 give total 108. The empty packet still costs a 4-byte header with
    // length 0, which the reading side skips.
    total += static_cast<std::size_t>(lengths[i]) + kFrameHeader;
  }
  // Either pool gets its buffer back on every exit when `packed` is dropped.
  buffer::Buffer packed =
      total > buffer::kPacketBufferSize ? bufPool_->Get(total) : packetPool_->Get();
  // A pool may hand back less room than total, and this refuses the write instead of overrunning
  // it.
  if (packed.capacity() < total) return Fail(InvalidRangeError());
  std::uint8_t* out = packed.data();
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::size_t>(lengths[i]);
    StoreBE32(out, static_cast<std::uint32_t>(size));
    if (size > 0) {
      std::memcpy(out + kFrameHeader, bytesAt(i).data() + offsets[i], size);
    }
    out += kFrameHeader + size;
  }
  // whole() is used so the frames are taken from the start of the storage, where the loop above
  // wrote them.
  if (auto written = stream_->Write(packed.whole().first(total)); !written) {
    return Fail(Wrap(std::move(written.error()), "failed to write batch"));
  }
  return Ok();
}

Status StreamContext::WriteDirectDataBatch(std::span<const std::span<const std::uint8_t>> bufs,
                                           std::span<const std::int64_t> offsets,
                                           std::span<const std::int64_t> lengths) {
  return writeBatch(
      bufs.size(), [bufs](std::size_t i) { return bufs[i]; }, offsets, lengths);
}

Status StreamContext::WriteDirectDataBatch(std::span<buffer::Buffer* const> bufs,
                                           std::span<const std::int64_t> offsets,
                                           std::span<const std::int64_t> lengths) {
  return writeBatch(
      bufs.size(),
      [bufs](std::size_t i) {
        // A null buffer reads as empty storage, so only offset 0 with length 0 passes the range
        // check for it.
        return bufs[i] != nullptr ? std::span<const std::uint8_t>(bufs[i]->whole())
                                  : std::span<const std::uint8_t>();
      },
      offsets, lengths);
}

}  // namespace ostrel::connection
