#pragma once

// The discovery service as the node sees it: where a peer can be reached,
// and where this node can be reached. Implementations may be called from any
// thread at once.

#include <optional>
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace ostrel::types {

class ProviderService {
 public:
  virtual ~ProviderService() = default;

  // The peer's record; nullopt (and no error) when the service knows none.
  virtual Result<std::optional<config::PeerInfo>> GetPeer(const std::string& peerId) = 0;
  // Publishes `info` as this node's record.
  virtual Status ReportPeer(const std::string& peerId, const config::PeerInfo& info) = 0;
};

}  // namespace ostrel::types
