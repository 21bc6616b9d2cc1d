#pragma once

// The KCP transport's place in the registry. Links over KCP need the shared
// UDP socket that also carries NAT traversal, and the node does not own one
// yet; until it does, this transport is registered so that "kcp" addresses
// are recognised, and every operation that would need the socket fails with
// kNotAvailable's text instead of pretending to work.
//
// Thread-safety: every member may be called from any thread (it holds no
// state).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "transport/transport.h"

namespace ostrel::transport::kcp {

// The cause every operation reports while no socket is bound.
inline constexpr std::string_view kNotAvailable =
    "KCP transport is not available in this build: no shared UDP socket is bound";

class Transport final : public transport::Transport {
 public:
  Transport() = default;

  // KCP links are what hole punching opens, so the transport takes part in
  // it once bound.
  bool CanPunch() const override { return true; }
  // Fail with "failed to dial KCP: " / "failed to listen KCP: " / "failed to
  // punch KCP: " followed by kNotAvailable.
  Result<std::unique_ptr<net::Conn>> Dial(std::string_view address) override;
  Result<std::unique_ptr<net::Listener>> Listen(std::string_view address) override;
  Status Punch(const ContextPtr& ctx, const std::vector<std::string>& addresses) override;

  // Whether a shared UDP socket carries this transport; always false here.
  bool IsBound() const { return false; }
};

}  // namespace ostrel::transport::kcp
