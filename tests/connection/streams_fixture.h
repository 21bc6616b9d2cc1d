#pragma once

// Pieces for the stream registry tests: linked session pairs over loopback
// TCP (so that sessions have real numbers, protocols, remote addresses and
// round-trip statistics), and an inert connection that stands in for a
// multiplexed stream when a test only needs a registered StreamContext whose
// loops never run.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/net/conn.h"
#include "base/net/errors.h"
#include "base/net/net_test_util.h"
#include "connection/session.h"

namespace ostrel::connection::testing {

// Accepts writes, reads nothing (end of stream). Nothing reads it unless a
// test starts the stream's loops, which these tests do not.
class InertConn final : public net::Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return Fail(net::EndOfStreamError());
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return data.size(); }
  Status Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return net::Addr("memory", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("memory", "remote"); }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }
};

// The two ends of one link: `client` dialled, `server` accepted.
struct SessionPair {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;

  SessionPair() = default;
  SessionPair(SessionPair&&) = default;
  SessionPair& operator=(SessionPair&&) = default;
  ~SessionPair() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

// A linked pair of sessions on `protocol` for `peer` (the client's view).
inline SessionPair MakeSessionPair(const std::string& peer, const std::string& protocol) {
  auto tcp = net::testing::MakeTcpPair();
  SessionPair pair;
  auto client = Session::NewSession(nullptr, std::shared_ptr<net::Conn>(std::move(tcp.client)),
                                    peer, protocol, true);
  auto server = Session::NewSession(nullptr, std::shared_ptr<net::Conn>(std::move(tcp.server)),
                                    "local", protocol, false);
  EXPECT_TRUE(client) << client.error().message();
  EXPECT_TRUE(server) << server.error().message();
  if (client) pair.client = *client;
  if (server) pair.server = *server;
  return pair;
}

}  // namespace ostrel::connection::testing
