#pragma once

// Module logger: a named handle on the root logger that was current when the
// handle was made (NewLogger in setup.h). Handles are cheap to copy and safe
// to use from any thread at once; a later Init does not redirect an existing
// handle, which keeps writing to the outputs it was made with.
//
// Three call forms per level:
//   log.Warnf("Failed to start TUN: error={}", err);  // fmt template
//   log.Info("Relay service started");                // fixed text (operands joined)
//   log.Debugw("Flushed", "entries", n, "took", dt);  // message and key/value pairs
// The level is checked before anything is formatted, so a disabled line
// costs one atomic load: no formatting, no allocation. Use Enabled() to guard
// arguments that are themselves expensive to compute.
//
// Panic writes the entry and aborts the process; Fatal writes it with a stack
// trace and exits with status 1; DPanic only writes.

#include <array>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "logger/core.h"
#include "logger/field.h"
#include "logger/level.h"

namespace ostrel::logger {

// What a root logger is: its combined core and the level all its cores
// share.
struct Root {
  std::shared_ptr<Core> core;
  std::shared_ptr<const AtomicLevel> level;
};

// A checked fmt template together with the place it was written; built
// implicitly from a string literal at the call, which is how the caller is
// recorded without macros.
template <typename... Args>
class BasicFormat {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval BasicFormat(  // NOLINT(google-explicit-constructor)
      const S& text, std::source_location where = std::source_location::current())
      : format_(text), where_(where) {}

  fmt::string_view text() const { return format_; }
  const std::source_location& where() const { return where_; }

 private:
  fmt::format_string<Args...> format_;
  std::source_location where_;
};

template <typename... Args>
using FormatAt = BasicFormat<std::type_identity_t<Args>...>;

// A fixed text and the place it was written.
class Message {
 public:
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  Message(  // NOLINT(google-explicit-constructor)
      const S& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Logger {
 public:
  // Prefer NewLogger. `name` is shown as given; an empty name leaves the
  // logger column out.
  Logger(std::string name, std::shared_ptr<const Root> root);

  const std::string& name() const;
  bool Enabled(Level level) const { return state_ && state_->root->level->Enabled(level); }

  template <typename... Args>
  void Debugf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kDebug)) logFormat(Level::kDebug, format, args...);
  }
  template <typename... Args>
  void Debug(Message first, const Args&... rest) const {
    if (Enabled(Level::kDebug)) logJoined(Level::kDebug, first, rest...);
  }
  template <typename... KeyValues>
  void Debugw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kDebug)) logFields(Level::kDebug, message, keyValues...);
  }

  template <typename... Args>
  void Infof(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kInfo)) logFormat(Level::kInfo, format, args...);
  }
  template <typename... Args>
  void Info(Message first, const Args&... rest) const {
    if (Enabled(Level::kInfo)) logJoined(Level::kInfo, first, rest...);
  }
  template <typename... KeyValues>
  void Infow(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kInfo)) logFields(Level::kInfo, message, keyValues...);
  }

  template <typename... Args>
  void Warnf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kWarn)) logFormat(Level::kWarn, format, args...);
  }
  template <typename... Args>
  void Warn(Message first, const Args&... rest) const {
    if (Enabled(Level::kWarn)) logJoined(Level::kWarn, first, rest...);
  }
  template <typename... KeyValues>
  void Warnw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kWarn)) logFields(Level::kWarn, message, keyValues...);
  }

  template <typename... Args>
  void Errorf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kError)) logFormat(Level::kError, format, args...);
  }
  template <typename... Args>
  void Error(Message first, const Args&... rest) const {
    if (Enabled(Level::kError)) logJoined(Level::kError, first, rest...);
  }
  template <typename... KeyValues>
  void Errorw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kError)) logFields(Level::kError, message, keyValues...);
  }

  template <typename... Args>
  void DPanicf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kDPanic)) logFormat(Level::kDPanic, format, args...);
  }
  template <typename... Args>
  void DPanic(Message first, const Args&... rest) const {
    if (Enabled(Level::kDPanic)) logJoined(Level::kDPanic, first, rest...);
  }
  template <typename... KeyValues>
  void DPanicw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kDPanic)) logFields(Level::kDPanic, message, keyValues...);
  }

  template <typename... Args>
  void Panicf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kPanic)) logFormat(Level::kPanic, format, args...);
  }
  template <typename... Args>
  void Panic(Message first, const Args&... rest) const {
    if (Enabled(Level::kPanic)) logJoined(Level::kPanic, first, rest...);
  }
  template <typename... KeyValues>
  void Panicw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kPanic)) logFields(Level::kPanic, message, keyValues...);
  }

  template <typename... Args>
  void Fatalf(FormatAt<Args...> format, const Args&... args) const {
    if (Enabled(Level::kFatal)) logFormat(Level::kFatal, format, args...);
  }
  template <typename... Args>
  void Fatal(Message first, const Args&... rest) const {
    if (Enabled(Level::kFatal)) logJoined(Level::kFatal, first, rest...);
  }
  template <typename... KeyValues>
  void Fatalw(Message message, const KeyValues&... keyValues) const {
    if (Enabled(Level::kFatal)) logFields(Level::kFatal, message, keyValues...);
  }

  // Flushes the outputs this logger writes to.
  Status Sync() const;

 private:
  struct State {
    std::string name;
    std::shared_ptr<const Root> root;
  };

  template <typename... Args>
  void logFormat(Level level, const FormatAt<Args...>& format, const Args&... args) const {
    writeFormatted(level, format.where(), format.text(), fmt::make_format_args(args...));
  }

  template <typename... Args>
  void logJoined(Level level, const Message& first, const Args&... rest) const;

  template <typename... KeyValues>
  void logFields(Level level, const Message& message, const KeyValues&... keyValues) const;

  // Formats the template and writes the entry.
  void writeFormatted(Level level, const std::source_location& where, fmt::string_view format,
                      fmt::format_args args) const;
  // Writes an entry whose message is ready.
  void writeEntry(Level level, const std::source_location& where, std::string_view message,
                  std::span<const Field> fields) const;

  std::shared_ptr<const State> state_;
};

