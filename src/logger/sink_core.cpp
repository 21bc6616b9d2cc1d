/*
 * Adapts spdlog sinks to Core. Write encodes an Entry into a line with the shared encoder and
 * passes the line as the payload of an spdlog log_msg. The pass-through formatter set at
 * construction copies that payload to the sink unchanged. Level filtering is left to the shared
 * AtomicLevel. Write failures are reported on standard error, and flush failures come back from
 * Sync.
 */
#include "logger/sink_core.h"

#include <cstdio>
#include <exception>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>

namespace ostrel::logger {
namespace {

// The payload that reaches the sink is the finished line.
class PassThroughFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<PassThroughFormatter>();
  }
};

// DPanic, Panic and Fatal all become critical; the level only matters to sinks that read
// msg.level, since the formatter ignores it.
spdlog::level::level_enum toSpdlogLevel(Level level) {
  switch (level) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

class SinkCore final : public Core {
 public:
  SinkCore(std::shared_ptr<const AtomicLevel> level, std::shared_ptr<const Encoder> encoder,
           spdlog::sink_ptr sink)
      : level_(std::move(level)), encoder_(std::move(encoder)), sink_(std::move(sink)) {
    // Trace is spdlog's lowest level, so the sink passes every entry and level_ alone decides what
    // is written.
    sink_->set_level(spdlog::level::trace);
    // Without this formatter the sink would wrap the encoded line in spdlog's own pattern.
    sink_->set_formatter(std::make_unique<PassThroughFormatter>());
  }

  bool Enabled(Level level) const override { return level_->Enabled(level); }

  void Write(const Entry& entry) override {
    LineBuffer line;
    encoder_->Encode(entry, line);
    // The message only views line, which stays alive here because sink_->log runs before Write
    // returns.
    const spdlog::details::log_msg msg(entry.time, spdlog::source_loc{}, entry.loggerName,
                                       toSpdlogLevel(entry.level),
                                       spdlog::string_view_t(line.data(), line.size()));
    // Caught here so that a failing sink never throws out of a logging call.
    try {
      sink_->log(msg);
    } catch (const std::exception& e) {
      // Nobody up the call can act on a lost log line; say it where an
      // operator looks.
      std::fprintf(stderr, "log write error: %s\n", e.what());
    }
  }

  Status Sync() override {
    // Flush errors are returned as a Status instead of thrown.
    try {
      sink_->flush();
    } catch (const std::exception& e) {
      return Fail(Error(e.what()));
    }
    return Ok();
  }

 private:
  const std::shared_ptr<const AtomicLevel> level_;
  const std::shared_ptr<const Encoder> encoder_;
  const spdlog::sink_ptr sink_;
};

}  // namespace

std::shared_ptr<Core> NewSinkCore(std::shared_ptr<const AtomicLevel> level,
                                  std::shared_ptr<const Encoder> encoder, spdlog::sink_ptr sink) {
  return std::make_shared<SinkCore>(std::move(level), std::move(encoder), std::move(sink));
}

}  // namespace ostrel::logger
