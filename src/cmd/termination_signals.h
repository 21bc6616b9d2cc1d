#pragma once

// Turns the first SIGINT, SIGTERM or SIGQUIT the process receives into the
// cancellation of a token. The three signals are blocked and read by one
// thread of its own, so no thread is ever interrupted by them; every later
// one is absorbed until Release, so a second signal during shutdown cannot
// end the process early. After Release the three have their default effect
// again, even for a process that was started with them ignored. No other
// signal is touched.
//
// Install blocks the signals in the calling thread only: call it on the main
// thread before any other thread starts, so that every thread inherits the
// mask. Release (and the destructor) must run on that same thread.

#include <csignal>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::cmd {

class TerminationSignals {
  struct Passkey {};

 public:
  static Result<std::unique_ptr<TerminationSignals>> Install();
  // Use Install.
  TerminationSignals(Passkey, sigset_t watched, sigset_t unblockOnRelease, int signalFd,
                     int wakeFd);
  ~TerminationSignals() { Release(); }
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Cancelled by the first of the three signals.
  const ContextPtr& Token() const { return token_; }

  // Stops watching, drops the signals that arrived in the meantime and
  // unblocks those that were not blocked before Install. Idempotent.
  void Release();

 private:
  void watch();

  const sigset_t watched_;
  const sigset_t unblockOnRelease_;
  int signalFd_;
  int wakeFd_;
  ContextPtr token_;
  std::thread watcher_;
  bool released_ = false;
};

}  // namespace ostrel::cmd
