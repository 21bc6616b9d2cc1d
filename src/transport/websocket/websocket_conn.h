#pragma once

// One open WebSocket connection presented as a byte stream (a net::Conn).
//
// Every Write goes out as exactly one binary message. The reading side turns
// the binary messages back into one stream, whatever sizes the reader asks
// for: the rest of a message stays for the next Read, and a payload lands
// straight in the caller's buffer when it is large enough to be worth a read
// of its own. A text message is refused ("unexpected message type: 1") and
// skipped; a ping is answered with a pong; a close frame ends the stream
// (kEndOfStream). Frames that break the protocol fail the read for good.
//
// Thread-safety: one reader and one writer at a time, as for every Conn. A
// pong or close reply written by the reader takes the writer's lock, so a
// control frame never lands inside a data frame. Close, the deadlines and the
// address accessors go straight to the wrapped connection from any thread.
//
// Close closes the wrapped connection at once, without a close frame: the
// layers above end a link by dropping it, and a close handshake would only
// delay that.
//
// Addresses: those of the wrapped connection (network "tcp" for ws and wss).
//
// Deadlines: the wrapped connection's. A read that times out may be retried;
// a write that fails may have left part of a frame on the wire, so every later
// write fails with the same error.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net/layered_conn.h"
#include "transport/websocket/frame.h"

namespace ostrel::transport::websocket {

enum class Role { kClient, kServer };

class WebSocketConn final : public net::LayeredConn {
 public:
  // `raw` has finished the opening handshake; `buffered` holds the bytes
  // read past it, which are the first bytes of the peer's frames.
  WebSocketConn(std::unique_ptr<net::Conn> raw, Role role,
                std::span<const std::uint8_t> buffered = {});

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override { return raw_->Close(); }

 private:
  // Reader side; readMu_ held.
  std::span<const std::uint8_t> bufferedLocked() const;
  void consumeLocked(std::size_t n);
  Status fillLocked();
  Status nextDataFrameLocked();
  Status handleControlLocked(Opcode opcode, std::span<std::uint8_t> payload);
  Result<std::size_t> readPayloadLocked(std::span<std::uint8_t> buf);
  Status discardPayloadLocked();

  // Writer side.
  Status writeFrameLocked(Opcode opcode, std::span<const std::uint8_t> payload);
  Status writeControl(Opcode opcode, std::span<const std::uint8_t> payload, bool waitForWriter);

  const Role role_;

  std::mutex readMu_;
  MessageTracker tracker_;              // guarded by readMu_
  std::vector<std::uint8_t> inbuf_;     // guarded by readMu_; bytes read ahead
  std::size_t inBegin_ = 0;             // guarded by readMu_
  std::size_t inEnd_ = 0;               // guarded by readMu_
  std::uint64_t payloadLeft_ = 0;       // guarded by readMu_; of the current data frame
  std::optional<MaskKey> payloadMask_;  // guarded by readMu_
  std::uint64_t payloadOffset_ = 0;     // guarded by readMu_
  bool discarding_ = false;             // guarded by readMu_; the message is not binary
  std::optional<Error> readError_;      // guarded by readMu_; ends every later read

  std::mutex writeMu_;
  std::vector<std::uint8_t> maskBuf_;  // guarded by writeMu_; a client's masked copy
  std::optional<Error> writeError_;    // guarded by writeMu_; ends every later write
};

}  // namespace ostrel::transport::websocket
