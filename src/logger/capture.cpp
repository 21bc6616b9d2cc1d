/*
 * Redirects the process's root logger into memory while a ScopedLogCapture lives. The constructor
 * builds a new Root whose core encodes plain text into a MemorySink, swaps it in and keeps the old
 * root. The destructor swaps the old root back. Lines and Count read a copy of the captured lines,
 * taken under the sink's mutex.
 */
#include "logger/capture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "logger/registry.h"
#include "logger/sink_core.h"

namespace ostrel::logger {

class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    std::string line(text.data(), text.size());
    // Drops the encoder's trailing newline, so each stored string is one entry.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // guarded by mutex_
};

ScopedLogCapture::ScopedLogCapture(Level level) : sink_(std::make_shared<MemorySink>()) {
  auto shared = std::make_shared<const AtomicLevel>(level);
  auto root = std::make_shared<Root>();
  root->core = NewSinkCore(shared, NewTextEncoder(/*color=*/false), sink_);
  root->level = std::move(shared);
  previous_ = ExchangeRoot(std::move(root));
}

ScopedLogCapture::~ScopedLogCapture() {
  ExchangeRoot(std::move(previous_));
}

std::vector<std::string> ScopedLogCapture::Lines() const {
  return sink_->Lines();
}

size_t ScopedLogCapture::Count(std::string_view text) const {
  const auto lines = Lines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

}  // namespace ostrel::logger
