/*
 * Captures the calling thread's stack for Fatal entries, up to 64 frames, with execinfo's
 * backtrace. Each symbol line is split into a demangled function name and a location line. The
 * leading frames inside ostrel::logger are dropped, so the trace starts at the code that logged.
 * Each frame in the result is a function line, then a tab-indented location, and frames are
 * separated by newlines.
 */
#include "logger/stack.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/format.h>

namespace ostrel::logger {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

// backtrace_symbols gives "module(symbol+0x1f) [0x55d0c]" or, for a function
// without an exported name, "module(+0x345e2) [0x55d0c]".
struct Frame {
  std::string function;
  std::string location;
};

Frame parseFrame(std::string_view symbol) {
  Frame frame{"??", std::string(symbol)};
  const auto open = symbol.find('(');
  const auto close = symbol.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return frame;
  const std::string_view module = symbol.substr(0, open);
  const std::string_view inner = symbol.substr(open + 1, close - open - 1);
  const auto plus = inner.rfind('+');
  // With no '+', plus is npos, so the name is all of inner and the offset is empty.
  const std::string_view name = inner.substr(0, plus);
  const std::string_view offset = plus == std::string_view::npos ? "" : inner.substr(plus);
  // "module(+0x345e2)" has an empty name and becomes location "module+0x345e2".
  if (name.empty()) {
    // Offset into the module: what addr2line takes.
    frame.location = fmt::format("{}{}", module, offset);
    return frame;
  }
  // Offset into the function.
  frame.location = fmt::format("{} ({})", module, offset);
  const std::string mangled(name);
  int status = 0;
  const std::unique_ptr<char, FreeDeleter> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
  // When demangling fails, as it does for a name that is not a mangled C++ name, the raw name is
  // kept.
  frame.function = status == 0 && demangled ? std::string(demangled.get()) : mangled;
  return frame;
}

bool isLoggerFrame(const Frame& frame) {
  const std::string_view fn = frame.function;
  // The second test matches demangled names that begin with a return type, such as "void
  // ostrel::logger::...".
  return fn.starts_with("ostrel::logger::") ||
         fn.find(" ostrel::logger::") != std::string_view::npos;
}

}  // namespace

std::string CaptureStack() {
  std::array<void*, 64> addresses{};
  const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
  // backtrace_symbols returns one malloc'd block holding all the strings, so a single free
  // releases it.
  const std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(addresses.data(), count));
  if (!symbols) return {};
  std::string out;
  bool inLogger = true;  // skip the frames of this capture itself
  for (int i = 0; i < count; ++i) {
    const Frame frame = parseFrame(symbols.get()[i]);
    if (inLogger && isLoggerFrame(frame)) continue;
    inLogger = false;
    if (!out.empty()) out.push_back('\n');
    out += frame.function;
    out += "\n\t";
    out += frame.location;
  }
  return out;
}

}  // namespace ostrel::logger
