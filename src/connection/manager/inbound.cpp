// An accepted transport connection on its way to a registered session:
// route check, handshake, session, accept loop, registration.

#include <memory>
#include <string>
#include <utility>

#include "connection/manager/manager.h"
#include "connection/manager/route_filters.h"

namespace ostrel::connection {

void Manager::handleInboundConnection(std::unique_ptr<net::Conn> conn, std::string protocol) {
  const net::Addr remote = conn->RemoteAddr();
  const std::string& remoteAddr = remote.String();

  // A link from inside a range the node routes into the tunnel would carry
  // tunnel traffic over the tunnel; it is refused before any byte is read.
  if (AddrInCIDRs(remote, getRouteCIDRs())) {
    log_.Warnf("Rejecting inbound connection from route CIDR: protocol={}, remote_addr={}",
               protocol, remoteAddr);
    (void)conn->Close();
    return;
  }

  // A manager that shuts down does not wait out the handshake deadline of a
  // dialler that went quiet: its end closes the connection under the
  // handshake, which then fails at once.
  Result<ServerHandshakeResult> handshake = [&] {
    net::Conn* raw = conn.get();
    CancelRegistration stop = ctx_->OnCancel([raw] { (void)raw->Close(); });
    return makeHandshaker().PerformServerHandshake(conn);
  }();
  if (!handshake) {
    log_.Warnf("Server handshake failed: protocol={}, remote_addr={}, error={}", protocol,
               remoteAddr, handshake.error());
    if (conn) (void)conn->Close();
    return;
  }
  const std::string peerId = std::move(handshake->peerId);
  std::shared_ptr<net::Conn> secure = std::move(handshake->conn);

  auto session = Session::NewSession(ctx_, secure, peerId, protocol, false);
  if (!session) {
    log_.Warnf("Failed to create session: peer_id={}, protocol={}, error={}", peerId, protocol,
               session.error());
    (void)secure->Close();
    return;
  }

  runAcceptStreamLoop(peerId, *session);
  setActiveSession(peerId, *session);
  log_.Infof("Connected to peer (inbound): peer_id={}, protocol={}, remote_addr={}", peerId,
             protocol, remoteAddr);
}

}  // namespace ostrel::connection
