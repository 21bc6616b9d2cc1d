/*
 * Runs a TLS client over any net::Conn: OpenSSL works only on two memory BIOs, and this code moves
 * bytes between them and the wrapped connection. TlsClient builds a fresh context and session and
 * sets up verification for the host name or IP. It then wires up the BIOs and runs Handshake
 * before handing the connection out. Reads pull raw bytes into the input BIO on demand through
 * feedInput. Writes drain the output BIO into writeBuf_ and send it, through drainOutputLocked and
 * flushOutput. Socket I/O happens with sslMu_ released, and once a send fails, writeError_ is
 * returned by every later Write and flush.
 */
#include "transport/websocket/tls_conn.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/net/endpoint.h"
#include "base/net/errors.h"

namespace ostrel::transport::websocket {
namespace {

// Raw bytes taken from the peer per read, and plaintext sealed per record
// batch on the way out (a full TLS record).
constexpr std::size_t kReadChunk = 16384 + 512;
constexpr std::size_t kWriteChunk = 16384;

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The oldest queued OpenSSL error as text, emptying the queue.
std::string TakeSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buf;
    ERR_error_string_n(code, buf.data(), buf.size());
    if (text.empty()) text = buf.data();
  }
  return text;
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<net::Conn> raw, std::unique_ptr<SSL, SslDeleter> ssl, BIO* rbio,
                 BIO* wbio)
    : LayeredConn(std::move(raw)),
      readBuf_(kReadChunk),
      ssl_(std::move(ssl)),
      rbio_(rbio),
      wbio_(wbio) {}

// Uses OpenSSL's queued error text when there is any, and falls back to the numeric SSL_get_error
// code when the queue is empty.
Error TlsConn::sslError(std::string_view op, int code) {
  std::string detail = TakeSslErrors();
  if (detail.empty()) detail = fmt::format("SSL error {}", code);
  return Errorf("tls: {}: {}", op, detail);
}

void TlsConn::drainOutputLocked() {
  // Grows writeBuf_ by exactly the pending count and shrinks it back if BIO_read returned fewer
  // bytes or failed (n <= 0). Bytes already buffered stay in front of the new ones.
  const std::size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  const std::size_t at = writeBuf_.size();
  writeBuf_.resize(at + pending);
  const int n = BIO_read(wbio_, writeBuf_.data() + at, static_cast<int>(pending));
  writeBuf_.resize(at + static_cast<std::size_t>(std::max(n, 0)));
}

Status TlsConn::flushOutput() {
  std::lock_guard writeLock(writeMu_);
  // After a failed send, later flushes return the same error without touching OpenSSL.
  if (writeError_) return Fail(*writeError_);
  {
    std::lock_guard sslLock(sslMu_);
    drainOutputLocked();
  }
  if (writeBuf_.empty()) return Ok();
  // Sent with sslMu_ released but writeMu_ held, so no Write can slip its records in between; the
  // buffer is cleared whether or not the send worked.
  auto sent = raw_->Write(writeBuf_);
  writeBuf_.clear();
  if (!sent) {
    writeError_ = std::move(sent.error());
    return Fail(*writeError_);
  }
  return Ok();
}

Status TlsConn::feedInput() {
  // One read of up to kReadChunk bytes, done without sslMu_, so a writer can keep sealing records
  // meanwhile; time-outs and end of stream come back as the wrapped connection's errors.
  auto n = raw_->Read(readBuf_);
  if (!n) return Fail(std::move(n.error()));
  std::lock_guard sslLock(sslMu_);
  // A memory BIO takes everything it is given.
  BIO_write(rbio_, readBuf_.data(), static_cast<int>(*n));
  return Ok();
}

// Holds readMu_ so no Read feeds input meanwhile. Each round runs one handshake step under sslMu_,
// flushes what it produced, then reads more when OpenSSL asks for input.
Status TlsConn::Handshake() {
  std::lock_guard readLock(readMu_);
  for (;;) {
    int rc;
    int code;
    long verify;
    {
      std::lock_guard sslLock(sslMu_);
      // Clears the queue so the error text read afterwards belongs to this step.
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_.get());
      code = SSL_get_error(ssl_.get(), rc);
      verify = SSL_get_verify_result(ssl_.get());
    }
    // Alerts go out too, so that the server learns why we gave up.
    auto flushed = flushOutput();
    // Checked before the flush result, so a rejected certificate is reported by its verify reason
    // even when sending the alert also failed.
    if (rc != 1 && code == SSL_ERROR_SSL && verify != X509_V_OK) {
      ERR_clear_error();
      return Failf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    if (!flushed) return flushed;
    if (rc == 1) return Ok();
    // Only a want-read leads to another round; any other code ends the handshake.
    if (code != SSL_ERROR_WANT_READ) return Fail(sslError("handshake", code));
    if (auto st = feedInput(); !st) return Fail(Wrap(std::move(st.error()), "tls: handshake"));
  }
}

