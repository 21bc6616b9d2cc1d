#pragma once

// Runs an outside peer program for an interop test: its stdout is a pipe the
// test reads line by line (a peer announces its listening port this way),
// stderr passes through to the test's output. The destructor kills the
// process group and reaps it, so a failing test leaves nothing behind.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include "base/error.h"

namespace ostrel::testing {

class PeerProcess {
 public:
  // Starts `path` with `args` (argv[0] is `path`).
  static Result<PeerProcess> Start(const std::string& path, const std::vector<std::string>& args);

  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  // The next line the peer printed (without the newline); fails on a
  // timeout or when the peer closed its stdout.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout);

  // Waits for the peer to exit by itself and returns its exit status
  // (128 + signal when killed); fails on a timeout (the peer keeps running
  // until the destructor kills it).
  Result<int> Wait(std::chrono::milliseconds timeout);

  // Sends `sig` to the peer.
  void Signal(int sig);

 private:
  PeerProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  void Kill();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace ostrel::testing
