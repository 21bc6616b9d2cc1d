#pragma once

// What the packet path needs from peer supervision: the shared per-peer
// back-off, and a way to start a connection attempt without waiting for it.
// Implemented by PeerSupervisor; every member may be called from any thread.

#include <string>

#include "config/config_manager.h"

namespace ostrel::core {

class Reconnector {
 public:
  virtual ~Reconnector() = default;

  // Whether an attempt may be made now; an allowed answer counts as one.
  virtual bool ShouldReconnect(const std::string& peerId) = 0;
  // Forgets the peer's back-off. Cheap when there is nothing to forget: the
  // packet path calls it after every successful send.
  virtual void ResetReconnectState(const std::string& peerId) = 0;
  // Calls Connect(peerId, *peer) on the connection manager on a task of its
  // own and ignores the result.
  virtual void ConnectInBackground(const std::string& peerId, config::PeerConfigPtr peer) = 0;
};

}  // namespace ostrel::core
