#pragma once

// StreamContext: one multiplexed stream between two peers, run by a reading
// loop and a writing loop on threads of their own.
//
// Wire formats, after the kind byte the opening side writes first:
//   control: repeated messages of  type(1) | len(4, BE, 1..65552) | chunk(len)
//            ... further len/chunk pairs ... | 0(4)  (the end of the message).
//            Each non-empty chunk arrives as one message: type byte + chunk.
//            A message is never the type byte alone: its empty chunk would
//            read as the end marker.
//   data:    repeated  len(4, BE) | IP packet(len); len 0 is skipped, a len
//            above 65536 ends the stream.
//
// Inbound packets land in packet-pool buffers at offset 16 (headroom the
// receiver may write a header into); the data handler gets the window 0..16+L.
// Outbound control messages are batched into one write; outbound packets go
// straight to the stream, framed in place in the 4 bytes before the packet.
//
// Lifetime: the loops hold the context alive until they end. The stream ends
// when its reading loop ends (end of stream, read error, oversized frame,
// token cancelled), when a write in the writing loop fails, or on Close; the
// ending loop cancels the token, which ends the other loop and whoever waits
// on Context().
//
// Thread-safety: every public member may be called from any thread, except
// that Close must not be called from inside the data handler (it waits for
// the reading loop, which is running the handler).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "base/wait_group.h"
#include "buffer/buffer.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/message_queue.h"
#include "connection/session.h"
#include "connection/stream_kind.h"
#include "logger/logger.h"

namespace ostrel::connection {

// Largest chunk of a control message.
inline constexpr std::size_t kMaxControlChunk = 65552;
// Largest IP packet in a data frame.
inline constexpr std::size_t kMaxDataPacket = 65536;
// Bytes kept free in front of every inbound packet.
inline constexpr std::size_t kPacketHeadroom = 16;
// Queued messages per direction.
inline constexpr std::size_t kStreamQueueCapacity = 256;
// Control batching: the batch buffer, and the message size above which a
// message is written on its own.
inline constexpr std::size_t kControlBatchSize = 8192;
inline constexpr std::size_t kLargeControlMessage = 4096;

// Called with each inbound packet buffer (window 0..16+L, packet at offset
// 16). Returns true when it took the buffer (moved it out); false leaves it
// with the caller, which logs the drop and returns it to the pool.
using DataHandler = std::function<bool(const std::string& peer_id, buffer::Buffer& packet)>;

class StreamContext : public std::enable_shared_from_this<StreamContext> {
 public:
  // Built by StreamManager::CreateStreamContext: `parent` is the manager's
  // token (not the session's), `stream` the multiplexed stream after its
  // kind byte, `stream_id` the multiplexer's stream number (0 if none).
  // Control streams get a read queue; data streams use `data_handler`.
  StreamContext(const ContextPtr& parent, std::string peer_id, std::shared_ptr<Session> session,
                std::shared_ptr<net::Conn> stream, std::uint32_t stream_id, StreamKind kind,
                DataHandler data_handler, std::shared_ptr<buffer::BytePool> byte_pool,
                std::shared_ptr<buffer::WaitPool> packet_pool);
  ~StreamContext();
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  // Starts the reading and the writing loop, each on a thread of its own.
  // Call once.
  void StartLoops();

  // Queues `message` (a byte-pool buffer; byte 0 is the message type on a
  // control stream, and a control message has at least one byte after it)
  // for the writing loop. On success `message` is moved out and the loop
  // returns it to its pool once sent; on failure ("stream is closed") it is
  // left with the caller. Waits while the queue is full.
  Status Write(buffer::Buffer& message);