namespace detail {

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Operands are joined as they are, with a blank between two neighbours only
// when neither is text.
template <typename Prev, typename T>
void appendOperand(fmt::memory_buffer& out, const T& value) {
  if constexpr (!kIsText<Prev> && !kIsText<T>) out.push_back(' ');
  if constexpr (kIsText<T>) {
    const std::string_view text(value);
    out.append(text.data(), text.data() + text.size());
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

template <typename Prev, typename T, typename... Rest>
void appendOperands(fmt::memory_buffer& out, const T& value, const Rest&... rest) {
  appendOperand<Prev>(out, value);
  if constexpr (sizeof...(Rest) > 0) appendOperands<T>(out, rest...);
}

template <typename Tuple, size_t... I>
auto makeFields(const Tuple& keyValues, std::index_sequence<I...>) {
  static_assert((kIsText<std::remove_cvref_t<std::tuple_element_t<2 * I, Tuple>>> && ...),
                "every key of a key/value pair is text");
  return std::array<Field, sizeof...(I)>{Field{std::string_view(std::get<2 * I>(keyValues)),
                                               ToFieldValue(std::get<2 * I + 1>(keyValues))}...};
}

}  // namespace detail

template <typename... Args>
void Logger::logJoined(Level level, const Message& first, const Args&... rest) const {
  if constexpr (sizeof...(Args) == 0) {
    writeEntry(level, first.where(), first.text(), {});
  } else {
    fmt::memory_buffer text;
    text.append(first.text().data(), first.text().data() + first.text().size());
    detail::appendOperands<std::string_view>(text, rest...);
    writeEntry(level, first.where(), std::string_view(text.data(), text.size()), {});
  }
}

template <typename... KeyValues>
void Logger::logFields(Level level, const Message& message, const KeyValues&... keyValues) const {
  static_assert(sizeof...(KeyValues) % 2 == 0, "key/value arguments come in pairs");
  const auto fields = detail::makeFields(std::forward_as_tuple(keyValues...),
                                         std::make_index_sequence<sizeof...(KeyValues) / 2>());
  writeEntry(level, message.where(), message.text(), fields);
}

}  // namespace ostrel::logger
