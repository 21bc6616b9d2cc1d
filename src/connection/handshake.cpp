/*
 * Implements both sides of the link handshake on top of the handshake_wire readers and writers and
 * one shared key-derivation step. Each side first arms a HandshakeDeadline, then exchanges request
 * and answer and derives the link key with deriveKey. Only then does it clear the deadline and
 * move the raw connection into crypto::WrapConn. The per-link salt enters the key only when the
 * acceptor answered with one. Otherwise both sides use the plain shared key, which lets them agree
 * when the dialler sent a plain token or the acceptor could not make a salt.
 */
#include "connection/handshake.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

namespace ostrel::connection {
namespace {

// How an error-less refusal shows in the log line's error field.
constexpr std::string_view kNoError = "<nil>";

}  // namespace

Handshaker::Handshaker(HandshakeDeps deps, logger::Logger log)
    : deps_(std::move(deps)), log_(std::move(log)) {}

Result<crypto::SymmetricKey> Handshaker::deriveKey(std::string_view peerId,
                                                   const LinkSalt* diallerSalt,
                                                   const LinkSalt* acceptorSalt) const {
  // The peer's public key is decoded from its node ID, so no key material crosses the wire. A
  // missing key source gives the same "failed to get local private key" error as a failing one.
  auto peerKey = crypto::NodeIDToPublicKey(peerId);
  if (!peerKey)
    return Fail(Wrap(std::move(peerKey.error()), "failed to decode peer public key from PeerID"));
  auto privateKey = deps_.privateKey ? deps_.privateKey()
                                     : Result<std::shared_ptr<const config::PrivateKeyBytes>>(
                                           Fail(Error("private key not configured")));
  if (!privateKey)
    return Fail(Wrap(std::move(privateKey.error()), "failed to get local private key"));
  const std::span<const uint8_t, 64> local(**privateKey);

  Result<crypto::SymmetricKey> key;
  if (diallerSalt != nullptr && acceptorSalt != nullptr) {
    // The dialler's salt goes first and the acceptor's second, so both roles build the same
    // 2*kLinkSaltSize bytes and derive the same key.
    std::array<uint8_t, 2 * kLinkSaltSize> salt{};
    std::copy(diallerSalt->begin(), diallerSalt->end(), salt.begin());
    std::copy(acceptorSalt->begin(), acceptorSalt->end(), salt.begin() + kLinkSaltSize);
    key = crypto::DeriveLinkKey(local, *peerKey, salt);
  } else {
    key = crypto::DeriveSharedKey(local, *peerKey);
  }
  if (!key) return Fail(Wrap(std::move(key.error()), "failed to derive shared key"));
  return key;
}

Result<ServerHandshakeResult> Handshaker::PerformServerHandshake(
    std::unique_ptr<net::Conn>& raw) const {
  // The remote address text is taken up front because raw is moved into the secure connection near
  // the end.
  const std::string remote = raw->RemoteAddr().String();
  // The deadline covers every read, write and key step below until Clear; the timeout is chosen as
  // datagram for "udp" remotes and stream otherwise.
  HandshakeDeadline deadline(*raw, HandshakeTimeout(raw->RemoteAddr(), deps_.timeouts));

  auto request = ReadHandshakeRequest(*raw);
  if (!request) {
    log_.Warnf("Failed to read handshake request: remote={}, error={}", remote, request.error());
    return Fail(std::move(request.error()));
  }

  auto admitted = deps_.auth->Authenticate(request->peerId, request->token);
  // An Authenticate error and a plain false both get the rejection byte first. A failed rejection
  // write is only logged, so the returned error stays the authentication one; kNoError fills the
  // log's error field for the plain false.
  if (!admitted || !*admitted) {
    const std::string reason = admitted ? std::string(kNoError) : admitted.error().message();
    log_.Warnf("Authentication failed: remote={}, peer_id={}, error={}", remote, request->peerId,
               reason);
    if (auto s = WriteHandshakeRejection(*raw); !s)
      log_.Warnf("Failed to send authentication failure response: remote={}, error={}", remote,
                 s.error());
    if (!admitted) return Fail(Wrap(std::move(admitted.error()), "authentication failed"));
    return Failf("authentication failed: invalid token");
  }

  // A dialler that offered a salt gets ours; if the random source fails we
  // answer as a node without the extension would, which the dialler accepts.
  const std::optional<LinkSalt> diallerSalt = FindLinkOffer(request->token);
  std::optional<LinkSalt> acceptorSalt;
  if (diallerSalt) {
    // A failed salt leaves acceptorSalt empty, so the acceptance carries no salt and the plain key
    // is used.
    auto salt = NewLinkSalt();
    if (salt)
      acceptorSalt = *salt;
    else
      log_.Warnf("Failed to generate link salt: remote={}, error={}", remote, salt.error());
  }

  if (auto s = WriteHandshakeAcceptance(*raw, acceptorSalt); !s) {
    log_.Warnf("Failed to send handshake response: remote={}, error={}", remote, s.error());
    return Fail(Wrap(std::move(s.error()), "failed to send handshake response"));
  }

  // The salted key is used only when this side produced a salt, which happens only after the
  // dialler offered one.
  auto key = deriveKey(request->peerId, acceptorSalt ? &*diallerSalt : nullptr,
                       acceptorSalt ? &*acceptorSalt : nullptr);
  if (!key) return Fail(std::move(key.error()));

  // The deadline is cleared before wrapping, so the secure connection does not keep the
  // handshake's deadline.
  deadline.Clear();
  auto secure = crypto::WrapConn(std::move(raw), *key, /*isClient=*/false);
  if (!secure) return Fail(Wrap(std::move(secure.error()), "failed to create secure connection"));

  log_.Debugf("Secure connection established: peer_id={}, remote={}", request->peerId, remote);
  return ServerHandshakeResult{std::move(request->peerId), std::move(*secure)};
}

Result<std::unique_ptr<crypto::SecureConn>> Handshaker::PerformClientHandshake(
    std::unique_ptr<net::Conn>& raw, std::string_view peerId, std::string_view protocol,
    LinkSaltOffer offer) const {
  HandshakeDeadline deadline(*raw, HandshakeTimeout(raw->RemoteAddr(), deps_.timeouts));

  if (deps_.localNodeId.empty()) return Failf("local node ID not set");
  auto token = deps_.auth->GenerateToken(deps_.localNodeId);
  if (!token) return Fail(Wrap(std::move(token.error()), "failed to generate token"));

  std::optional<LinkSalt> diallerSalt;
  buffer::Buffer offered;
  // With kPlain, sent is the token's own bytes; with kOffer, it is a pool buffer holding the token
  // followed by the salt. Either way, the bytes sent must outlive the write.
  std::span<const uint8_t> sent = token->bytes();
  if (offer == LinkSaltOffer::kOffer) {
    auto salt = NewLinkSalt();
    if (!salt) return Fail(Wrap(std::move(salt.error()), "failed to generate link salt"));
    diallerSalt = *salt;
    offered = AppendLinkOffer(*deps_.pool, token->bytes(), *diallerSalt);
    sent = offered.bytes();
  }

  if (auto s = WriteHandshakeRequest(*raw, *deps_.pool, deps_.localNodeId, sent); !s)
    return Fail(Wrap(std::move(s.error()), "failed to send handshake"));
  offered.Release();
  token->Release();

  // The reader is told whether a salt was offered so it knows whether the answer may carry one.
  auto answer = ReadHandshakeResponse(*raw, diallerSalt.has_value());
  if (!answer) return Fail(std::move(answer.error()));

  // The acceptor may answer without a salt, for instance when its random source failed; the plain
  // shared key is then used, matching its side.
  auto key = deriveKey(peerId, answer->acceptorSalt ? &*diallerSalt : nullptr,
                       answer->acceptorSalt ? &*answer->acceptorSalt : nullptr);
  if (!key) return Fail(std::move(key.error()));

  deadline.Clear();
  auto secure = crypto::WrapConn(std::move(raw), *key, /*isClient=*/true);
  if (!secure) return Fail(Wrap(std::move(secure.error()), "failed to create secure connection"));

  log_.Debugf("Secure connection established: peer_id={}, protocol={}", peerId, protocol);
  return std::move(*secure);
}

}  // namespace ostrel::connection
