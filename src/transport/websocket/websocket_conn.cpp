/*
 * Frames a byte stream as binary WebSocket messages over a wrapped connection. Reads go through a
 * read-ahead buffer (inbuf_ from inBegin_ to inEnd_), parse headers and answer pings and closes
 * inline. Binary payload is handed to the caller over as many reads as it takes, and other message
 * types are skipped. Each Write sends one final binary frame, masked with a fresh key when acting
 * as client. End of stream, protocol errors and write failures are stored in readError_ or
 * writeError_ and returned by later calls; the reader's control answers take writeMu_ like Write.
 */
#include "transport/websocket/websocket_conn.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <openssl/rand.h>

#include "base/byte_order.h"
#include "base/net/errors.h"

namespace ostrel::transport::websocket {
namespace {

// Read-ahead for headers and small payloads; comfortably above the largest
// header plus control payload, so that one control frame always fits whole.
constexpr std::size_t kReadBufferSize = 8192;
// A payload read at least this large goes straight into the caller's buffer.
constexpr std::size_t kDirectReadSize = 1024;
// A client masks into a copy (the caller's bytes are const) this much at a time.
constexpr std::size_t kMaskChunkSize = 16384;

static_assert(kReadBufferSize >= kMaxFrameHeaderSize + kMaxControlPayload);
static_assert(kMaskChunkSize > kMaxFrameHeaderSize);

// Every client frame gets its own key; failing to get random bytes fails that frame's write.
Result<MaskKey> NewMaskKey() {
  MaskKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return Fail(Error("websocket: no random bytes for a mask key"));
  return key;
}

}  // namespace

WebSocketConn::WebSocketConn(std::unique_ptr<net::Conn> raw, Role role,
                             std::span<const std::uint8_t> buffered)
    : LayeredConn(std::move(raw)),
      role_(role),
      tracker_(role == Role::kServer),
      inbuf_(std::max(kReadBufferSize, buffered.size())) {
  std::copy(buffered.begin(), buffered.end(), inbuf_.begin());
  inEnd_ = buffered.size();
}

Result<std::size_t> WebSocketConn::Read(std::span<std::uint8_t> buf) {
  std::lock_guard lock(readMu_);
  if (readError_) return Fail(*readError_);
  if (buf.empty()) return 0;
  for (;;) {
    // Returns payload of an accepted binary message, skips a refused message's payload, or with
    // none left parses the next header. A zero-length data frame leaves payloadLeft_ at 0, so the
    // loop moves on and never returns a 0-byte read for it.
    if (payloadLeft_ > 0 && !discarding_) return readPayloadLocked(buf);
    if (payloadLeft_ > 0) {
      if (auto st = discardPayloadLocked(); !st) return Fail(st.error());
      continue;
    }
    if (auto st = nextDataFrameLocked(); !st) return Fail(st.error());
  }
}

std::span<const std::uint8_t> WebSocketConn::bufferedLocked() const {
  return std::span(inbuf_).subspan(inBegin_, inEnd_ - inBegin_);
}

void WebSocketConn::consumeLocked(std::size_t n) {
  inBegin_ += n;
  // Resetting both ends to 0 once everything is consumed lets the next fill start at the front
  // without a memmove.
  if (inBegin_ == inEnd_) inBegin_ = inEnd_ = 0;
}

Status WebSocketConn::fillLocked() {
  // Compacts only when the tail is full, moving unread bytes to the front; the static_assert above
  // leaves room for a whole control frame after that.
  if (inEnd_ == inbuf_.size()) {
    std::memmove(inbuf_.data(), inbuf_.data() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  auto n = raw_->Read(std::span(inbuf_).subspan(inEnd_));
  if (n) {
    inEnd_ += *n;
    return Ok();
  }
  // Other errors, such as a time-out, are returned without being stored, so a later Read can carry
  // on where this one stopped.
  if (!n.error().Is(ErrorKind::kEndOfStream)) return Fail(std::move(n.error()));
  // The peer went away without a close frame. Between messages that is just
  // the end of the stream; inside one, what was sent is incomplete.
  if (bufferedLocked().empty() && payloadLeft_ == 0 && !tracker_.InMessage())
    readError_ = std::move(n.error());
  else
    readError_ = Wrap(std::move(n.error()), "websocket: connection ended inside a message");
  return Fail(*readError_);
}

Status WebSocketConn::nextDataFrameLocked() {
  for (;;) {
    auto parsed = ParseFrameHeader(bufferedLocked());
    // A malformed header is stored as the read error, then a close with kCloseProtocolError is
    // tried without waiting for a busy writer.
    if (!parsed) {
      readError_ = std::move(parsed.error());
      std::array<std::uint8_t, 2> code;
      StoreBE16(code.data(), kCloseProtocolError);
      (void)writeControl(Opcode::kClose, code, /*waitForWriter=*/false);
      return Fail(*readError_);
    }
    // An empty result means the header is not complete yet.
    if (!*parsed) {
      if (auto st = fillLocked(); !st) return st;
      continue;
    }
    const FrameHeader h = (*parsed)->header;
    const std::size_t headerSize = (*parsed)->size;
    // A control frame is taken whole, so that a time-out never leaves one
    // half read.
    if (IsControl(h.opcode) && bufferedLocked().size() < headerSize + h.length) {
      if (auto st = fillLocked(); !st) return st;
      continue;
    }
    // The opcode returned here, not h.opcode, decides below whether the payload is kept, so
    // continuation frames follow the type the tracker gives them.
    auto opcode = tracker_.OnFrame(h);
    if (!opcode) {
      readError_ = std::move(opcode.error());
      std::array<std::uint8_t, 2> code;
      StoreBE16(code.data(), kCloseProtocolError);
      (void)writeControl(Opcode::kClose, code, /*waitForWriter=*/false);
      return Fail(*readError_);
    }
    // The header is consumed only once the tracker has accepted it.
    consumeLocked(headerSize);

    if (IsControl(h.opcode)) {
      std::array<std::uint8_t, kMaxControlPayload> payload;
      const auto n = static_cast<std::size_t>(h.length);
      // The check above guarantees the whole control payload is buffered.
      std::memcpy(payload.data(), bufferedLocked().data(), n);
      consumeLocked(n);
      if (h.mask) ApplyMask(std::span(payload).first(n), *h.mask, 0);
      if (auto st = handleControlLocked(h.opcode, std::span(payload).first(n)); !st) return st;
      continue;
    }

    payloadLeft_ = h.length;
    payloadMask_ = h.mask;
    payloadOffset_ = 0;
    // Example: for a two-frame text message, the Read that meets the first frame fails with
    // "unexpected message type: 1", and later reads drop the continuation frame silently.
    discarding_ = *opcode != Opcode::kBinary;
    // The refused message is skipped by the reads that follow.
    if (discarding_ && h.opcode != Opcode::kContinuation)
      return Fail(Errorf("unexpected message type: {}", static_cast<int>(*opcode)));
    return Ok();
  }
}

Status WebSocketConn::handleControlLocked(Opcode opcode, std::span<std::uint8_t> payload) {
  switch (opcode) {
    case Opcode::kPing:
      // A failed pong is the writer's failure too; it will see it.
      (void)writeControl(Opcode::kPong, payload, /*waitForWriter=*/true);
      return Ok();
    case Opcode::kClose:
      // A close payload is either empty or starts with a two-byte status code, so one byte is a
      // protocol error.
      if (payload.size() == 1) {
        readError_ = ProtocolError("close frame with a one-byte payload");
        return Fail(*readError_);
      }
      // Echo the peer's status code; the answer is a courtesy, so a writer
      // busy with a long message is not waited for.
      (void)writeControl(Opcode::kClose, payload.first(std::min<std::size_t>(payload.size(), 2)),
                         /*waitForWriter=*/false);
      readError_ = net::EndOfStreamError();
      return Fail(*readError_);
    default: return Ok();  // a pong needs nothing
  }
}

Result<std::size_t> WebSocketConn::readPayloadLocked(std::span<std::uint8_t> buf) {
  // Never reads past the current frame's payload, however large buf is.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), payloadLeft_));
  std::size_t n = 0;
  // A large read with nothing buffered bypasses inbuf_ and saves a copy; smaller reads go through
  // inbuf_ so one raw read can also bring in the next header.
  if (bufferedLocked().empty() && want >= kDirectReadSize) {
    auto got = raw_->Read(buf.first(want));
    if (!got) {
      if (got.error().Is(ErrorKind::kEndOfStream))
        readError_ = Wrap(std::move(got.error()), "websocket: connection ended inside a message");
      return Fail(readError_ ? *readError_ : got.error());
    }
    n = *got;
  } else {
    if (bufferedLocked().empty()) {
      if (auto st = fillLocked(); !st) return Fail(st.error());
    }
    n = std::min(want, bufferedLocked().size());
    std::memcpy(buf.data(), bufferedLocked().data(), n);
    consumeLocked(n);
  }
  // payloadOffset_ gives ApplyMask the position of buf[0] within the frame, so the key stays in
  // step across partial reads.
  if (payloadMask_) ApplyMask(buf.first(n), *payloadMask_, payloadOffset_);
  payloadOffset_ += n;
  payloadLeft_ -= n;
  return n;
}

Status WebSocketConn::discardPayloadLocked() {
  if (bufferedLocked().empty()) {
    if (auto st = fillLocked(); !st) return st;
  }
  // Discards only what is buffered, up to the payload left; Read's loop comes back here until the
  // payload is gone.
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(bufferedLocked().size(), payloadLeft_));
  consumeLocked(n);
  payloadLeft_ -= n;
  return Ok();
}

Result<std::size_t> WebSocketConn::Write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(writeMu_);
  if (writeError_) return Fail(*writeError_);
  // The result is the full size or an error, never a short count.
  if (auto st = writeFrameLocked(Opcode::kBinary, data); !st) return Fail(st.error());
  return data.size();
}

Status WebSocketConn::writeControl(Opcode opcode, std::span<const std::uint8_t> payload,
                                   bool waitForWriter) {
  // With waitForWriter=false, a busy writer makes this return Ok with nothing sent.
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (waitForWriter) {
    lock.lock();
  } else if (!lock.try_lock()) {
    return Ok();
  }
  // After a failed write nothing more is sent, controls included.
  if (writeError_) return Fail(*writeError_);
  return writeFrameLocked(opcode, payload);
}

Status WebSocketConn::writeFrameLocked(Opcode opcode, std::span<const std::uint8_t> payload) {
  FrameHeader h{.fin = true, .opcode = opcode, .mask = std::nullopt, .length = payload.size()};
  if (role_ == Role::kClient) {
    auto key = NewMaskKey();
    if (!key) return Fail(std::move(key.error()));
    h.mask = *key;
  }
  std::array<std::uint8_t, kMaxFrameHeaderSize> header;
  const std::size_t headerSize = SerializeFrameHeader(h, header);

  // Server frames go unmasked: header and payload leave in one vectored write with no copy.
  if (!h.mask) {
    const std::array<std::span<const std::uint8_t>, 2> parts = {
        std::span<const std::uint8_t>(header).first(headerSize), payload};
    auto sent = raw_->WriteV(parts);
    if (!sent) writeError_ = std::move(sent.error());
  } else {
    // The frame leaves in chunks of a masked copy; the first carries the header.
    if (maskBuf_.empty()) maskBuf_.resize(kMaskChunkSize);
    std::memcpy(maskBuf_.data(), header.data(), headerSize);
    std::size_t fill = headerSize;
    std::size_t done = 0;
    // A do-while, so a frame with an empty payload still sends its header. Example: a 20000-byte
    // payload has an 8-byte header (2 bytes, a 2-byte length, a 4-byte key). The first write then
    // carries 8 + 16376 bytes and the second the remaining 3624.
    do {
      const std::size_t n = std::min(maskBuf_.size() - fill, payload.size() - done);
      if (n > 0) std::memcpy(maskBuf_.data() + fill, payload.data() + done, n);
      // `done` is this chunk's offset in the payload, keeping the key in step across chunks.
      ApplyMask(std::span(maskBuf_).subspan(fill, n), *h.mask, done);
      auto sent = raw_->Write(std::span(maskBuf_).first(fill + n));
      if (!sent) {
        // A failure stops the frame partway; writeError_ then stops every later write.
        writeError_ = std::move(sent.error());
        break;
      }
      done += n;
      fill = 0;
    } while (done < payload.size());
  }
  if (writeError_) return Fail(*writeError_);
  return Ok();
}

}  // namespace ostrel::transport::websocket
