/*
 * Dial connects with the configured timeout, then switches Nagle's algorithm off and asks for
 * larger socket buffers. Listen binds a TCP listener and shares it between a SharedListener that
 * the caller owns and a weak reference that the transport keeps. Close turns that weak reference
 * into a strong one and closes the listener only if the caller still holds it. Punch always fails.
 */
#include "transport/tcp/transport.h"

#include <utility>

#include "base/net/tcp.h"
#include "logger/setup.h"

namespace ostrel::transport::tcp {
namespace {

// The listener the caller owns, sharing the socket with the transport's weak
// reference so that Transport::Close can reach it for as long as it exists.
class SharedListener final : public net::Listener {
 public:
  explicit SharedListener(std::shared_ptr<net::TcpListener> inner) : inner_(std::move(inner)) {}
  // Destroying the caller's listener closes its socket, and the close error has no caller to go
  // to.
  ~SharedListener() override { (void)inner_->Close(); }

  Result<std::unique_ptr<net::Conn>> Accept() override { return inner_->Accept(); }
  Status Close() override { return inner_->Close(); }
  net::Addr Addr() const override { return inner_->Addr(); }
  Status SetDeadline(net::Deadline deadline) override { return inner_->SetDeadline(deadline); }

 private:
  std::shared_ptr<net::TcpListener> inner_;
};

Failure emptyAddress() {
  return Fail(Error("address cannot be empty", ErrorKind::kInvalidArgument));
}

}  // namespace

Transport::Transport(Duration dialTimeout)
    : dialTimeout_(dialTimeout), log_(logger::NewLogger("tcp_transport")) {}

Result<std::unique_ptr<net::Conn>> Transport::Dial(std::string_view address) {
  if (address.empty()) return emptyAddress();
  auto dialed = net::DialTCP(address, dialTimeout_);
  if (!dialed) return Fail(Wrap(std::move(dialed.error()), "failed to dial TCP"));
  std::unique_ptr<net::TcpConn> conn = std::move(*dialed);

  // A failed TCP_NODELAY is fatal, and the connection is closed before returning so that its
  // socket is not left open. Buffer sizes that are refused only log a warning.
  if (auto s = conn->SetNoDelay(true); !s) {
    (void)conn->Close();
    return Fail(Wrap(std::move(s.error()), "failed to set TCP_NODELAY"));
  }
  if (auto s = conn->SetReadBuffer(kSocketBufferBytes); !s) {
    log_.Warnf("Failed to set TCP read buffer: {}", s.error());
  }
  if (auto s = conn->SetWriteBuffer(kSocketBufferBytes); !s) {
    log_.Warnf("Failed to set TCP write buffer: {}", s.error());
  }
  return conn;
}

Result<std::unique_ptr<net::Listener>> Transport::Listen(std::string_view address) {
  if (address.empty()) return emptyAddress();
  auto bound = net::ListenTCP(address);
  if (!bound) return Fail(Wrap(std::move(bound.error()), "failed to listen TCP"));
  // The listener becomes a shared_ptr so that the transport's weak_ptr can observe it without
  // owning it.
  std::shared_ptr<net::TcpListener> inner = std::move(*bound);
  {
    std::lock_guard lock(mu_);
    // Each Listen overwrites the reference, so Close reaches only the most recent listener.
    listener_ = inner;
  }
  log_.Infof("TCP listener started: addr={}", inner->Addr().String());
  return std::make_unique<SharedListener>(std::move(inner));
}

Status Transport::Close() {
  std::shared_ptr<net::Listener> listener;
  {
    std::lock_guard lock(mu_);
    // The strong reference taken here keeps the listener alive through the close, even if the
    // caller destroys its SharedListener at the same time. The close itself runs after mu_ is
    // released.
    listener = listener_.lock();
  }
  // No Listen yet, or the caller has already destroyed the listener: there is nothing to close.
  if (!listener) return Ok();
  return listener->Close();
}

Status Transport::Punch(const ContextPtr& /*ctx*/, const std::vector<std::string>& /*addresses*/) {
  return Fail(Error("tcp transport does not support hole punching"));
}

}  // namespace ostrel::transport::tcp
