#pragma once

// One Go peer process (peer/main.go) with one session of ours facing it over
// loopback TCP. Our side takes either role: as client it dials the peer,
// which listens as the server; as server it listens and the peer dials in.
//
// Streams the peer opens are served on threads of their own by mode byte:
// 'X' exchanges are answered, an 'F' stream is read for a while and then
// reset. Anything that goes wrong on our side is recorded and reported by
// Finish, together with the peer's exit status and its output.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/wait_group.h"
#include "interop/peer_process.h"
#include "yamux/config.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace ostrel::yamux::interop {

// What our side of an 'F' stream reads before it resets the stream.
inline constexpr std::size_t kFloodBytesBeforeReset = 10000;

struct PeerSetup {
  Role our_role = Role::kClient;
  Config config;
  std::vector<std::string> go_flags;
  // Opens the control stream; needs a peer that accepts streams.
  bool control = true;
};

// The settings the node runs its sessions with.
Config NodeConfig();

std::string RoleName(Role role);

class GoYamuxPeer {
 public:
  // Starts the peer, connects and starts our session (and control stream).
  static Result<std::unique_ptr<GoYamuxPeer>> Start(PeerSetup setup);
  ~GoYamuxPeer();
  GoYamuxPeer(const GoYamuxPeer&) = delete;
  GoYamuxPeer& operator=(const GoYamuxPeer&) = delete;

  Session& session() { return *session_; }
  ostrel::testing::PeerProcess& process() { return process_; }

  // Sends one command on the control stream and returns the peer's answer
  // line ("ok ..." or "error ...").
  Result<std::string> Command(std::string_view line);

  // Lets our stream handlers finish, ends our session (without a GoAway, as
  // the node does), waits for the peer to exit and checks that neither side recorded a failure and
  // that the peer exited with status 0.
  ::testing::AssertionResult FinishCleanly();

  // The lines the peer printed so far that start with `prefix` (available
  // after Finish).
  std::vector<std::string> PeerLines(std::string_view prefix) const;

  // Problems our stream handlers recorded.
  std::vector<std::string> OurFailures() const;

 private:
  GoYamuxPeer(ostrel::testing::PeerProcess process, std::shared_ptr<Session> session);
  void AcceptLoop();
  void Serve(std::shared_ptr<Stream> stream);
  void RecordFailure(std::string text);
  // Reads the peer's output up to its final line and reaps it.
  Result<int> CollectExit();

  ostrel::testing::PeerProcess process_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Stream> control_;
  std::string control_pending_;
  std::mutex command_mu_;  // one command at a time on the control stream

  mutable std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_
  std::vector<std::thread> handlers_;  // guarded by mu_
  WaitGroup running_handlers_;
  std::vector<std::string> peer_lines_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace ostrel::yamux::interop
