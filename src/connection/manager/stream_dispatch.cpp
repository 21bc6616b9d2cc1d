// Streams the peer opened on a session (the kind byte decides what runs
// them), and the control messages they carry.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "connection/manager/manager.h"
#include "connection/stream_kind.h"

namespace ostrel::connection {
namespace {

// Control message types (byte 0 of every control message).
constexpr std::uint8_t kControlPing = 1;
constexpr std::uint8_t kControlPong = 2;
constexpr std::uint8_t kControlHolePunchInit = 32;
constexpr std::uint8_t kControlHolePunchReply = 33;
constexpr std::uint8_t kControlHolePunchStart = 34;

}  // namespace

Status Manager::handleStreamWithSession(const std::string& peerId,
                                        const std::shared_ptr<Session>& session,
                                        std::shared_ptr<yamux::Stream> stream) {
  if (!session) {
    (void)stream->Close();
    return Failf("session is nil for peer {}", peerId);
  }
  if (!session->IsActive()) {
    (void)stream->Close();
    return Failf("session is not active for peer {}", peerId);
  }
  return handleIncomingStreamGeneric(peerId, session, std::move(stream));
}

Status Manager::handleIncomingStreamGeneric(const std::string& peerId,
                                            const std::shared_ptr<Session>& session,
                                            std::shared_ptr<yamux::Stream> stream) {
  StreamKind kind = 0;
  {
    // No deadline: an opener that never sends its kind byte holds only this
    // thread, and the session's end closes the stream.
    buffer::Buffer kindByte = bufPool_->Get(1);
    auto read = stream->Read(kindByte.bytes());
    if (!read) {
      (void)stream->Close();
      return Fail(Wrap(read.error(), "failed to read stream kind"));
    }
    kind = kindByte.bytes()[0];
  }
  if (!IsValidStreamKind(kind)) {
    (void)stream->Close();
    return Failf("unknown stream kind: {}", kind);
  }

  const std::uint32_t streamId = stream->StreamID();
  std::shared_ptr<StreamContext> context =
      streamManager_->CreateStreamContext(peerId, session, std::move(stream), streamId, kind);
  context->StartLoops();
  // This thread (the session's handler thread for the stream) carries the
  // dispatch until the stream ends; the session loop closes the stream after.
  streamManager_->ProcessReadCh(peerId, context);
  return Ok();
}

bool Manager::handlePacketFromStream(const std::shared_ptr<StreamContext>& stream,
                                     buffer::Buffer& message) {
  std::span<const std::uint8_t> bytes = message.bytes();
  if (bytes.empty()) return false;
  switch (const std::uint8_t type = bytes[0]) {
    case kControlPing: handlePing(stream, bytes); break;
    case kControlPong: handlePong(stream, bytes); break;
    case kControlHolePunchInit:
    case kControlHolePunchReply:
    case kControlHolePunchStart:
      // Hole punching is not part of this node yet; its messages are
      // recognised so that a peer that punches is not reported as broken.
      log_.Debugf("Hole punch message not handled: type={}, peer_id={}, stream_id={}", type,
                  stream->PeerID(), stream->StreamID());
      break;
    default:
      log_.Warnf("Unknown control message type: {}, peer_id={}, stream_id={}", type,
                 stream->PeerID(), stream->StreamID());
      break;
  }
  // Handlers copy what they keep; the buffer goes back to its pool.
  return false;
}

}  // namespace ostrel::connection