  // Writes one data frame for buf[offset, offset+length) straight to the
  // stream, bypassing the queue. With offset >= 4 the length is written into
  // the 4 bytes before the packet (overwriting them) and the frame leaves in
  // one stream write; with a smaller offset the length and the packet are two
  // writes and `buf` is not touched. A length <= 0 sends nothing. Errors:
  // "stream is closed", "invalid stream kind", "invalid buffer range",
  // "failed to write frame: ...", "failed to write length: ...",
  // "failed to write payload: ...".
  Status WriteDirectDataFromBuffer(std::span<std::uint8_t> buf, std::int64_t offset,
                                   std::int64_t length);
  // The same over a pool buffer's whole storage (offsets count from its
  // start, not from its window).
  Status WriteDirectDataFromBuffer(buffer::Buffer& buf, std::int64_t offset, std::int64_t length);

  // Writes the data frames of packets i = 0.. (bytes offsets[i] ..
  // offsets[i]+lengths[i] of buffer i) with one stream write, packed into one
  // pooled buffer. The three lists must have the same length. Errors:
  // "stream is closed", "invalid stream kind", "invalid buffer range",
  // "failed to write batch: ...".
  Status WriteDirectDataBatch(std::span<const std::span<const std::uint8_t>> bufs,
                              std::span<const std::int64_t> offsets,
                              std::span<const std::int64_t> lengths);
  // The same over pool buffers (offsets count from the start of the storage).
  Status WriteDirectDataBatch(std::span<buffer::Buffer* const> bufs,
                              std::span<const std::int64_t> offsets,
                              std::span<const std::int64_t> lengths);

  // Ends the stream: cancels the token, closes the stream and both queues,
  // and waits for both loops. Does nothing on a stream that already ended.
  void Close();

  bool IsActive() const;
  std::shared_ptr<Session> GetSession() const;
  std::uint32_t StreamID() const { return streamID_; }
  StreamKind Kind() const { return kind_; }
  const std::string& PeerID() const { return peerID_; }

  // Time of the last inbound data packet.
  void MarkDataReceived(WallClock::time_point t);
  std::optional<WallClock::time_point> GetLastRecvAt() const;

  // Received control messages (type byte + chunk, byte-pool buffers) for the
  // dispatcher; closed by Close. Null on a data stream.
  Chan<buffer::Buffer>* ReadCh() { return readCh_.get(); }
  // The stream's token: cancelled when the stream ends.
  const ContextPtr& Context() const { return ctx_; }

 private:
  friend std::string DescribeStreamContext(const StreamContext* s);

  void readLoop();
  void readLoopControl();
  void readLoopData();
  void writeLoop();
  void writeLoopControl();
  void writeLoopData();
  // Writes a message above the batching limit on its own: type byte, body
  // length, body, end marker.
  void writeLargeControlPacket(std::span<const std::uint8_t> message);
  // Marks the stream inactive and cancels its token after a failed write.
  void failWrite();
  Status checkDirectWrite() const;
  template <typename BytesAt>
  Status writeBatch(std::size_t count, BytesAt bytesAt, std::span<const std::int64_t> offsets,
                    std::span<const std::int64_t> lengths);

  const std::shared_ptr<net::Conn> stream_;
  const std::string peerID_;
  const std::uint32_t streamID_;
  const StreamKind kind_;
  const std::unique_ptr<Chan<buffer::Buffer>> readCh_;  // control streams only
  MessageQueue writeCh_;
  const DataHandler dataHandler_;
  const ContextPtr ctx_;
  WaitGroup wg_;  // the two loops

  mutable std::shared_mutex mu_;
  std::shared_ptr<Session> session_;                 // guarded by mu_
  bool active_ = true;                               // guarded by mu_
  std::optional<WallClock::time_point> lastRecvAt_;  // guarded by mu_

  logger::Logger log_;
  const std::shared_ptr<buffer::BytePool> bufPool_;
  const std::shared_ptr<buffer::WaitPool> packetPool_;
};

// "kind=..., stream_id=..., active=..., <session>" for log lines;
// "stream=nil" for a null stream.
std::string DescribeStreamContext(const StreamContext* s);

}  // namespace ostrel::connection
