#pragma once

// The blocking-with-deadlines machinery under every socket of this library.
// Not part of the library's surface: TcpConn, TcpListener and UdpConn are.
//
// The socket is non-blocking. An operation tries its system call and, when the
// call would block, polls the socket together with a wake-up eventfd of its
// direction (read or write), with the direction's deadline as time-out. Close
// and a deadline change write to the eventfds, so a blocked operation wakes,
// looks at the state again and fails with kClosed or kTimeout, or waits anew
// with the new deadline. Close also shuts the socket down, which leaves it
// permanently ready for poll, so that even several waiters of one direction
// all wake.
//
// Each direction's eventfd is drained by the one operation waiting on it,
// which is why each direction admits one blocked waiter at a time for prompt
// deadline changes.
//
// The descriptors are closed only when no operation is in flight: every
// operation counts itself in and out, and whichever of Close or the last
// operation leaves a closed NetFd with nothing in flight closes them. A
// descriptor number is therefore never closed (and reused for another file)
// while another thread may still poll it.

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <sys/types.h>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/errors.h"

namespace ostrel::net {

// Owns one file descriptor; closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class NetFd {
 public:
  enum class Dir { kRead = 0, kWrite = 1 };

  // Only Adopt makes a NetFd.
  class Key {
    friend class NetFd;
    Key() = default;
  };
  NetFd(Key, int fd, int readWake, int writeWake) : fd_(fd), wake_{readWake, writeWake} {}

  // Takes the socket (already non-blocking) and makes the wake-up eventfds.
  static Result<std::unique_ptr<NetFd>> Adopt(UniqueFd socket);

  NetFd(const NetFd&) = delete;
  NetFd& operator=(const NetFd&) = delete;
  ~NetFd();

  // Runs `attempt(fd)` (a system call returning ssize_t, -1 with errno on
  // failure) until it does not fail with EAGAIN or EINTR, waiting in between
  // for the socket to become ready in `dir`. `syscall` names the call in the
  // errno error. A result of 0 after Close counts as kClosed, so that a read
  // of a socket shut down by Close does not look like the peer's end.
  template <typename Attempt>
  Result<std::size_t> Run(Dir dir, const char* syscall, Attempt&& attempt);

  // Runs `fn(fd)` for a call that never blocks (options, names, shutdown),
  // or fails with kClosed. `fn` returns a Result or Status.
  template <typename Fn>
  std::invoke_result_t<Fn&, int> With(Fn&& fn);

  // One int socket option, and any other quick use of the descriptor that
  // the owning class does not wrap (`fn` must neither close nor keep it).
  Status SetIntOption(int level, int name, int value);
  Status Control(const std::function<void(int fd)>& fn);

  // nullopt clears. Wakes an operation blocked in `dir`.
  Status SetDeadline(Dir dir, Deadline deadline);

  // Idempotent; see the top of this file.
  void Close();
  bool closed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }

 private:
  static constexpr std::uint64_t kClosedBit = 1;
  static constexpr std::uint64_t kOneOp = 2;
  static constexpr std::int64_t kNoDeadline = INT64_MAX;

  // Counts an operation in; false once closed.
  bool enter();
  // Counts it out; the last one out of a closed NetFd closes the descriptors.
  void leave();
  void release();

  bool deadlinePassed(Dir dir) const;
  // Waits until the socket is ready in `dir`, the wake-up fd fires or the
  // deadline passes; the caller then looks at the state again.
  Status wait(Dir dir);
  void wake(Dir dir);

  class Entered {
   public:
    explicit Entered(NetFd& fd) : fd_(fd), ok_(fd.enter()) {}
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
      if (ok_) fd_.leave();
    }
    explicit operator bool() const { return ok_; }

   private:
    NetFd& fd_;
    bool ok_;
  };

  const int fd_;
  const int wake_[2];
  // Bit 0: closed. Above it: operations in flight, kOneOp each.
  std::atomic<std::uint64_t> state_{0};
  // Nanoseconds since the Clock epoch; kNoDeadline for none.
  std::atomic<std::int64_t> deadline_[2] = {kNoDeadline, kNoDeadline};
};

template <typename Attempt>
Result<std::size_t> NetFd::Run(Dir dir, const char* syscall, Attempt&& attempt) {
  Entered in(*this);
  if (!in) return Fail(ClosedError());
  for (;;) {
    if (closed()) return Fail(ClosedError());
    if (deadlinePassed(dir)) return Fail(TimeoutError());
    ssize_t n = attempt(fd_);
    if (n >= 0) {
      if (n == 0 && closed()) return Fail(ClosedError());
      return static_cast<std::size_t>(n);
    }
    int err = errno;
    if (err == EINTR) continue;
    if (closed()) return Fail(ClosedError());
    if (err != EAGAIN && err != EWOULDBLOCK) return FailErrno(err, syscall);
    if (auto waited = wait(dir); !waited) return Fail(waited.error());
  }
}

template <typename Fn>
std::invoke_result_t<Fn&, int> NetFd::With(Fn&& fn) {
  Entered in(*this);
  if (!in) return Fail(ClosedError());
  return fn(fd_);
}

}  // namespace ostrel::net
