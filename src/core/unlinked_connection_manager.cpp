/*
 * A connection manager with no transports. Every answer it gives reports that nothing is linked:
 * connects, listens, pings, sends and hole punches fail with a message naming the peer or the
 * protocol. Disconnects and stopping listeners succeed because there is nothing to close, and
 * queries return empty lists, false or a disconnected status.
 */
#include "core/unlinked_connection_manager.h"

namespace ostrel::core {
namespace {

// Without transports nothing can be dialled, accepted or sent; every answer
// says so rather than pretending a link might come up.
class UnlinkedConnectionManager final : public types::ConnectionManager {
 public:
  // Addresses are dropped, because nothing would ever advertise them.
  void AddExternalAddress(std::string_view, std::string_view) override {}

  // Fails on every call, so callers take their normal failure path, such as logging it and relying
  // on the back-off.
  ostrel::Status Connect(const std::string& peerId, const config::PeerConfig&) override {
    return Failf("no transport available to reach peer {}", peerId);
  }

  // Succeeds, because no link exists to tear down.
  ostrel::Status Disconnect(const std::string&) override { return Ok(); }

  std::vector<std::string> GetListenAddresses() override { return {}; }

  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string&) override {
    // Reports a disconnected status with an empty second field and default details for any peer,
    // known or not.
    return types::PeerConnectionStatus{types::kStatusDisconnected, "", {}};
  }

  std::vector<std::string> GetRelayAddresses() override { return {}; }

  bool IsConnected(const std::string&) override { return false; }

  bool IsRelayOnly(const std::string&) override { return false; }

  std::vector<std::string> ListConnections() override { return {}; }

  ostrel::Status Listen(const std::string& protocol, const std::string&) override {
    return Failf("transport not available: {}", protocol);
  }

  // Fails with the same not-connected text as the sends and the hole punch.
  Result<Duration> Ping(const std::string& peerId, Duration) override {
    return notConnected(peerId);
  }

  void PingStreams() override {}

  ostrel::Status SendBatch(const std::string& peerId, std::span<buffer::Buffer* const>,
                           std::span<const std::int64_t>, std::span<const std::int64_t>) override {
    return notConnected(peerId);
  }

  ostrel::Status SendZeroCopy(const std::string& peerId, buffer::Buffer&, std::int64_t,
                              std::int64_t) override {
    return notConnected(peerId);
  }

  ostrel::Status StartHolePunch(const std::string& peerId) override { return notConnected(peerId); }

  // Succeeds, since no listener was ever opened.
  ostrel::Status StopAllListeners() override { return Ok(); }

  ostrel::Status StopListen(const std::string&) override { return Ok(); }

  // No relay can be linked to; an empty list asks for nothing.
  ostrel::Status UpdateRelayConnections(const std::vector<std::string>& addresses) override {
    if (addresses.empty()) return Ok();
    return Failf("transport not available: {}", "relay");
  }

 private:
  // One message shared by Ping, both sends and StartHolePunch, so their failures all read the
  // same.
  static Failure notConnected(const std::string& peerId) {
    return Failf("peer not connected: {}", peerId);
  }
};

}  // namespace

// Each call returns a fresh instance. The class has no state, so instances differ only in
// identity.
std::shared_ptr<types::ConnectionManager> NewUnlinkedConnectionManager() {
  return std::make_shared<UnlinkedConnectionManager>();
}

}  // namespace ostrel::core
