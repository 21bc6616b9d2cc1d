// The accepting side's failure paths, driven by a scripted connection and a
// token check whose verdict the test chooses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/manager.h"
#include "buffer/byte_pool.h"
#include "connection/handshake.h"
#include "connection/handshake_wire.h"
#include "connection/test_conns.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"
#include "logger/capture.h"
#include "logger/setup.h"

namespace ostrel::connection {
namespace {

using testing::ConnRecord;
using testing::ScriptedConn;

// Authenticate returns the verdict fixed at construction for any peer and token, so each row
// chooses acceptance, refusal or an error; GenerateToken fails because no row needs it.
class VerdictAuth final : public auth::AuthManager {
 public:
  explicit VerdictAuth(Result<bool> verdict) : verdict_(std::move(verdict)) {}
  Status AddPeer(std::string_view, std::span<const uint8_t>) override { return Ok(); }
  Result<buffer::Buffer> GenerateToken(std::string_view) override {
    return Fail(Error("not used"));
  }
  Result<bool> Authenticate(std::string_view, std::span<const uint8_t>) override {
    return verdict_;
  }

 private:
  Result<bool> verdict_;
};

// Builds the raw request bytes by letting WriteHandshakeRequest write to a scripted connection and
// reading back its record; the 72-byte token is never really checked, since VerdictAuth ignores
// it.
std::vector<uint8_t> requestFrom(std::string_view peerId) {
  auto record = std::make_shared<ConnRecord>();
  ScriptedConn conn({}, 1, record);
  auto pool = buffer::NewBytePool();
  EXPECT_TRUE(WriteHandshakeRequest(conn, *pool, peerId, std::vector<uint8_t>(72, 9)));
  return record->Written();
}

// written is the exact byte sequence the acceptor must send: {1} for a delivered refusal, nothing
// when writes fail, {0} in the rows whose failure comes after that byte.
struct FailureCase {
  std::string name;
  Result<bool> verdict;
  bool validPeerId;
  bool haveKey;
  bool failWrites;
  std::string errorPrefix;
  std::vector<uint8_t> written;
  std::string logLine;  // a fragment of the expected warning, if any
};

TEST(ServerHandshakeFailureTest, Table) {
  logger::ScopedLogCapture capture;
  auto keys = crypto::GenerateKeyPair();
  ASSERT_TRUE(keys.has_value());
  const std::string goodId = crypto::PublicKeyToNodeID(keys->publicKey);

  const std::vector<FailureCase> cases = {
      {"RefusedWithoutError",
       false,
       true,
       true,
       false,
       "authentication failed: invalid token",
       {1},
       "Authentication failed: remote=127.0.0.1:2, peer_id=" + goodId + ", error=<nil>"},
      {"RefusedWithError",
       Fail(Error("token expired or invalid timestamp")),
       true,
       true,
       false,
       "authentication failed: token expired or invalid timestamp",
       {1},
       "error=token expired or invalid timestamp"},
      {"RejectionNotDelivered",
       false,
       true,
       true,
       true,
       "authentication failed: invalid token",
       {},
       "Failed to send authentication failure response: remote=127.0.0.1:2, "
       "error=use of closed network connection"},
      {"AcceptanceNotDelivered",
       true,
       true,
       true,
       true,
       "failed to send handshake response: use of closed network connection",
       {},
       "Failed to send handshake response: remote=127.0.0.1:2, "
       "error=use of closed network connection"},
      {"PeerIdNotAKey",
       true,
       false,
       true,
       false,
       "failed to decode peer public key from PeerID: ",
       {0},
       ""},
      {"NoPrivateKey",
       true,
       true,
       false,
       false,
       "failed to get local private key: private key not configured",
       {0},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<ConnRecord>();
    auto scripted =
        std::make_unique<ScriptedConn>(requestFrom(c.validPeerId ? goodId : "0OIl+/="), 64, record);
    // With failWrites set every answer fails to send, so nothing is recorded and the
    // delivery-failure path and its warning are taken.
    scripted->failWrites = c.failWrites;
    std::unique_ptr<net::Conn> conn = std::move(scripted);

    auto key = std::make_shared<const config::PrivateKeyBytes>(keys->privateKey);
    // The key source fails with the row's message when haveKey is false, which the acceptor
    // reports under "failed to get local private key".
    PrivateKeySource source =
        [key, have = c.haveKey]() -> Result<std::shared_ptr<const config::PrivateKeyBytes>> {
      if (!have) return Fail(Error("private key not configured"));
      return key;
    };
    Handshaker acceptor(
        HandshakeDeps{
            std::make_shared<VerdictAuth>(c.verdict), goodId, source, buffer::NewBytePool(), {}},
        logger::NewLogger("connection"));
    // conn is passed by reference, and the rows check afterwards that it still holds the
    // connection after the failure.
    auto result = acceptor.PerformServerHandshake(conn);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.errorPrefix)) << result.error().message();
    EXPECT_EQ(record->Written(), c.written);
    // Rows with an empty logLine expect no particular warning and skip the check.
    if (!c.logLine.empty()) {
      EXPECT_GE(capture.Count(c.logLine), 1u) << c.logLine;
    }
    ASSERT_NE(conn, nullptr);  // still the caller's
    auto deadlines = record->Deadlines();
    ASSERT_FALSE(deadlines.empty());
    // The last recorded deadline must be a cleared one, so a failed handshake leaves no deadline
    // on the connection it hands back.
    EXPECT_FALSE(deadlines.back().has_value());
  }
}

}  // namespace
}  // namespace ostrel::connection
