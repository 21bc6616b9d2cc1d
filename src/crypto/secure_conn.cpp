#include "crypto/secure_conn.h"

#include <algorithm>
#include <cstring>

#include "base/byte_order.h"

namespace ostrel::crypto {
namespace {

using Nonce = std::array<std::uint8_t, kAeadNonceSize>;

// Frames sent by the accepting side carry 1, by the dialling side 0, so the
// two directions never reuse a nonce under the shared key.
constexpr std::uint8_t kFromDialler = 0;
constexpr std::uint8_t kFromAcceptor = 1;

Nonce makeNonce(std::uint8_t direction, std::uint64_t counter) {
  Nonce nonce{};
  nonce[3] = direction;
  StoreBE64(nonce.data() + 4, counter);
  return nonce;
}

using secure_detail::Cursor;

// Copies `size` bytes from the parts at `at` into `out`, advancing `at`.
void gather(std::span<const std::span<const std::uint8_t>> parts, Cursor& at, std::uint8_t* out,
            std::size_t size) {
  while (size > 0) {
    const auto part = parts[at.part];
    const std::size_t n = std::min(size, part.size() - at.offset);
    if (n > 0) std::memcpy(out, part.data() + at.offset, n);  // an empty part may have no data
    out += n;
    size -= n;
    at.offset += n;
    if (at.offset == part.size()) {
      ++at.part;
      at.offset = 0;
    }
  }
}

// Moves `at` past empty parts so that it names a byte when one remains.
void skipEmpty(std::span<const std::span<const std::uint8_t>> parts, Cursor& at) {
  while (at.part < parts.size() && at.offset == parts[at.part].size()) {
    ++at.part;
    at.offset = 0;
  }
}

}  // namespace

SecureConn::SecureConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<Aead> aead, bool isClient)
    : LayeredConn(std::move(raw)),
      aead_(std::move(aead)),
      isClient_(isClient),
      readBuf_(kSecureMaxFrameSize),
      writeBuf_(kSecureMaxFrameSize) {}

Result<std::unique_ptr<SecureConn>> WrapConn(std::unique_ptr<net::Conn> raw,
                                             std::span<const std::uint8_t> key, bool isClient) {
  auto aead = NewAead(key);
  if (!aead) return Fail(aead.error());
  return std::make_unique<SecureConn>(std::move(raw), std::move(*aead), isClient);
}

Result<std::size_t> SecureConn::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::lock_guard lock(readMu_);
  if (pendingBegin_ == pendingEnd_) {
    auto plain = readFrameLocked();
    if (!plain) return Fail(plain.error());
    pendingBegin_ = kSecureHeaderSize;
    pendingEnd_ = kSecureHeaderSize + *plain;
  }
  const std::size_t n = std::min(buf.size(), pendingEnd_ - pendingBegin_);
  std::memcpy(buf.data(), readBuf_.data() + pendingBegin_, n);
  pendingBegin_ += n;
  if (pendingBegin_ == pendingEnd_) pendingBegin_ = pendingEnd_ = 0;
  return n;
}

Status SecureConn::readFullLocked(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = raw_->Read(buf);
    if (!n) return Fail(n.error());
    buf = buf.subspan(*n);
  }
  return Ok();
}

// Reads and opens one record into readBuf_ after the header; returns the
// plaintext length. The length is checked before any ciphertext is read, so
// a hostile header can neither make us allocate nor overrun the buffer.
Result<std::size_t> SecureConn::readFrameLocked() {
  const std::span<std::uint8_t> frame(readBuf_);
  if (auto ok = readFullLocked(frame.first(kSecureHeaderSize)); !ok) return Fail(ok.error());
  const std::size_t len = LoadBE16(frame.data());
  if (len < kSecureMinCiphertext) return Failf("invalid ciphertext length: too short");
  if (len > kSecureMaxCiphertext) return Failf("invalid ciphertext length: too long");
  const auto sealed = frame.subspan(kSecureHeaderSize, len);
  if (auto ok = readFullLocked(sealed); !ok) return Fail(ok.error());

  const Nonce nonce =
      makeNonce(isClient_ ? kFromAcceptor : kFromDialler, readNonceCounter_.fetch_add(1));
  const auto plain = sealed.first(len - kAeadTagSize);
  if (auto ok = aead_->Open(nonce, sealed, {}, plain); !ok)
    return Fail(Wrap(ok.error(), "decryption failed"));
  return plain.size();
}

Result<std::size_t> SecureConn::Write(std::span<const std::uint8_t> data) {
  const std::span<const std::uint8_t> parts[] = {data};
  return WriteV(parts);
}

Result<std::size_t> SecureConn::WriteV(std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t total = 0;
  for (const auto& part : parts)
    total += part.size();
  if (total == 0) return 0;

  std::lock_guard lock(writeMu_);
  Cursor at;
  for (std::size_t left = total; left > 0;) {
    const std::size_t size = std::min(left, kSecureMaxPlaintext);
    if (auto ok = writeFrameLocked(parts, at, size); !ok) return Fail(ok.error());
    left -= size;
  }
  return total;
}

// Seals the next `size` bytes of `parts` into writeBuf_ and sends header and
// ciphertext in one write of the wrapped connection.
Status SecureConn::writeFrameLocked(std::span<const std::span<const std::uint8_t>> parts,
                                    Cursor& at, std::size_t size) {
  std::uint8_t* const body = writeBuf_.data() + kSecureHeaderSize;
  const std::span<std::uint8_t> sealed(body, size + kAeadTagSize);
  std::span<const std::uint8_t> plain;
  skipEmpty(parts, at);
  if (parts[at.part].size() - at.offset >= size) {
    // The whole chunk lies in one part: seal straight from it.
    plain = parts[at.part].subspan(at.offset, size);
    at.offset += size;
  } else {
    gather(parts, at, body, size);
    plain = std::span<const std::uint8_t>(body, size);
  }

  const Nonce nonce =
      makeNonce(isClient_ ? kFromDialler : kFromAcceptor, writeNonceCounter_.fetch_add(1));
  if (auto ok = aead_->Seal(nonce, plain, {}, sealed); !ok) return ok;
  StoreBE16(writeBuf_.data(), static_cast<std::uint16_t>(sealed.size()));
  auto n = raw_->Write(
      std::span<const std::uint8_t>(writeBuf_.data(), kSecureHeaderSize + sealed.size()));
  if (!n) return Fail(n.error());
  return Ok();
}

Status SecureConn::Close() {
  if (closed_.exchange(true)) return Ok();
  return raw_->Close();
}

}  // namespace ostrel::crypto
