#pragma once

// Both sides of the link handshake, run once on a fresh transport connection
// before anything else crosses it: the dialler names itself and presents a
// token, the acceptor checks it and answers, then both derive the link key
// and wrap the connection in the secure channel. The wire format, including
// the per-link salt that keeps two links between the same nodes from sharing
// a key, is in handshake_wire.h.
//
// The connection manager owns a Handshaker and calls it from the thread that
// handles each connection; many handshakes run at once. A Handshaker keeps
// no state of its own beyond what it was given (token manager, pool and key
// source must be thread-safe), so all its operations are thread-safe.
//
// Ownership: the raw connection stays the caller's on every failure (it is
// neither closed nor moved from, except when wrapping itself fails); on
// success it has moved into the returned secure connection. Every exit
// leaves the connection with no deadline set.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/manager.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "buffer/byte_pool.h"
#include "config/config_manager.h"
#include "connection/handshake_deadline.h"
#include "connection/handshake_wire.h"
#include "crypto/identity.h"
#include "crypto/secure_conn.h"
#include "logger/logger.h"

namespace ostrel::connection {

// The local 64-byte Ed25519 private key (seed, then public key).
using PrivateKeySource = std::function<Result<std::shared_ptr<const config::PrivateKeyBytes>>()>;

struct HandshakeDeps {
  std::shared_ptr<auth::AuthManager> auth;
  std::string localNodeId;
  PrivateKeySource privateKey;
  std::shared_ptr<buffer::BytePool> pool;
  HandshakeTimeouts timeouts;
};

struct ServerHandshakeResult {
  std::string peerId;
  std::unique_ptr<crypto::SecureConn> conn;
};

// Whether the dialler offers a per-link salt. Links that must look like the
// plain exchange (relay registration) send the bare 72-byte token.
enum class LinkSaltOffer { kOffer, kPlain };

class Handshaker {
 public:
  // `log` is the owner's module logger.
  Handshaker(HandshakeDeps deps, logger::Logger log);

  // The accepting side. Errors: the request reader's own (no answer is sent),
  // "authentication failed: <cause>" / "authentication failed: invalid token"
  // (after the byte 1), "failed to send handshake response: <cause>",
  // "failed to decode peer public key from PeerID: <cause>",
  // "failed to get local private key: <cause>",
  // "failed to derive shared key: <cause>",
  // "failed to create secure connection: <cause>".
  Result<ServerHandshakeResult> PerformServerHandshake(std::unique_ptr<net::Conn>& raw) const;

  // The dialling side, towards the node `peerId`; `protocol` only names the
  // transport in the log line. Errors: "local node ID not set",
  // "failed to generate token: <cause>", "failed to send handshake: <cause>",
  // the response reader's own ("handshake rejected by server", ...), then the
  // key and wrapping errors as on the accepting side.
  Result<std::unique_ptr<crypto::SecureConn>> PerformClientHandshake(
      std::unique_ptr<net::Conn>& raw, std::string_view peerId, std::string_view protocol,
      LinkSaltOffer offer = LinkSaltOffer::kOffer) const;

 private:
  Result<crypto::SymmetricKey> deriveKey(std::string_view peerId, const LinkSalt* diallerSalt,
                                         const LinkSalt* acceptorSalt) const;

  HandshakeDeps deps_;
  logger::Logger log_;
};

}  // namespace ostrel::connection
