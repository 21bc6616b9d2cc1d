#pragma once

// The spdlog sink behind the "stdout" and "file" outputs. Each entry leaves in
// a single write(2) (partial writes are completed, never interleaved with
// another entry of this process), so lines stay whole when several threads
// log at once and, for an append-mode file, when several processes share it.
//
// Thread-safe (spdlog's base_sink serialises log and flush).

#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "base/error.h"

namespace ostrel::logger {

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // The process's standard output. Anything already buffered in C stdio's
  // stdout goes out first, so log lines keep their place among other output.
  static std::shared_ptr<FdSink> Stdout();

  // Opens `path` for appending, creating it with mode 0644. Flushing the sink
  // syncs the file to disk.
  static Result<std::shared_ptr<FdSink>> OpenAppend(const std::string& path);

  // Writes to `fd`; when `owned`, the sink closes it and flushing syncs it.
  // `name` appears in error texts.
  FdSink(int fd, bool owned, std::string name);
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  ~FdSink() override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  const int fd_;
  const bool owned_;
  const std::string name_;
};

}  // namespace ostrel::logger
