#pragma once

// The clear-text exchange that opens every link, before the secure channel:
//
//   request (dialler -> acceptor): u32 BE N, N bytes of node ID,
//                                  u32 BE T, T bytes of token
//   response (acceptor -> dialler): one byte, 0 accepted, anything else
//                                   rejected (1 is what we send)
//
// Per-link keys: without more, every link between the same two nodes would
// run under the same key with nonces starting at 0 again, so a second link
// would reuse (key, nonce) pairs. A dialler therefore may append to its
// 72-byte token the 4 bytes "OSN1" and 32 fresh random bytes (108 in all).
// An acceptor that knows this answers 2 followed by its own 32 random bytes,
// and both sides feed the 64 salt bytes (dialler's first) to the key
// derivation. A node that does not know it ignores the token's tail (only the
// first 72 bytes are checked) and answers 0; the dialler then falls back to
// the shared key. An acceptor answers 0 to a token without the offer.
//
// Readers wait for each field's full count and never allocate more than the
// limits below, whatever a length field claims. Parse* functions decode from
// memory (no I/O) with the same rules and texts as the Read* functions.
//
// All functions are stateless and thread-safe; the Conn rules are the Conn's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "buffer/byte_pool.h"

namespace ostrel::connection {

inline constexpr std::size_t kMaxHandshakePeerIdSize = 255;
inline constexpr std::size_t kMaxHandshakeTokenSize = 1024;
// The token this system makes, before any offer is appended.
inline constexpr std::size_t kPlainTokenSize = 72;

inline constexpr std::uint8_t kHandshakeAccepted = 0;
inline constexpr std::uint8_t kHandshakeRejected = 1;
inline constexpr std::uint8_t kHandshakeAcceptedWithLinkSalt = 2;

// The per-link salt offer: magic then the sender's random half of the salt.
inline constexpr std::array<std::uint8_t, 4> kLinkOfferMagic = {'O', 'S', 'N', '1'};
inline constexpr std::size_t kLinkSaltSize = 32;
inline constexpr std::size_t kOfferTokenSize =
    kPlainTokenSize + kLinkOfferMagic.size() + kLinkSaltSize;  // 108

using LinkSalt = std::array<std::uint8_t, kLinkSaltSize>;

struct HandshakeRequest {
  std::string peerId;
  std::vector<std::uint8_t> token;
};

// What the dialler learned from the response.
struct HandshakeAnswer {
  // Set when the acceptor took up the per-link salt offer.
  std::optional<LinkSalt> acceptorSalt;
};

// Sends the request in one write from one pool buffer of N + T + 8 bytes,
// which goes back to the pool on every exit. An empty node ID gives "peer ID
// is empty"; a write error is returned unchanged. The reader's limits are not
// enforced here.
Status WriteHandshakeRequest(net::Conn& conn, buffer::BytePool& pool, std::string_view peerId,
                             std::span<const std::uint8_t> token);

// Errors, in the order of the fields: "failed to read peer ID length: <cause>",
// "peer ID too long: <N>" (also for 0), "failed to read peer ID: <cause>",
// "failed to read token length: <cause>", "token too long: <T>" (also for 0),
// "failed to read token: <cause>".
Result<HandshakeRequest> ReadHandshakeRequest(net::Conn& conn);
// The same over bytes in memory; bytes after the request are ignored. A cut
// short field fails with the same texts ("EOF" or "unexpected EOF" as cause).
Result<HandshakeRequest> ParseHandshakeRequest(std::span<const std::uint8_t> bytes);

// Reads the acceptor's answer. `offeredLinkSalt` says whether our request
// carried the offer: only then is 2 (followed by 32 bytes) an acceptance.
// Errors: "failed to read handshake response: <cause>" and, for any other
// byte than an acceptance, "handshake rejected by server".
Result<HandshakeAnswer> ReadHandshakeResponse(net::Conn& conn, bool offeredLinkSalt);

// The acceptor's answers: 1; 0 (no salt) or 2 and `acceptorSalt`. One write
// each; a write error is returned unchanged.
Status WriteHandshakeRejection(net::Conn& conn);
Status WriteHandshakeAcceptance(net::Conn& conn, const std::optional<LinkSalt>& acceptorSalt);

// The token a dialler sends when it offers a per-link salt: `token` (72
// bytes) then the magic and `diallerSalt`, in a buffer from `pool`.
buffer::Buffer AppendLinkOffer(buffer::BytePool& pool, std::span<const std::uint8_t> token,
                               const LinkSalt& diallerSalt);
// The dialler's salt when `token` carries the offer (exactly 108 bytes with
// the magic at byte 72), else nothing.
std::optional<LinkSalt> FindLinkOffer(std::span<const std::uint8_t> token);

// Fresh bytes from the system's cryptographically secure random source.
Result<LinkSalt> NewLinkSalt();

}  // namespace ostrel::connection
