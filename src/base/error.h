#pragma once

// Error values and Result<T>. Nothing in ostrel throws across a module
// boundary: operations return Result<T>, and an Error keeps the chain of
// causes so that callers can ask what went wrong at the root ("is this a
// time-out?") while the text reads like a sentence from the outside in.

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

// Without a usable <expected> (clang with GCC 12's library) Result falls back
// to a small equivalent; only this header decides which one is in use.
#ifndef __cpp_lib_expected
#include "base/expected_fallback.h"
#endif

namespace ostrel {

enum class ErrorKind {
  kGeneric,
  kTimeout,           // an I/O deadline passed
  kClosed,            // the object was closed (locally or by the peer)
  kEndOfStream,       // orderly end of a byte stream
  kCancelled,         // a Context was cancelled
  kDeadlineExceeded,  // a Context's deadline passed
  kNotFound,
  kInvalidArgument,
  kErrno,  // an operating-system error; see Error::SysErrno()
};

std::string_view ErrorKindName(ErrorKind kind);

class Error {
 public:
  // A generic error whose text is `message`.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric);

  // An operating-system error: "<op>: <strerror(err)>", kind kErrno.
  static Error FromErrno(int err, std::string_view op);

  // The full text: this error's own message followed by its causes.
  const std::string& message() const { return text_; }
  const std::string& what() const { return text_; }

  // This error's kind, or the innermost non-generic kind of its causes.
  ErrorKind kind() const;
  // True when this error or any cause has `kind`.
  bool Is(ErrorKind kind) const;
  // The errno of the innermost operating-system error, or 0.
  int SysErrno() const;
  bool HasErrno(int err) const { return err != 0 && SysErrno() == err; }

  // The wrapped error, or null.
  const Error* cause() const { return cause_.get(); }

  friend Error Wrap(Error cause, std::string_view context);

 private:
  Error(std::string text, ErrorKind kind, int err, std::shared_ptr<const Error> cause)
      : text_(std::move(text)), kind_(kind), errno_(err), cause_(std::move(cause)) {}

  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: cause", keeping `cause` reachable for kind queries.
Error Wrap(Error cause, std::string_view context);

// Formatted wrap: Wrapf(err, "invalid CIDR format {} for peer {}", cidr, id).
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// Formatted new error of the generic kind.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

#ifdef __cpp_lib_expected
template <typename T>
using Result = std::expected<T, Error>;
// What Fail returns: converts to any Result<T> as its error.
using Failure = std::unexpected<Error>;
#else
template <typename T>
using Result = fallback::expected<T, Error>;
using Failure = fallback::unexpected<Error>;
#endif

using Status = Result<void>;

inline Failure Fail(Error error) {
  return Failure(std::move(error));
}

template <typename... Args>
Failure Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(Errorf(format, std::forward<Args>(args)...));
}

inline Failure FailErrno(int err, std::string_view op) {
  return Fail(Error::FromErrno(err, op));
}

inline Status Ok() {
  return {};
}

}  // namespace ostrel

template <>
struct fmt::formatter<ostrel::Error> : fmt::formatter<std::string_view> {
  auto format(const ostrel::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
