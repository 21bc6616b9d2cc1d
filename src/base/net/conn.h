#pragma once

// The three connection shapes every transport layer offers: a byte stream
// (Conn), a source of accepted byte streams (Listener) and a datagram socket
// (PacketConn). TCP and UDP sockets implement them here; the WebSocket, KCP,
// secure-channel and stream layers implement them on top.
//
// Contract shared by all three:
// - Deadlines are points on Clock; nullopt clears one. A deadline in the past
//   makes a pending operation and every later one fail with kTimeout at once
//   until the deadline is moved. Changing a deadline from another thread
//   takes effect for an operation that is already blocked; this is how later
//   layers interrupt a read.
// - Close may be called from any thread at any time and more than once. It
//   wakes blocked operations, which then fail with kClosed, as does every
//   operation started after it. The object itself must outlive every call.
// - Errors carry kinds (kTimeout, kClosed, kEndOfStream) and, for socket
//   failures, the errno (Error::HasErrno).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/net/addr.h"
#include "base/net/endpoint.h"
#include "base/time.h"

namespace ostrel::net {

using Deadline = std::optional<TimePoint>;

// A bidirectional byte stream. One thread may read while one other thread
// writes; two concurrent readers (or writers) are not allowed. Close,
// deadlines and the address accessors may be called from any thread.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  virtual ~Conn() = default;

  // Reads at least one byte into `buf` and returns how many. Fails with
  // kEndOfStream at the peer's orderly end, kTimeout when the read deadline
  // passes, kClosed after Close. An empty `buf` returns 0.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;

  // Writes all of `data` or fails; returns data.size().
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> data) = 0;

  // Writes the parts back to back, as one socket write where the layer can
  // (a frame header and its body leave in one segment). The default writes
  // them one by one, which gives the peer the same bytes.
  virtual Result<std::size_t> WriteV(std::span<const std::span<const std::uint8_t>> parts);

  virtual Status Close() = 0;

  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Sets both deadlines.
  virtual Status SetDeadline(Deadline deadline);
  virtual Status SetReadDeadline(Deadline deadline) = 0;
  virtual Status SetWriteDeadline(Deadline deadline) = 0;
};

// Accepts byte streams. One thread accepts at a time; Close (which wakes a
// blocked Accept with kClosed) and SetDeadline may come from any thread.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  virtual ~Listener() = default;

  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Status Close() = 0;
  virtual net::Addr Addr() const = 0;
  // A deadline for Accept, with the same rules as a Conn's read deadline.
  virtual Status SetDeadline(Deadline deadline) = 0;
};

// One slot of a batched receive: the caller owns `buffer`; the receive fills
// in the other fields.
struct Datagram {
  std::span<std::uint8_t> buffer;
  std::size_t size = 0;    // bytes placed in buffer
  Endpoint from;           // the sender
  bool truncated = false;  // the datagram was longer than buffer and lost its tail
};

// One datagram of a batched send.
struct OutgoingDatagram {
  std::span<const std::uint8_t> data;
  Endpoint to;
};

// A datagram socket. One thread reads at a time (ReadFrom or ReadBatch);
// writes may come from several threads at once, since one socket is shared by
// every protocol on a port. With several writers blocked at once, a change of
// the write deadline is seen promptly by one of them and by the others when
// their previous deadline expires.
class PacketConn {
 public:
  PacketConn() = default;
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;
  virtual ~PacketConn() = default;

  // Receives one datagram into `buf` (a longer one is cut to fit) and returns
  // its size, which may be 0; `from` receives the sender.
  virtual Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, Endpoint& from) = 0;

  // Sends `data` as one datagram to `to`; returns data.size().
  virtual Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, const Endpoint& to) = 0;

  // Waits for at least one datagram and receives as many as are queued and
  // fit in `slots`, returning how many slots were filled. The default reads
  // one datagram with ReadFrom.
  virtual Result<std::size_t> ReadBatch(std::span<Datagram> slots);

  // Sends every datagram in order or fails; returns messages.size(). The
  // default sends them one by one with WriteTo.
  virtual Result<std::size_t> WriteBatch(std::span<const OutgoingDatagram> messages);

  virtual Status Close() = 0;
  virtual Addr LocalAddr() const = 0;

  virtual Status SetDeadline(Deadline deadline);
  virtual Status SetReadDeadline(Deadline deadline) = 0;
  virtual Status SetWriteDeadline(Deadline deadline) = 0;
};

}  // namespace ostrel::net
