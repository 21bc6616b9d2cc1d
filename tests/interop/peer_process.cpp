/*
 * Starts a child program in its own process group with its stdout on a pipe, reads that output
 * line by line under a deadline, and reaps the child. Start forks and execs; ReadLine keeps
 * partial reads in pending_; Wait polls waitpid without blocking. Kill, run by the destructor and
 * by move assignment, kills the whole group and records the exit status in status_, so the child
 * is reaped only once.
 */
#include "interop/peer_process.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::testing {

namespace {

// A normal exit gives its code, death by a signal gives 128 plus the signal number (SIGKILL, 9,
// gives 137), and anything else gives -1.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Result<PeerProcess> PeerProcess::Start(const std::string& path,
                                       const std::vector<std::string>& args) {
  if (access(path.c_str(), X_OK) != 0) {
    return FailErrno(errno, "interop peer " + path + " is missing (was it built?)");
  }
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the new program; only the copy dup2 makes on stdout
  // survives execv, because dup2 does not copy the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return FailErrno(errno, "pipe");
  std::vector<std::string> argv_storage;
  argv_storage.push_back(path);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  // These pointers point into argv_storage's strings, so argv_storage must stay alive until execv.
  std::vector<char*> argv;
  for (auto& a : argv_storage)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(fds[0]);
    close(fds[1]);
    return FailErrno(err, "fork");
  }
  if (pid == 0) {
    // The child and the parent both call setpgid, so the group exists whichever runs first; Kill
    // relies on it by signalling -pid_.
    setpgid(0, 0);
    dup2(fds[1], STDOUT_FILENO);
    execv(path.c_str(), argv.data());
    // If execv fails, exit status 127 reports it.
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  return PeerProcess(pid, fds[0]);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      pending_(std::move(other.pending_)),
      status_(other.status_) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    pending_ = std::move(other.pending_);
    status_ = other.status_;
  }
  return *this;
}

PeerProcess::~PeerProcess() {
  Kill();
}

void PeerProcess::Kill() {
  // A recorded status means the child was already reaped, so its pid is not signalled or waited on
  // again.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    status_ = StatusOf(raw);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  pid_ = -1;
}

void PeerProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

Result<std::string> PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Bytes after the first newline stay in pending_ for the next call.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0)
      return Fail(Error("timed out waiting for the peer's output", ErrorKind::kTimeout));
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) return FailErrno(errno, "poll");
    // An interrupted poll or one that timed out loops back, and the remaining time is worked out
    // again.
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = read(stdout_fd_, buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    // A read of zero bytes means the peer closed its end of the pipe.
    if (got <= 0) return Fail(Error("the peer closed its output", ErrorKind::kEndOfStream));
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

Result<int> PeerProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = StatusOf(raw);
      return *status_;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(Error("the peer did not exit in time", ErrorKind::kTimeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ostrel::testing
