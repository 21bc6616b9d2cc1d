/*
 * Encodes and decodes the clear-text link handshake: the dialler's length-prefixed node ID and
 * token, and the acceptor's one-byte answer, which may be followed by a 32-byte salt. Socket reads
 * and in-memory parsing both run through one decoder template, fed either by ReadFull or by a
 * lambda that consumes a span, so their limits and error texts match. Each writer builds its whole
 * message before one Conn::Write. The salt helpers build and recognise the 108-byte offer token
 * and draw salt halves from getrandom.
 */
#include "connection/handshake_wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/random.h>

#include "base/byte_order.h"
#include "base/net/errors.h"
#include "connection/read_full.h"

namespace ostrel::connection {
namespace {

// Decodes the request from any source that fills a span completely or fails,
// so that the socket reader and the in-memory parser share every rule.
template <typename ReadExact>
Result<HandshakeRequest> decodeRequest(ReadExact&& readExact) {
  // One 4-byte buffer serves both length fields; each is read whole and then decoded as
  // big-endian, so the bytes 00 00 00 05 give 5.
  std::array<std::uint8_t, 4> length{};
  if (auto s = readExact(std::span(length)); !s)
    return Fail(Wrap(std::move(s.error()), "failed to read peer ID length"));
  const std::uint32_t idSize = LoadBE32(std::span<const std::uint8_t>(length));
  // The bound is checked before the resize below, so a claimed length never causes an allocation
  // above 255 bytes.
  if (idSize == 0 || idSize > kMaxHandshakePeerIdSize) return Failf("peer ID too long: {}", idSize);

  HandshakeRequest request;
  request.peerId.resize(idSize);
  if (auto s = readExact(std::span(reinterpret_cast<std::uint8_t*>(request.peerId.data()), idSize));
      !s)
    return Fail(Wrap(std::move(s.error()), "failed to read peer ID"));

  if (auto s = readExact(std::span(length)); !s)
    return Fail(Wrap(std::move(s.error()), "failed to read token length"));
  const std::uint32_t tokenSize = LoadBE32(std::span<const std::uint8_t>(length));
  // As for the ID, a zero or over-1024 token length fails before any token storage is allocated.
  if (tokenSize == 0 || tokenSize > kMaxHandshakeTokenSize)
    return Failf("token too long: {}", tokenSize);

  request.token.resize(tokenSize);
  if (auto s = readExact(std::span(request.token)); !s)
    return Fail(Wrap(std::move(s.error()), "failed to read token"));
  return request;
}

}  // namespace

Status WriteHandshakeRequest(net::Conn& conn, buffer::BytePool& pool, std::string_view peerId,
                             std::span<const std::uint8_t> token) {
  if (peerId.empty()) return Failf("peer ID is empty");
  // Eight bytes cover the two length prefixes, so a 4-byte ID and a 72-byte token need 84 bytes.
  buffer::Buffer buf = pool.Get(peerId.size() + token.size() + 8);
  std::uint8_t* p = buf.bytes().data();
  StoreBE32(p, static_cast<std::uint32_t>(peerId.size()));
  std::memcpy(p + 4, peerId.data(), peerId.size());
  p += 4 + peerId.size();
  StoreBE32(p, static_cast<std::uint32_t>(token.size()));
  if (!token.empty()) std::memcpy(p + 4, token.data(), token.size());
  if (auto n = conn.Write(buf.bytes()); !n) return Fail(std::move(n.error()));
  return Ok();
}

Result<HandshakeRequest> ReadHandshakeRequest(net::Conn& conn) {
  return decodeRequest([&conn](std::span<std::uint8_t> out) { return ReadFull(conn, out); });
}

Result<HandshakeRequest> ParseHandshakeRequest(std::span<const std::uint8_t> bytes) {
  return decodeRequest([&bytes](std::span<std::uint8_t> out) -> Status {
    // When nothing is left at all, the plain end-of-stream error is returned; a partly present
    // field below gives "unexpected EOF" and drops the rest.
    if (bytes.empty() && !out.empty()) return Fail(net::EndOfStreamError());
    if (bytes.size() < out.size()) {
      bytes = {};
      return Fail(Error("unexpected EOF", ErrorKind::kEndOfStream));
    }
    std::copy_n(bytes.begin(), out.size(), out.begin());
    // Consumes what was copied, so the next field starts where this one ended and trailing bytes
    // are never read.
    bytes = bytes.subspan(out.size());
    return Ok();
  });
}

Result<HandshakeAnswer> ReadHandshakeResponse(net::Conn& conn, bool offeredLinkSalt) {
  std::array<std::uint8_t, 1> code{};
  if (auto s = ReadFull(conn, code); !s)
    return Fail(Wrap(std::move(s.error()), "failed to read handshake response"));
  // A 0 ends the answer with no salt, whether or not an offer was made.
  if (code[0] == kHandshakeAccepted) return HandshakeAnswer{};
  // A 2 counts as acceptance only when this side offered a salt; a 2 after a plain request is
  // treated like a rejection.
  if (code[0] != kHandshakeAcceptedWithLinkSalt || !offeredLinkSalt)
    return Failf("handshake rejected by server");
  LinkSalt salt{};
  if (auto s = ReadFull(conn, salt); !s)
    return Fail(Wrap(std::move(s.error()), "failed to read handshake response"));
  return HandshakeAnswer{salt};
}

Status WriteHandshakeRejection(net::Conn& conn) {
  const std::array<std::uint8_t, 1> code = {kHandshakeRejected};
  if (auto n = conn.Write(code); !n) return Fail(std::move(n.error()));
  return Ok();
}

Status WriteHandshakeAcceptance(net::Conn& conn, const std::optional<LinkSalt>& acceptorSalt) {
  // Sized for the longest answer, 33 bytes; only the first byte is sent when there is no salt.
  std::array<std::uint8_t, 1 + kLinkSaltSize> answer{};
  std::size_t size = 1;
  answer[0] = kHandshakeAccepted;
  if (acceptorSalt) {
    answer[0] = kHandshakeAcceptedWithLinkSalt;
    std::copy(acceptorSalt->begin(), acceptorSalt->end(), answer.begin() + 1);
    size = answer.size();
  }
  if (auto n = conn.Write(std::span(answer).first(size)); !n) return Fail(std::move(n.error()));
  return Ok();
}

buffer::Buffer AppendLinkOffer(buffer::BytePool& pool, std::span<const std::uint8_t> token,
                               const LinkSalt& diallerSalt) {
  // With the usual 72-byte token this is 72 + 4 + 32 = 108 bytes, the size FindLinkOffer requires.
  buffer::Buffer buf = pool.Get(token.size() + kLinkOfferMagic.size() + kLinkSaltSize);
  auto out = std::copy(token.begin(), token.end(), buf.bytes().begin());
  out = std::copy(kLinkOfferMagic.begin(), kLinkOfferMagic.end(), out);
  std::copy(diallerSalt.begin(), diallerSalt.end(), out);
  return buf;
}

std::optional<LinkSalt> FindLinkOffer(std::span<const std::uint8_t> token) {
  // Only the exact offer length qualifies, so a plain 72-byte token or any other size yields
  // nothing.
  if (token.size() != kOfferTokenSize) return std::nullopt;
  const auto magic = token.subspan(kPlainTokenSize, kLinkOfferMagic.size());
  if (!std::equal(magic.begin(), magic.end(), kLinkOfferMagic.begin())) return std::nullopt;
  LinkSalt salt{};
  std::copy_n(token.begin() + kPlainTokenSize + kLinkOfferMagic.size(), kLinkSaltSize,
              salt.begin());
  return salt;
}

Result<LinkSalt> NewLinkSalt() {
  LinkSalt salt{};
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called until
  // all 32 bytes are set, retrying on EINTR.
  while (got < salt.size()) {
    const ssize_t n = getrandom(salt.data() + got, salt.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return salt;
}

}  // namespace ostrel::connection
