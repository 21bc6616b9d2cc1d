#pragma once

// One multiplexed stream: a net::Conn whose bytes travel inside the session's
// frames under the stream's flow-control window.
//
// Read returns kEndOfStream after the peer's FIN once every byte before it was
// read; Read and Write fail with kClosed after a local Close or Reset, and
// with "stream reset" after the peer's RST or when the session ends (Read
// only once the bytes that arrived before are read, and not at all when the
// peer's FIN came first). Write blocks while the send window is empty
// (bounded by the write deadline).

#include <cstdint>
#include <memory>

#include "base/net/conn.h"

namespace ostrel::yamux {

class StreamImpl;

class Stream final : public net::Conn {
 public:
  explicit Stream(std::shared_ptr<StreamImpl> impl);
  ~Stream() override;

  std::uint32_t StreamID() const;

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Result<std::size_t> WriteV(std::span<const std::span<const std::uint8_t>> parts) override;
  // Sends FIN and gives the stream up: blocked and later Reads and Writes
  // fail with kClosed. The session forgets the stream once the peer's FIN
  // arrives too (or resets it after stream_close_timeout). Idempotent.
  Status Close() override;
  // Half-close: sends FIN, keeps reading.
  Status CloseWrite();
  // Aborts the stream with RST in both directions.
  Status Reset();

  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Status SetReadDeadline(net::Deadline deadline) override;
  Status SetWriteDeadline(net::Deadline deadline) override;

 private:
  std::shared_ptr<StreamImpl> impl_;
};

}  // namespace ostrel::yamux
