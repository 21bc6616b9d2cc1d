/*
 * Builds Error values and answers questions about them by walking the cause chain. Wrap prepends
 * context to the text and links the old error as a shared, immutable cause, and kind(), Is() and
 * SysErrno() follow cause() from the outermost error inward.
 */
#include "base/error.h"

#include <cstring>

namespace ostrel {

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kGeneric: return "generic";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kEndOfStream: return "end of stream";
    case ErrorKind::kCancelled: return "cancelled";
    case ErrorKind::kDeadlineExceeded: return "deadline exceeded";
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kErrno: return "system error";
  }
  return "unknown";
}

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

Error Error::FromErrno(int err, std::string_view op) {
  std::string text;
  const char* reason = std::strerror(err);
  if (op.empty()) {
    text = reason;
  } else {
    text = fmt::format("{}: {}", op, reason);
  }
  ErrorKind kind = ErrorKind::kErrno;
  // ETIMEDOUT and EAGAIN become kTimeout rather than kErrno, yet errno_ still keeps err, so
  // SysErrno() reports it.
  if (err == ETIMEDOUT || err == EAGAIN) kind = ErrorKind::kTimeout;
  return Error(std::move(text), kind, err, nullptr);
}

ErrorKind Error::kind() const {
  // Returns the first non-generic kind met from the outside in, so a Wrap, being kGeneric, defers
  // to its cause.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ != ErrorKind::kGeneric) return e->kind_;
  }
  return ErrorKind::kGeneric;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::SysErrno() const {
  int found = 0;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // There is no early return, so the last non-zero errno on the chain, the innermost one, wins.
    if (e->errno_ != 0) found = e->errno_;
  }
  return found;
}

Error Wrap(Error cause, std::string_view context) {
  std::string text = fmt::format("{}: {}", context, cause.text_);
  return Error(std::move(text), ErrorKind::kGeneric, 0,
               std::make_shared<const Error>(std::move(cause)));
}

}  // namespace ostrel
