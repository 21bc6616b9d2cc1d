#pragma once

// The encrypted channel that every link runs on once its handshake is done.
// It frames the byte stream of any Conn into records sealed with
// ChaCha20-Poly1305 under the session key, and is itself a Conn, so the
// multiplexer above cannot tell it from a plain connection.
//
// A record on the wire is a 2-byte big-endian length L (16..65525) followed by
// L bytes of ciphertext and tag; no associated data. Nonces are 3 zero bytes,
// a direction byte (1 for what the accepting side sends, 0 for what the
// dialling side sends) and a 64-bit big-endian counter per direction. There is
// no replay window: a dropped, repeated or reordered record makes every later
// one fail to open, and the layers above give the link up.
//
// Thread-safety: one reader and one writer may run at the same time; the read
// and write states (buffers, counters) are separate. Readers exclude each
// other, as do writers, so the records of one Write are never interleaved with
// another's. Close, the deadlines and the address accessors may be called from
// any thread and are forwarded to the wrapped connection without a lock.
//
// Memory: each direction owns one buffer of a whole record, allocated at
// construction; a record is sealed in place and leaves in one write of the
// wrapped connection, and is opened in place, so the steady state allocates
// nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net/layered_conn.h"
#include "crypto/aead.h"

namespace ostrel::crypto {

inline constexpr std::size_t kSecureHeaderSize = 2;
// Largest record on the wire (header included), and the ciphertext limits.
inline constexpr std::size_t kSecureMaxFrameSize = 0xfff7;  // 65527
inline constexpr std::size_t kSecureMaxCiphertext = kSecureMaxFrameSize - kSecureHeaderSize;
inline constexpr std::size_t kSecureMinCiphertext = kAeadTagSize;
// Largest plaintext one record carries; longer writes are split.
inline constexpr std::size_t kSecureMaxPlaintext = kSecureMaxCiphertext - kAeadTagSize;  // 65509

namespace secure_detail {
// Where the next plaintext byte of a gathered write comes from.
struct Cursor {
  std::size_t part = 0;
  std::size_t offset = 0;
};
}  // namespace secure_detail

class SecureConn final : public net::LayeredConn {
 public:
  // Use WrapConn.
  SecureConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<Aead> aead, bool isClient);

  // Plaintext of the record being handed out, else one new record. A record
  // larger than `buf` is handed out over the next calls before another record
  // is read. A record with an empty plaintext returns 0. Errors: "invalid
  // ciphertext length: too short" / "... too long", "decryption failed: ...",
  // or the wrapped connection's own (end of stream, time-out) unchanged.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Sends `data` as records of at most kSecureMaxPlaintext bytes. On failure
  // the error is returned; how much went out before is lost with the link.
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  // The parts go out back to back as if concatenated, packed into as few
  // records as their total needs.
  Result<std::size_t> WriteV(std::span<const std::span<const std::uint8_t>> parts) override;
  // Closes the wrapped connection once; later calls return success.
  Status Close() override;

  // Records sealed and opened (failed ones included) so far.
  std::uint64_t WriteCounter() const { return writeNonceCounter_.load(); }
  std::uint64_t ReadCounter() const { return readNonceCounter_.load(); }

 private:
  Result<std::size_t> readFrameLocked();
  Status writeFrameLocked(std::span<const std::span<const std::uint8_t>> parts,
                          secure_detail::Cursor& at, std::size_t size);
  Status readFullLocked(std::span<std::uint8_t> buf);

  const std::unique_ptr<Aead> aead_;
  const bool isClient_;
  std::atomic<bool> closed_{false};

  // Reader state.
  std::mutex readMu_;
  std::atomic<std::uint64_t> readNonceCounter_{0};
  std::vector<std::uint8_t> readBuf_;  // one record; plaintext is opened in place
  std::size_t pendingBegin_ = 0;       // plaintext not yet handed out, inside readBuf_
  std::size_t pendingEnd_ = 0;

  // Writer state.
  std::mutex writeMu_;
  std::atomic<std::uint64_t> writeNonceCounter_{0};
  std::vector<std::uint8_t> writeBuf_;  // one record, sealed in place
};

// Wraps `raw` (takes ownership) with `key` (the 32-byte session key);
// `isClient` is true on the side that dialled the link. Fails with "invalid
// key size: expected 32, got N".
Result<std::unique_ptr<SecureConn>> WrapConn(std::unique_ptr<net::Conn> raw,
                                             std::span<const std::uint8_t> key, bool isClient);

}  // namespace ostrel::crypto
