/*
 * Runs the WebSocket opening handshake on either side and the HTTP CONNECT to a proxy, using
 * Beast's synchronous HTTP reader and writer over an HttpConnStream on the borrowed connection.
 * Header blocks are read with a fixed size cap. Whatever Beast read past a header block is
 * returned, so the frame reader starts with it. The server side answers a bad upgrade with an HTTP
 * error before failing, while the client and proxy paths only fail. The public functions run the
 * unguarded forms through Guarded, so exceptions come back as errors.
 */
#include "transport/websocket/handshake.h"

#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "transport/websocket/http_conn_stream.h"

namespace ostrel::transport::websocket {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

// Both sides hash the key with this same suffix in ComputeAcceptKey, so the client's check only
// passes against a server doing the same.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A handshake's header block (and anything read behind it) never needs more.
constexpr std::size_t kHeaderLimit = 16384;

// Each char goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Only spaces and tabs are stripped: the optional whitespace around header values and list items.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// True when any `field` header of `fields` lists `token` in its
// comma-separated value, compared without regard to case.
template <typename Fields>
bool HasToken(const Fields& fields, http::field field, std::string_view token) {
  // equal_range visits every repeated header of that name. Example: "keep-alive, Upgrade" yields
  // "keep-alive", then " Upgrade", which trims to a match for "upgrade". An empty value or a
  // trailing comma ends the scan without a match.
  auto [begin, end] = fields.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      if (EqualsIgnoreCase(Trim(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Only the first header of that name is used. A missing one gives an empty view, which compares
// unequal to "13" and to any accept key.
std::string_view FieldValue(const http::fields& fields, http::field field) {
  auto it = fields.find(field);
  if (it == fields.end()) return {};
  return Trim(std::string_view(it->value().data(), it->value().size()));
}

// A Sec-WebSocket-Key is base64 of exactly 16 bytes.
bool ValidClientKey(std::string_view key) {
  // 16 bytes encode as 22 characters plus "==". EVP_DecodeBlock counts the padding as output,
  // giving 18 bytes for 24 valid characters and -1 for an invalid character.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  std::array<unsigned char, 18> decoded;
  return EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(key.data()),
                         static_cast<int>(key.size())) == 18;
}

// read_header leaves in the buffer only the bytes it did not consume, and those are the first
// bytes after the header block.
std::vector<std::uint8_t> Leftover(const beast::flat_buffer& buffer) {
  const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
  return std::vector<std::uint8_t>(p, p + buffer.size());
}

Error HandshakeError(std::string_view what) {
  return Errorf("websocket: bad handshake: {}", what);
}

// Answers a refused upgrade with `status` and the reason as a short body.
void Refuse(HttpConnStream& stream, http::status status, const Error& reason,
            bool advertiseVersion) {
  // Version 11 means HTTP/1.1. prepare_payload sets Content-Length from the body.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  if (advertiseVersion) res.set(http::field::sec_websocket_version, "13");
  res.body() = reason.message() + "\n";
  res.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, res, ec);  // the refusal is the error; a failed answer adds nothing
}

Result<std::vector<std::uint8_t>> ServerHandshakeUnguarded(net::Conn& conn) {
  HttpConnStream stream(conn);
  beast::flat_buffer buffer(kHeaderLimit);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  boost::system::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    Error err = stream.ErrorFor(ec, "websocket: upgrade refused: bad HTTP request");
    // A connection that failed by itself is not answered; garbage is.
    if (err.cause() != nullptr && err.cause()->kind() != ErrorKind::kGeneric)
      return Fail(*err.cause());
    Refuse(stream, http::status::bad_request, err, false);
    return Fail(std::move(err));
  }
  const auto& req = parser.get();

  // The checks run in a fixed order, and the first that fails names the reason and picks the
  // status.
  auto refuse = [&](http::status status, std::string_view why, bool advertiseVersion = false) {
    Error err = Errorf("websocket: upgrade refused: {}", why);
    Refuse(stream, status, err, advertiseVersion);
    return Fail(std::move(err));
  };
  if (req.method() != http::verb::get)
    return refuse(http::status::method_not_allowed, "request method is not GET");
  // Beast counts versions as major times ten plus minor, so HTTP/1.0 is 10 and is refused.
  if (req.version() < 11) return refuse(http::status::bad_request, "HTTP/1.1 required");
  if (!HasToken(req, http::field::connection, "upgrade"))
    return refuse(http::status::bad_request, "no \"upgrade\" token in the Connection header");
  if (!HasToken(req, http::field::upgrade, "websocket"))
    return refuse(http::status::bad_request, "no \"websocket\" token in the Upgrade header");
  // The whole trimmed value must be "13". A list such as "13, 8" is refused.
  if (FieldValue(req, http::field::sec_websocket_version) != "13")
    return refuse(http::status::bad_request, "Sec-WebSocket-Version 13 required", true);
  const std::string_view key = FieldValue(req, http::field::sec_websocket_key);
  if (!ValidClientKey(key)) return refuse(http::status::bad_request, "bad Sec-WebSocket-Key");

  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, ComputeAcceptKey(key));
  http::write(stream, res, ec);
  if (ec) return Fail(stream.ErrorFor(ec, "websocket: writing the upgrade response"));
  // A client may send its first frames right behind the request, and they land in this buffer.
  return Leftover(buffer);
}

Result<std::vector<std::uint8_t>> ClientHandshakeUnguarded(net::Conn& conn, std::string_view host,
                                                           std::string_view target) {
  // 16 random bytes make a 24-character key, the form ValidClientKey demands on the other side.
  // RAND_bytes returns 1 only on success.
  std::array<std::uint8_t, 16> nonce;
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    return Fail(Error("websocket: no random bytes for the handshake key"));
  const std::string key = Base64Encode(nonce);

  HttpConnStream stream(conn);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Fail(stream.ErrorFor(ec, "websocket: writing the upgrade request"));

  beast::flat_buffer buffer(kHeaderLimit);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  http::read_header(stream, buffer, parser, ec);
  if (ec) return Fail(stream.ErrorFor(ec, "websocket: reading the upgrade response"));
  const auto& res = parser.get();
  // Any status but 101 fails, including 200, and the error keeps the code and reason.
  if (res.result() != http::status::switching_protocols)
    return Fail(HandshakeError(
        fmt::format("HTTP status {} {}", res.result_int(), std::string_view(res.reason()))));
  if (!HasToken(res, http::field::upgrade, "websocket"))
    return Fail(HandshakeError("no \"websocket\" token in the Upgrade header"));
  if (!HasToken(res, http::field::connection, "upgrade"))
    return Fail(HandshakeError("no \"upgrade\" token in the Connection header"));
  if (FieldValue(res, http::field::sec_websocket_accept) != ComputeAcceptKey(key))
    return Fail(HandshakeError("wrong Sec-WebSocket-Accept"));
  return Leftover(buffer);
}

Status ProxyConnectUnguarded(net::Conn& conn, std::string_view target,
                             const std::optional<std::string>& authorization) {
  HttpConnStream stream(conn);
  // CONNECT carries host:port as its request target, and the same string serves as Host.
  http::request<http::empty_body> req{http::verb::connect, target, 11};
  req.set(http::field::host, target);
  if (authorization) req.set(http::field::proxy_authorization, *authorization);
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return Fail(stream.ErrorFor(ec, "writing the proxy CONNECT request"));

  beast::flat_buffer buffer(kHeaderLimit);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.skip(true);  // a CONNECT answer has no body: the tunnel follows
  http::read_header(stream, buffer, parser, ec);
  if (ec) return Fail(stream.ErrorFor(ec, "reading the proxy CONNECT response"));
  const auto& res = parser.get();
  // Any 2xx passes: 200 / 100 is 2, while 407 / 100 is 4.
  if (res.result_int() / 100 != 2)
    return Failf("proxy refused the tunnel: HTTP status {} {}", res.result_int(),
                 std::string_view(res.reason()));
  // We speak first inside the tunnel; bytes before that are not the target's.
  if (buffer.size() != 0) return Failf("proxy sent data before the tunnel was used");
  return Ok();
}

// Beast and the standard library may still throw (allocation); nothing may
// leave this file as an exception.
template <typename Fn>
auto Guarded(std::string_view what, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Failf("{}: {}", what, e.what());
  }
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) {
  // EVP_EncodeBlock writes a trailing NUL, hence the extra byte, and returns the length without
  // it. Example: 16 bytes give 4 * 6 + 1 = 25, resized to 24. Empty input gives "".
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ComputeAcceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  // SHA-1 fills 20 of these bytes and size reports how many, so the key is base64 of 20 bytes: 28
  // characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return Base64Encode(std::span(digest).first(size));
}

Result<std::vector<std::uint8_t>> ClientHandshake(net::Conn& conn, std::string_view host,
                                                  std::string_view target) {
  return Guarded("websocket: handshake",
                 [&] { return ClientHandshakeUnguarded(conn, host, target); });
}

Result<std::vector<std::uint8_t>> ServerHandshake(net::Conn& conn) {
  return Guarded("websocket: upgrade", [&] { return ServerHandshakeUnguarded(conn); });
}

Status ProxyConnect(net::Conn& conn, std::string_view target,
                    const std::optional<std::string>& authorization) {
  return Guarded("proxy CONNECT",
                 [&] { return ProxyConnectUnguarded(conn, target, authorization); });
}

}  // namespace ostrel::transport::websocket
