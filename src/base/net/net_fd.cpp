#include "base/net/net_fd.h"

#include <chrono>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net/socket_util.h"

namespace ostrel::net {
namespace {

std::int64_t nanosSinceEpoch(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<NetFd>> NetFd::Adopt(UniqueFd socket) {
  UniqueFd readWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!readWake.valid()) return FailErrno(errno, "eventfd");
  UniqueFd writeWake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!writeWake.valid()) return FailErrno(errno, "eventfd");
  return std::make_unique<NetFd>(Key{}, socket.release(), readWake.release(), writeWake.release());
}

NetFd::~NetFd() {
  // A closed NetFd released its descriptors when the last operation left.
  if (!closed()) release();
}

bool NetFd::enter() {
  std::uint64_t state = state_.load(std::memory_order_acquire);
  do {
    if ((state & kClosedBit) != 0) return false;
  } while (!state_.compare_exchange_weak(state, state + kOneOp, std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  return true;
}

void NetFd::leave() {
  std::uint64_t after = state_.fetch_sub(kOneOp, std::memory_order_acq_rel) - kOneOp;
  if (after == kClosedBit) release();
}

void NetFd::release() {
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void NetFd::Close() {
  // Counting Close in keeps the descriptors open for the shutdown and the
  // wake-ups below even if the last operation leaves meanwhile.
  Entered in(*this);
  if (!in) return;
  if ((state_.fetch_or(kClosedBit, std::memory_order_acq_rel) & kClosedBit) != 0) return;
  // Fails with ENOTCONN on unconnected sockets, but still marks them shut
  // down and wakes their pollers.
  ::shutdown(fd_, SHUT_RDWR);
  wake(Dir::kRead);
  wake(Dir::kWrite);
}

Status NetFd::SetDeadline(Dir dir, Deadline deadline) {
  std::int64_t value = deadline ? nanosSinceEpoch(*deadline) : kNoDeadline;
  deadline_[static_cast<int>(dir)].store(value, std::memory_order_release);
  Entered in(*this);
  if (!in) return Fail(ClosedError());
  wake(dir);
  return Ok();
}

Status NetFd::SetIntOption(int level, int name, int value) {
  return With([&](int fd) { return net::SetIntOption(fd, level, name, value); });
}

Status NetFd::Control(const std::function<void(int fd)>& fn) {
  return With([&](int fd) -> Status {
    fn(fd);
    return Ok();
  });
}

bool NetFd::deadlinePassed(Dir dir) const {
  std::int64_t deadline = deadline_[static_cast<int>(dir)].load(std::memory_order_acquire);
  return deadline != kNoDeadline && nanosSinceEpoch(Clock::now()) >= deadline;
}

Status NetFd::wait(Dir dir) {
  int d = static_cast<int>(dir);
  pollfd fds[2] = {
      {fd_, static_cast<short>(dir == Dir::kRead ? POLLIN : POLLOUT), 0},
      {wake_[d], POLLIN, 0},
  };
  timespec timeout{};
  timespec* timeoutPtr = nullptr;
  std::int64_t deadline = deadline_[d].load(std::memory_order_acquire);
  if (deadline != kNoDeadline) {
    std::int64_t left = deadline - nanosSinceEpoch(Clock::now());
    if (left <= 0) return Ok();
    timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
    timeoutPtr = &timeout;
  }
  if (::ppoll(fds, 2, timeoutPtr, nullptr) < 0) {
    if (errno == EINTR) return Ok();
    return FailErrno(errno, "poll");
  }
  if ((fds[1].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    // Only this direction's one waiter drains, so no other waiter loses the
    // wake-up; the state it signalled is read after the drain.
    [[maybe_unused]] ssize_t n = ::read(wake_[d], &count, sizeof count);
  }
  return Ok();
}

void NetFd::wake(Dir dir) {
  std::uint64_t one = 1;
  // Fails only when the counter is saturated, which still leaves it readable.
  [[maybe_unused]] ssize_t n = ::write(wake_[static_cast<int>(dir)], &one, sizeof one);
}

}  // namespace ostrel::net
