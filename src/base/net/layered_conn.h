#pragma once

// A Conn made on top of another one that it owns (the secure channel, TLS,
// WebSocket framing): its addresses and deadlines are those of the
// connection underneath, so a layer only writes its own reading, writing and
// closing.

#include <memory>
#include <utility>

#include "base/net/conn.h"

namespace ostrel::net {

class LayeredConn : public Conn {
 public:
  explicit LayeredConn(std::unique_ptr<Conn> raw) : raw_(std::move(raw)) {}

  Addr LocalAddr() const override { return raw_->LocalAddr(); }
  Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Status SetDeadline(Deadline deadline) override { return raw_->SetDeadline(deadline); }
  Status SetReadDeadline(Deadline deadline) override { return raw_->SetReadDeadline(deadline); }
  Status SetWriteDeadline(Deadline deadline) override { return raw_->SetWriteDeadline(deadline); }

 protected:
  const std::unique_ptr<Conn> raw_;
};

}  // namespace ostrel::net
