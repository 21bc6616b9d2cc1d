/*
 * Turns a call of the level methods into an Entry and hands it to the root's core. writeFormatted
 * renders an fmt template into a local buffer and passes it to writeEntry. writeEntry adds the
 * caller as short path and line, a stack trace for Fatal, and the wall-clock time. The Entry holds
 * views into buffers local to these calls, so the core must be done with them before Write
 * returns. Panic and Fatal flush the core and end the process once written.
 */
#include "logger/logger.h"

#include <cstdlib>

#include "logger/stack.h"

namespace ostrel::logger {
namespace {

// "/work/src/core/controller.cpp" -> "core/controller.cpp"
std::string_view shortPath(std::string_view path) {
  // Keeps the last two path components: "/work/src/core/controller.cpp" has lastSlash 14 and
  // previousSlash 9, giving "core/controller.cpp"; "/main.cpp" and "src/main.cpp" come back whole.
  const auto lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash == 0) return path;
  const auto previousSlash = path.rfind('/', lastSlash - 1);
  return previousSlash == std::string_view::npos ? path : path.substr(previousSlash + 1);
}

}  // namespace

Logger::Logger(std::string name, std::shared_ptr<const Root> root)
    : state_(std::make_shared<const State>(State{std::move(name), std::move(root)})) {}

const std::string& Logger::name() const {
  static const std::string kNone;
  return state_ ? state_->name : kNone;
}

Status Logger::Sync() const {
  if (!state_) return Ok();
  return state_->root->core->Sync();
}

void Logger::writeFormatted(Level level, const std::source_location& where, fmt::string_view format,
                            fmt::format_args args) const {
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  writeEntry(level, where, std::string_view(message.data(), message.size()), {});
}

void Logger::writeEntry(Level level, const std::source_location& where, std::string_view message,
                        std::span<const Field> fields) const {
  fmt::basic_memory_buffer<char, 128> caller;
  fmt::format_to(std::back_inserter(caller), "{}:{}", shortPath(where.file_name()), where.line());
  std::string stack;
  // Only Fatal carries a stack; Panic aborts without one.
  if (level == Level::kFatal) stack = CaptureStack();

  const Entry entry{
      .time = WallClock::now(),
      .level = level,
      .loggerName = state_->name,
      .caller = std::string_view(caller.data(), caller.size()),
      .message = message,
      .fields = fields,
      .stack = stack,
  };
  Core& core = *state_->root->core;
  if (core.Enabled(level)) core.Write(entry);

  // This runs whether or not the core accepted the entry, so Panic and Fatal always end the
  // process.
  if (level >= Level::kPanic) {
    // The process ends here; get the entry out of every buffer first. A
    // failing flush cannot be reported anywhere better than the entry itself.
    (void)core.Sync();
    // abort ends the process abnormally without running exit handlers; Fatal's exit(1) runs them
    // and static destructors.
    if (level == Level::kPanic) std::abort();
    std::exit(1);
  }
}

}  // namespace ostrel::logger
