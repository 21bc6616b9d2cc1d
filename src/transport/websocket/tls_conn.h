#pragma once

// The client side of TLS (OpenSSL 3) over any connection, as a connection,
// for wss:// dials. The server's certificate is verified against the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR override it, read at each dial)
// and must name the host: its DNS name, or its IP address when the host is
// one. The name also goes out as SNI.
//
// OpenSSL works on memory buffers only; the socket I/O happens here, outside
// the lock on the TLS state, so that one reader and one writer can run at
// once:
// - sslMu_ guards the SSL object and its two memory BIOs, held only while
//   OpenSSL runs;
// - writeMu_ orders the records leaving: whoever takes bytes out of the
//   outgoing BIO (the writer, or the reader when reading produced an answer)
//   holds it until they are written, so records leave in the order OpenSSL
//   made them. Order of taking: writeMu_, then sslMu_.
//
// Close, the deadlines and the address accessors go to the wrapped
// connection from any thread. Close sends no close_notify: the link is
// dropped, as with the plain connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/net/layered_conn.h"

namespace ostrel::transport::websocket {

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsConn final : public net::LayeredConn {
 public:
  // Use TlsClient.
  TlsConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<SSL, SslDeleter> ssl, BIO* rbio,
          BIO* wbio);

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override;
  Status Close() override { return raw_->Close(); }

  // Runs the handshake to its end; bounded by the wrapped connection's
  // deadlines.
  Status Handshake();

 private:
  // Takes what OpenSSL queued for the peer into writeBuf_; sslMu_ held.
  void drainOutputLocked();
  // Sends whatever OpenSSL queued; takes writeMu_ and sslMu_.
  Status flushOutput();
  // Reads from the peer into OpenSSL; readMu_ (or the handshake) held.
  Status feedInput();
  Error sslError(std::string_view op, int code);

  std::mutex readMu_;
  std::vector<std::uint8_t> readBuf_;  // guarded by readMu_; raw bytes for OpenSSL

  std::mutex writeMu_;
  std::vector<std::uint8_t> writeBuf_;  // guarded by writeMu_; records for the peer
  std::optional<Error> writeError_;     // guarded by writeMu_

  std::mutex sslMu_;
  std::unique_ptr<SSL, SslDeleter> ssl_;  // guarded by sslMu_
  BIO* rbio_;                             // guarded by sslMu_; owned by ssl_
  BIO* wbio_;                             // guarded by sslMu_; owned by ssl_
};

// Wraps `raw` in TLS for `host` (a name or an IP address, without brackets)
// and runs the handshake. Fails with "tls: ..." texts, among them "tls:
// failed to verify certificate: <reason>".
Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<net::Conn> raw, std::string_view host);

}  // namespace ostrel::transport::websocket
