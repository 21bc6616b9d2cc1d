// The start step that registers the key material of this node and of every
// configured peer with the authentication manager. A node's key material is
// its own public key, decoded from its node ID, so that both ends of a link
// can make and check tokens without sharing a secret beforehand.

#include "core/controller.h"
#include "crypto/identity.h"
#include "logger/peer_id.h"

namespace ostrel::core {

ostrel::Status Controller::LoadConfiguration() {
  const std::string nodeId = configMgr_->GetNodeID();
  if (nodeId.empty()) {
    log_.Infof("Loading configuration");
  } else {
    log_.Infof("Loading configuration: node_id={}", logger::FormatPeerID(nodeId));
    auto key = crypto::NodeIDToPublicKey(nodeId);
    if (!key) {
      log_.Errorf("Invalid local node ID (not a valid public key): node_id={}, error={}",
                  logger::FormatPeerID(nodeId), key.error());
      return Fail(Wrapf(key.error(), "invalid local node ID {}", nodeId));
    }
    if (auto status = authMgr_->AddPeer(nodeId, *key); !status) {
      log_.Errorf("Failed to register local node: node_id={}, error={}",
                  logger::FormatPeerID(nodeId), status.error());
      return Fail(Wrapf(status.error(), "failed to register local node {}", nodeId));
    }
  }

  const auto peers = configMgr_->GetAllPeerConfigs();
  log_.Infof("Loading peer configurations: count={}", peers.size());
  for (const auto& [peerId, peer] : peers) {
    if (peerId == nodeId) continue;
    auto key = crypto::NodeIDToPublicKey(peerId);
    if (!key) {
      log_.Errorf("Invalid peer ID (not a valid public key): peer_id={}, error={}",
                  logger::FormatPeerID(peerId), key.error());
      return Fail(Wrapf(key.error(), "invalid peer ID {}", peerId));
    }
    if (auto status = authMgr_->AddPeer(peerId, *key); !status) {
      log_.Errorf("Failed to register peer: peer_id={}, error={}", logger::FormatPeerID(peerId),
                  status.error());
      return Fail(Wrapf(status.error(), "failed to register peer {}", peerId));
    }
  }
  return Ok();
}

}  // namespace ostrel::core
