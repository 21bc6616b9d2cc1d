#include "cmd/termination_signals.h"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace ostrel::cmd {
namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGQUIT};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<TerminationSignals>> TerminationSignals::Install() {
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : kWatchedSignals)
    sigaddset(&watched, sig);

  sigset_t previous;
  if (int err = pthread_sigmask(SIG_BLOCK, &watched, &previous); err != 0) {
    return FailErrno(err, "block termination signals");
  }
  // Only what this call blocked is unblocked again: a caller that had them
  // blocked already keeps them blocked.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : kWatchedSignals) {
    if (sigismember(&previous, sig) == 0) sigaddset(&unblock, sig);
  }
  auto restoreMask = [&] { pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr); };

  // A process started in the background by a shell inherits SIGINT and
  // SIGQUIT ignored, and an ignored signal is dropped even while blocked;
  // the node must still stop on them.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig : kWatchedSignals)
    sigaction(sig, &byDefault, nullptr);

  int signalFd = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signalFd < 0) {
    int err = errno;
    restoreMask();
    return FailErrno(err, "signalfd");
  }
  int wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd < 0) {
    int err = errno;
    ::close(signalFd);
    restoreMask();
    return FailErrno(err, "eventfd");
  }
  return std::make_unique<TerminationSignals>(Passkey{}, watched, unblock, signalFd, wakeFd);
}

TerminationSignals::TerminationSignals(Passkey, sigset_t watched, sigset_t unblockOnRelease,
                                       int signalFd, int wakeFd)
    : watched_(watched),
      unblockOnRelease_(unblockOnRelease),
      signalFd_(signalFd),
      wakeFd_(wakeFd),
      token_(WithCancel(Background())) {
  // Born with the signals blocked, like every thread started after Install.
  watcher_ = std::thread([this] { watch(); });
}

void TerminationSignals::watch() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      // The first one cancels; the token ignores every later Cancel.
      token_->Cancel();
    }
  }
}

void TerminationSignals::Release() {
  if (released_) return;
  released_ = true;
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // An eventfd write of 1 fails only on counter overflow, which a single
    // writer cannot reach; the join below would then wait for a signal.
  }
  if (watcher_.joinable()) watcher_.join();

  // Signals that arrived after the watcher stopped would otherwise strike
  // the moment they are unblocked.
  const timespec now{0, 0};
  while (sigtimedwait(&watched_, nullptr, &now) > 0) {
  }
  closeFd(signalFd_);
  closeFd(wakeFd_);
  pthread_sigmask(SIG_UNBLOCK, &unblockOnRelease_, nullptr);
}

}  // namespace ostrel::cmd
