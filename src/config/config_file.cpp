/*
 * Reads and writes the configuration file with raw POSIX calls, with FileDescriptor owning each
 * opened descriptor. ReadConfigFile reads in 16 KiB chunks up to a size cap. WriteConfigFile
 * creates missing parent directories, opens with truncation, forces mode 0600, writes the whole
 * text and reports a failing close.
 */
#include "config/config_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::config {
namespace {

// Closes the descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close can be reported.
  int Close() {
    // fd_ becomes -1 even when close fails, so the destructor never closes the same number a
    // second time.
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 for every directory it creates.
Status makeDirectories(const std::string& dir) {
  // Recursion climbs to the nearest existing ancestor, then creates each missing level on the way
  // back; for "a/b/c" with only "a" present it makes "a/b", then "a/b/c".
  if (isDirectory(dir)) return Ok();
  const size_t slash = dir.find_last_of('/');
  // slash > 0 stops at a leading '/', so "/x" never recurses on an empty string.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = makeDirectories(dir.substr(0, slash)); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or a trailing "/." style component.
    if (err == EEXIST && isDirectory(dir)) return Ok();
    return FailErrno(err, fmt::format("mkdir {}", dir));
  }
  return Ok();
}

Status writeAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked; the loop resumes at done until all of the text is
    // written, retrying on EINTR.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, fmt::format("write {}", path));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

bool NothingAtPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Result<std::string> ReadConfigFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FailErrno(errno, fmt::format("open {}", path));

  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, fmt::format("read {}", path));
    }
    if (n == 0) break;
    // The check runs before appending, so the string never grows past kMaxConfigFileSize, and a
    // file of exactly that size is still accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxConfigFileSize) {
      return Failf("read {}: file larger than {} bytes", path, kMaxConfigFileSize);
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

std::string DirectoryPart(const std::string& path) {
  const size_t separator = path.find_last_of("/\\");
  // A separator at index 0 means the root, which needs no creating: "/node.yaml" gives "".
  if (separator == std::string::npos || separator == 0) return "";
  return path.substr(0, separator);
}

Status WriteConfigFile(const std::string& path, const std::string& text) {
  if (const std::string dir = DirectoryPart(path); !dir.empty()) {
    if (auto s = makeDirectories(dir); !s) {
      return Fail(Wrap(std::move(s.error()), "failed to create config directory"));
    }
  }

  auto failed = [](Error e) { return Fail(Wrap(std::move(e), "failed to write config file")); };
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failed(Error::FromErrno(errno, fmt::format("open {}", path)));
  // The creation mode is narrowed by the umask and ignored for a file that
  // already exists; the private key must not stay readable by others.
  if (::fchmod(fd.get(), 0600) != 0) {
    return failed(Error::FromErrno(errno, fmt::format("chmod {}", path)));
  }
  if (auto s = writeAll(fd.get(), text, path); !s) return failed(std::move(s.error()));
  // Closing explicitly turns a failing close into an error for the caller; the destructor then
  // sees -1 and does nothing.
  if (fd.Close() != 0) return failed(Error::FromErrno(errno, fmt::format("close {}", path)));
  return Ok();
}

}  // namespace ostrel::config
