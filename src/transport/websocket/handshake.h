#pragma once

// The opening handshake (RFC 6455 section 4) on both sides, and the HTTP
// CONNECT that opens a tunnel through a proxy. Boost.Beast parses and
// serializes the HTTP messages; the checks are ours.
//
// Each function runs on the calling thread over a connection it borrows, and
// is bounded only by the deadlines the caller set on it. Thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"

namespace ostrel::transport::websocket {

// base64(SHA-1(key + the protocol's GUID)): what Sec-WebSocket-Accept must
// carry for the client's Sec-WebSocket-Key.
std::string ComputeAcceptKey(std::string_view key);

std::string Base64Encode(std::span<const std::uint8_t> data);

// Sends the upgrade request for `target` (path and query, "/" at least) with
// `host` as the Host header, then reads and checks the answer. Returns the
// bytes that arrived behind the response: the server's first frames.
// Errors read "websocket: bad handshake: ..." or carry the connection's
// error.
Result<std::vector<std::uint8_t>> ClientHandshake(net::Conn& conn, std::string_view host,
                                                  std::string_view target);

// Reads one HTTP request and, if it is a WebSocket upgrade, answers 101 and
// returns the bytes read behind the request. Any path and any origin are
// accepted. Anything else is answered with an HTTP error (400, or 405 for a
// method other than GET) and fails with "websocket: upgrade refused: ...".
// A connection that fails or ends before a whole request arrived fails with
// the connection's own error (kinds kTimeout, kClosed, kEndOfStream, kErrno)
// and gets no answer.
Result<std::vector<std::uint8_t>> ServerHandshake(net::Conn& conn);

// Asks the HTTP proxy at the other end of `conn` for a tunnel to `target`
// (host:port). `authorization`, when set, is the Proxy-Authorization value.
// Fails with "proxy refused the tunnel: ..." for an answer other than 2xx.
Status ProxyConnect(net::Conn& conn, std::string_view target,
                    const std::optional<std::string>& authorization);

}  // namespace ostrel::transport::websocket
