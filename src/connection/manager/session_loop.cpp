// A session's stream accept loop, and what the manager does once the session
// has ended: forget it, move the peer to another live link if there is one,
// and report the peer gone only when nothing alive remains.

#include "connection/manager/manager.h"

namespace ostrel::connection {

namespace {
constexpr std::string_view kRelayProtocol = "relay";
}  // namespace

void Manager::runAcceptStreamLoop(const std::string& peerId,
                                  const std::shared_ptr<Session>& session) {
  if (!session) return;
  wg_.Add();
  startThread([this, peerId, session] {
    // The handler holds the session weakly: a stream handler thread that
    // outlives the session must not keep it alive.
    std::weak_ptr<Session> weak = session;
    // The session runs each handler on a thread the manager does not own;
    // the gate lets the destructor wait for the ones still inside.
    auto handler = [this, gate = streamHandlerGate_, peerId,
                    weak](std::shared_ptr<yamux::Stream> stream) -> Status {
      if (!gate->Enter()) {
        (void)stream->Close();
        return Failf("connection manager is shutting down");
      }
      Status status = handleStreamWithSession(peerId, weak.lock(), std::move(stream));
      gate->Leave();
      return status;
    };
    if (!session->AcceptStreamLoopOnce(std::move(handler))) {
      wg_.Done();
      return;
    }
    if (peerId.empty()) {
      (void)session->Close();
      wg_.Done();
      return;
    }

    auto current = peerSessions_.Load(peerId);
    bool wasCurrent = current && *current == session;
    streamManager_->RemoveStreamsForSession(peerId, session);

    std::string protocol = session->Protocol();
    bool direct = protocol != kRelayProtocol;
    if (peerSessions_.CompareAndDelete(peerId, session) && direct) {
      if (auto other = pickAnotherDirect(peerId, session)) {
        log_.Infof(
            "Active session closed ({}), switching to another direct session ({}): peer_id={}",
            protocol, other->Protocol(), peerId);
        setActiveSession(peerId, other);
      } else if (auto relay = relayPeerSessions_.Load(peerId);
                 relay && *relay && (*relay)->IsActive()) {
        log_.Infof("Active session closed ({}), falling back to relay session: peer_id={}",
                   protocol, peerId);
        registerRelaySession(peerId, *relay);
      }
    }
    if (direct) removeDirectSession(peerId, session);
    relayPeerSessions_.CompareAndDelete(peerId, session);
    (void)session->Close();

    if (wasCurrent && !IsConnected(peerId)) {
      log_.Warnf("Peer disconnected: peer_id={}, protocol={}, reason=session_closed", peerId,
                 protocol);
      emitPeerDisconnected(peerId);
    } else {
      log_.Debugf("Peer session closed: peer_id={}", peerId);
    }
    wg_.Done();
  });
}

}  // namespace ostrel::connection
