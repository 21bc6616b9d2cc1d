#pragma once

// The independently written client (wire_client.py) as a child process:
// options become its command line, and its stdout lines are read one by
// one. The client speaks only the published wire format, so a node it can
// link to and ping is one that any other implementation can reach.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/key_pair.h"
#include "interop/peer_process.h"

namespace ostrel::wire_interop {

// An Ed25519 identity made here and handed to the client as its seed, so the
// node can be told to trust it before the client dials.
struct ClientIdentity {
  crypto::KeyPair keys;
  std::string id;
  std::string seedHex;
};
ClientIdentity NewClientIdentity();

struct WireClientOptions {
  std::string connect;  // "127.0.0.1:<port>"
  std::string nodeId;   // the node dialled
  std::string seedHex;  // the client's seed; empty: it makes one
  std::string claimId;  // names this node ID instead of its own
  bool plainToken = false;
  int pings = 1;
  std::vector<std::uint8_t> packet;  // sent on a data stream when not empty
  int holdSeconds = 0;               // stays linked until SIGTERM, at most this long
};

// The client's exit statuses.
inline constexpr int kClientOk = 0;
inline constexpr int kClientRejected = 2;
inline constexpr int kClientLinkBroken = 3;

class WireClient {
 public:
  static Result<WireClient> Start(const WireClientOptions& options);

  // Reads lines until one starts with `prefix` and returns it; fails when the
  // client ends or says nothing for a while first.
  Result<std::string> WaitFor(std::string_view prefix);
  // Reads the remaining lines and waits for the exit status.
  Result<int> Finish();
  // Asks a holding client to unlink and exit.
  void Terminate();

  // Every line read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  std::string Transcript() const;

 private:
  explicit WireClient(testing::PeerProcess process) : process_(std::move(process)) {}

  testing::PeerProcess process_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::wire_interop
