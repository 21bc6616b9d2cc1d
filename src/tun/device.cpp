#include "tun/device.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::tun {
namespace {

// Closes a descriptor on scope exit unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status SetMtu(const char* name, int mtu) {
  FdGuard sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return FailErrno(errno, "socket");
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  req.ifr_mtu = mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &req) != 0) return FailErrno(errno, "set MTU");
  return Ok();
}

// The kernel cuts a packet longer than the room it is read into to that room
// and says nothing. A packet that filled its room exactly is checked against
// the length its own IP header gives; a cut one must not travel on.
bool CutShort(std::span<const std::uint8_t> packet, std::size_t room) {
  if (packet.size() < room || packet.empty()) return false;
  std::size_t stated = 0;
  switch (packet[0] >> 4) {
    case 4:
      if (packet.size() < 4) return true;
      stated = (std::size_t{packet[2]} << 8) | packet[3];
      break;
    case 6:
      if (packet.size() < 6) return true;
      stated = 40 + ((std::size_t{packet[4]} << 8) | packet[5]);
      break;
    default: return false;
  }
  return stated > packet.size();
}

Error ClosedError() {
  return Error("TUN device is closed", ErrorKind::kClosed);
}

}  // namespace

Result<std::unique_ptr<Device>> Device::Create(std::string_view name, int mtu) {
  if (name.size() >= IFNAMSIZ) {
    return Fail(
        Error(fmt::format("interface name \"{}\" is longer than {} bytes", name, IFNAMSIZ - 1),
              ErrorKind::kInvalidArgument));
  }
  FdGuard fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return FailErrno(errno, "open /dev/net/tun");
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd.get(), TUNSETIFF, &req) != 0) return FailErrno(errno, "TUNSETIFF");
  std::string actual(req.ifr_name, ::strnlen(req.ifr_name, IFNAMSIZ));
  if (mtu > 0) {
    if (auto set = SetMtu(actual.c_str(), mtu); !set) return Fail(std::move(set.error()));
  }
  FdGuard wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return FailErrno(errno, "eventfd");
  return std::make_unique<Device>(Key(), fd.release(), wake.release(), std::move(actual));
}

Device::Device(Key /*key*/, int fd, int wakeFd, std::string name)
    : fd_(fd), wakeFd_(wakeFd), name_(std::move(name)) {}

Device::~Device() {
  (void)Close();
}

Result<std::string> Device::Name() const {
  // The descriptor is not asked again: the name is fixed by TUNSETIFF, and
  // after Close there is no descriptor to ask.
  return name_;
}

Status Device::Enter() {
  std::lock_guard lock(mu_);
  if (closing_) return Fail(ClosedError());
  ++inside_;
  return Ok();
}

void Device::Leave() {
  std::lock_guard lock(mu_);
  if (--inside_ == 0 && closing_) idle_.notify_all();
}

// True when the device has a packet, false when Close began.
Result<bool> Device::WaitReadable() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "poll");
    }
    if (fds[1].revents != 0) return false;
    if ((fds[0].revents & POLLIN) != 0) return true;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return Fail(Error("TUN device reported an error condition"));
    }
  }
}

Result<std::size_t> Device::Read(std::span<const std::span<std::uint8_t>> buffers,
                                 std::span<std::size_t> sizes, std::size_t offset) {
  if (sizes.size() < buffers.size()) {
    return Fail(Error("fewer sizes than buffers", ErrorKind::kInvalidArgument));
  }
  for (const auto& buffer : buffers) {
    if (buffer.size() <= offset) {
      return Fail(Error(
          fmt::format("buffer of {} bytes leaves no room after offset {}", buffer.size(), offset),
          ErrorKind::kInvalidArgument));
    }
  }
  if (buffers.empty()) return 0;
  if (auto entered = Enter(); !entered) return Fail(std::move(entered.error()));
  struct LeaveOnExit {
    Device* device;
    ~LeaveOnExit() { device->Leave(); }
  } leave{this};

  std::size_t count = 0;
  while (count == 0) {
    auto readable = WaitReadable();
    if (!readable) return Fail(std::move(readable.error()));
    if (!*readable) return Fail(ClosedError());
    while (count < buffers.size()) {
      std::span<std::uint8_t> room = buffers[count].subspan(offset);
      ssize_t n = ::read(fd_, room.data(), room.size());
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        // Nothing more queued; a wake-up without a packet polls again.
        if (err == EAGAIN) break;
        if (count > 0) break;
        return FailErrno(err, "read");
      }
      if (CutShort(room.first(static_cast<std::size_t>(n)), room.size())) continue;
      sizes[count++] = static_cast<std::size_t>(n);
    }
  }
  return count;
}

Result<std::size_t> Device::Write(std::span<const std::span<std::uint8_t>> buffers,
                                  std::size_t offset) {
  for (const auto& buffer : buffers) {
    if (buffer.size() < offset) {
      return Fail(
          Error(fmt::format("buffer of {} bytes is shorter than offset {}", buffer.size(), offset),
                ErrorKind::kInvalidArgument));
    }
  }
  if (auto entered = Enter(); !entered) return Fail(std::move(entered.error()));
  std::size_t written = 0;
  int firstErr = 0;
  for (const auto& buffer : buffers) {
    std::span<std::uint8_t> packet = buffer.subspan(offset);
    ssize_t n = 0;
    do {
      n = ::write(fd_, packet.data(), packet.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (firstErr == 0) firstErr = errno;
      continue;
    }
    ++written;
  }
  Leave();
  if (firstErr != 0) return FailErrno(firstErr, "write");
  return written;
}

Status Device::Close() {
  std::unique_lock lock(mu_);
  if (closing_) {
    // A concurrent Close finishes the job; this one waits for it so that
    // both return with the descriptor gone.
    idle_.wait(lock, [&] { return closed_; });
    return Ok();
  }
  closing_ = true;
  std::uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof(one)) < 0) {
    // The counter cannot overflow with one write; nothing else can fail.
  }
  idle_.wait(lock, [&] { return inside_ == 0; });
  int closeErr = ::close(fd_) == 0 ? 0 : errno;
  ::close(wakeFd_);
  closed_ = true;
  idle_.notify_all();
  if (closeErr != 0) return FailErrno(closeErr, "close");
  return Ok();
}

}  // namespace ostrel::tun
