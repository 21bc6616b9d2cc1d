/*
 * Builds a stream context and owns its shutdown and its lock-guarded state; the loops and the
 * writes are defined elsewhere. The constructor gives control streams a read queue and data
 * streams the handler, takes a cancellable token derived from the parent (or from a background
 * token), and makes fresh pools when none are passed. StartLoops runs both loops on detached
 * threads that each hold a shared pointer, so the object lives until both loops return. Close
 * clears the active flag once under the mutex, then cancels, closes and waits, while the accessors
 * read the guarded fields under a shared lock.
 */
#include "connection/stream_context.h"

#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "logger/setup.h"

namespace ostrel::connection {

StreamContext::StreamContext(const ContextPtr& parent, std::string peer_id,
                             std::shared_ptr<Session> session, std::shared_ptr<net::Conn> stream,
                             std::uint32_t stream_id, StreamKind kind, DataHandler data_handler,
                             std::shared_ptr<buffer::BytePool> byte_pool,
                             std::shared_ptr<buffer::WaitPool> packet_pool)
    : stream_(std::move(stream)),
      peerID_(std::move(peer_id)),
      streamID_(stream_id),
      kind_(kind),
      readCh_(kind == kStreamKindControl
                  ? std::make_unique<Chan<buffer::Buffer>>(kStreamQueueCapacity)
                  : nullptr),
      writeCh_(kStreamQueueCapacity),
      dataHandler_(kind == kStreamKindData ? std::move(data_handler) : nullptr),
      ctx_(WithCancel(parent ? parent : Background())),
      session_(std::move(session)),
      log_(logger::NewLogger("stream_context")),
      bufPool_(byte_pool ? std::move(byte_pool) : buffer::NewBytePool()),
      packetPool_(packet_pool ? std::move(packet_pool) : buffer::NewPacketPool()) {}

StreamContext::~StreamContext() = default;

void StreamContext::StartLoops() {
  wg_.Add(2);
  // shared_from_this needs the object to be owned by a shared_ptr already; the Add(2) comes before
  // either thread starts, so Close cannot stop waiting before both loops have called Done.
  std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
  std::thread([self = shared_from_this()] { self->writeLoop(); }).detach();
}

void StreamContext::Close() {
  {
    std::unique_lock lock(mu_);
    // Only the first caller gets past here; the reading loop also clears active_ when it ends, so
    // a Close after the stream ended by itself returns at once without waiting.
    if (!active_) return;
    active_ = false;
  }
  ctx_->Cancel();
  if (stream_) (void)stream_->Close();
  if (readCh_) readCh_->Close();
  writeCh_.Close();
  // Cancelling and closing the stream and queues first is what unblocks both loops, so this wait
  // can finish.
  wg_.Wait();
}

bool StreamContext::IsActive() const {
  std::shared_lock lock(mu_);
  return active_;
}

std::shared_ptr<Session> StreamContext::GetSession() const {
  std::shared_lock lock(mu_);
  return session_;
}

void StreamContext::MarkDataReceived(WallClock::time_point t) {
  std::unique_lock lock(mu_);
  lastRecvAt_ = t;
}

std::optional<WallClock::time_point> StreamContext::GetLastRecvAt() const {
  std::shared_lock lock(mu_);
  return lastRecvAt_;
}

std::string DescribeStreamContext(const StreamContext* s) {
  if (s == nullptr) return "stream=nil";
  bool active = false;
  std::shared_ptr<Session> session;
  {
    // kind_ and streamID_ are const, so only the guarded fields need the lock.
    std::shared_lock lock(s->mu_);
    active = s->active_;
    session = s->session_;
  }
  return fmt::format("kind={}, stream_id={}, active={}, {}", StreamKindText(s->kind_), s->streamID_,
                     active, DescribeSession(session.get()));
}

}  // namespace ostrel::connection
