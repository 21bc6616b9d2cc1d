/*
 * Implements the spdlog sink that writes each formatted entry to a file descriptor. The descriptor
 * is either standard output, which the sink neither owns nor closes, or a file opened for
 * appending, which it owns, closes on destruction and fsyncs on flush. Write and sync failures are
 * thrown as spdlog_ex carrying errno.
 */
#include "logger/fd_sink.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::logger {

FdSink::FdSink(int fd, bool owned, std::string name)
    : fd_(fd), owned_(owned), name_(std::move(name)) {}

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

std::shared_ptr<FdSink> FdSink::Stdout() {
  return std::make_shared<FdSink>(STDOUT_FILENO, false, "/dev/stdout");
}

Result<std::shared_ptr<FdSink>> FdSink::OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return FailErrno(errno, "open " + path);
  return std::make_shared<FdSink>(fd, true, path);
}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (!owned_) std::fflush(stdout);
  const char* data = line.data();
  size_t left = line.size();
  // Loops because write(2) may take fewer bytes than asked. EINTR retries the same remainder, and
  // any other error throws.
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw spdlog::spdlog_ex("write " + name_, errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

void FdSink::flush_() {
  // Writes are unbuffered; what is left to do is putting a file on disk.
  if (owned_ && ::fsync(fd_) != 0) throw spdlog::spdlog_ex("sync " + name_, errno);
}

}  // namespace ostrel::logger