Result<std::size_t> TlsConn::Read(std::span<std::uint8_t> buf) {
  std::lock_guard readLock(readMu_);
  if (buf.empty()) return 0;
  // A buffer larger than INT_MAX just gets a shorter read.
  const std::size_t want = std::min<std::size_t>(buf.size(), INT_MAX);
  for (;;) {
    std::size_t n = 0;
    int rc;
    int code;
    bool answer;
    {
      std::lock_guard sslLock(sslMu_);
      ERR_clear_error();
      rc = SSL_read_ex(ssl_.get(), buf.data(), want, &n);
      code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), rc);
      answer = BIO_ctrl_pending(wbio_) > 0;
    }
    // Reading may have produced records of our own (a key update answer).
    if (answer) {
      // A failed flush ends the read only when no data came back; with data in hand the bytes are
      // returned and the error stays in writeError_ for the writer.
      if (auto st = flushOutput(); !st && rc != 1) return Fail(std::move(st.error()));
    }
    if (rc == 1) return n;
    switch (code) {
      case SSL_ERROR_WANT_READ:
        if (auto st = feedInput(); !st) return Fail(std::move(st.error()));
        continue;
      // The peer's close_notify reads as end of stream.
      case SSL_ERROR_ZERO_RETURN: return Fail(net::EndOfStreamError());
      default: return Fail(sslError("read", code));
    }
  }
}

Result<std::size_t> TlsConn::Write(std::span<const std::uint8_t> data) {
  std::lock_guard writeLock(writeMu_);
  if (writeError_) return Fail(*writeError_);
  std::size_t done = 0;
  while (done < data.size()) {
    // Seals at most one record's worth per SSL_write_ex and sends it before sealing the next.
    // Example: 40000 bytes go out as chunks of 16384, 16384 and 7232.
    const std::size_t chunk = std::min(kWriteChunk, data.size() - done);
    {
      std::lock_guard sslLock(sslMu_);
      ERR_clear_error();
      std::size_t written = 0;
      const int rc = SSL_write_ex(ssl_.get(), data.data() + done, chunk, &written);
      if (rc != 1) {
        // Any failure is kept in writeError_, ending this and every later Write.
        writeError_ = sslError("write", SSL_get_error(ssl_.get(), rc));
        return Fail(*writeError_);
      }
      drainOutputLocked();
    }
    // Sent after sslMu_ is released, under writeMu_ only, so a reader can run OpenSSL meanwhile.
    auto sent = raw_->Write(writeBuf_);
    writeBuf_.clear();
    if (!sent) {
      writeError_ = std::move(sent.error());
      return Fail(*writeError_);
    }
    done += chunk;
  }
  // The full length is reported only when every chunk was sent; a failure returns no partial
  // count.
  return data.size();
}

Result<std::unique_ptr<TlsConn>> TlsClient(std::unique_ptr<net::Conn> raw, std::string_view host) {
  ERR_clear_error();
  // SSL_new keeps its own reference to the context, so ctx going out of scope at return leaves the
  // session usable.
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Failf("tls: creating a context: {}", TakeSslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Made per dial so that the trust store follows SSL_CERT_FILE/SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1)
    return Failf("tls: loading the trust store: {}", TakeSslErrors());
  // With SSL_VERIFY_PEER and no callback, a bad chain or name fails the handshake. Handshake sees
  // this as SSL_ERROR_SSL with a verify result other than X509_V_OK.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl) return Failf("tls: creating a session: {}", TakeSslErrors());
  const std::string hostName(host);
  // An IP literal is checked against the certificate's IP entries and sends no SNI; a name is sent
  // as SNI and checked as a DNS name.
  if (net::IpAddress::Parse(hostName)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hostName.c_str()) != 1)
      return Failf("tls: bad IP address {}", hostName);
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), hostName.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), hostName.c_str()) != 1)
      return Failf("tls: bad host name {}", hostName);
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr || wbio == nullptr) {
    // BIO_free accepts null, so whichever buffer was created is released.
    BIO_free(rbio);
    BIO_free(wbio);
    return Failf("tls: creating buffers: {}", TakeSslErrors());
  }
  // An empty input buffer means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(rbio, -1);
  // From here rbio and wbio must not be freed by this code; TlsConn only borrows them.
  SSL_set_bio(ssl.get(), rbio, wbio);  // the session owns both from here
  SSL_set_connect_state(ssl.get());

  auto conn = std::make_unique<TlsConn>(std::move(raw), std::move(ssl), rbio, wbio);
  // On failure conn is destroyed, taking the wrapped connection and the session with it.
  if (auto st = conn->Handshake(); !st) return Fail(std::move(st.error()));
  return conn;
}

}  // namespace ostrel::transport::websocket
