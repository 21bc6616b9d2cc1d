/*
 * Tests Error, which carries a message, a kind and an optional cause. Wrap and Wrapf prefix
 * context onto an existing error and keep it as the cause. The tests also check errors built from
 * errno, the Result and Status helpers, and that ErrorKindName gives every kind a distinct name.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ErrorTest, WrappingReadsOutsideInAndKeepsTheCause) {
  Error root("connection refused", ErrorKind::kClosed);
  // Wrap prepends "text: " to the wrapped message and keeps the wrapped error as cause, so cause()
  // steps back in one layer per wrap and ends with nullptr at the original.
  Error mid = Wrap(root, "dial 10.0.0.1:4000");
  Error top = Wrapf(mid, "failed to connect to peer {}", "QmPeer");
  EXPECT_EQ(top.message(),
            "failed to connect to peer QmPeer: dial 10.0.0.1:4000: connection refused");
  EXPECT_EQ(top.what(), top.message());
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->message(), "dial 10.0.0.1:4000: connection refused");
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(top.cause()->cause()->message(), "connection refused");
  EXPECT_EQ(top.cause()->cause()->cause(), nullptr);
  // Error formats through fmt as its message.
  EXPECT_EQ(fmt::format("<{}>", top), "<" + top.message() + ">");
}

// A wrapped error reports the kind of the error it wraps. FromErrno maps ETIMEDOUT and EAGAIN to
// kTimeout and other codes to kErrno.
TEST(ErrorTest, KindQueriesSeeThroughWrapping) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    bool isTimeout;
    bool isClosed;
  };
  const Case cases[] = {
      {"plain", Error("x"), ErrorKind::kGeneric, false, false},
      {"own kind", Error("t", ErrorKind::kTimeout), ErrorKind::kTimeout, true, false},
      {"wrapped twice", Wrap(Wrap(Error("c", ErrorKind::kClosed), "a"), "b"), ErrorKind::kClosed,
       false, true},
      {"wrapped errno timeout", Wrap(Error::FromErrno(ETIMEDOUT, "read"), "link"),
       ErrorKind::kTimeout, true, false},
      {"errno EAGAIN is a timeout", Error::FromErrno(EAGAIN, "recv"), ErrorKind::kTimeout, true,
       false},
      {"other errno", Error::FromErrno(ECONNRESET, "read"), ErrorKind::kErrno, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind) << ErrorKindName(c.error.kind());
    EXPECT_EQ(c.error.Is(ErrorKind::kTimeout), c.isTimeout);
    EXPECT_EQ(c.error.Is(ErrorKind::kClosed), c.isClosed);
  }
}

TEST(ErrorTest, ErrnoTextAndInnermostErrno) {
  Error e = Error::FromErrno(EADDRINUSE, "listen tcp :4000");
  // FromErrno builds "context: " followed by the strerror text, or the strerror text alone when
  // the context is empty.
  EXPECT_EQ(e.message(), std::string("listen tcp :4000: ") + std::strerror(EADDRINUSE));
  EXPECT_EQ(Error::FromErrno(EPERM, "").message(), std::strerror(EPERM));
  Error wrapped = Wrap(e, "failed to start listener");
  EXPECT_EQ(wrapped.SysErrno(), EADDRINUSE);
  EXPECT_TRUE(wrapped.HasErrno(EADDRINUSE));
  EXPECT_FALSE(wrapped.HasErrno(EPERM));
  // SysErrno is 0 when no errno is in the chain, yet HasErrno(0) is still false, so HasErrno
  // cannot test for "no errno".
  EXPECT_FALSE(Error("no errno").HasErrno(0)) << "0 never matches";
  EXPECT_EQ(Error("no errno").SysErrno(), 0);
}

// A Result<int> takes either a plain int or a Failf/FailErrno failure; Failf formats fmt-style and
// gives kind kGeneric.
Result<int> Parse(const std::string& text) {
  if (text.empty()) return Failf("empty input at {}", 0);
  if (text == "busy") return FailErrno(EBUSY, "open");
  return static_cast<int>(text.size());
}

// Status is the valueless Result: Ok() converts to true, and Fail keeps the given error's kind.
Status Check(bool ok) {
  if (!ok) return Fail(Error("bad", ErrorKind::kInvalidArgument));
  return Ok();
}

TEST(ErrorTest, ResultHelpers) {
  EXPECT_EQ(Parse("abc").value(), 3);
  EXPECT_EQ(Parse("").error().message(), "empty input at 0");
  EXPECT_EQ(Parse("").error().kind(), ErrorKind::kGeneric);
  EXPECT_EQ(Parse("busy").error().SysErrno(), EBUSY);
  EXPECT_TRUE(Check(true));
  EXPECT_EQ(Check(false).error().kind(), ErrorKind::kInvalidArgument);
  EXPECT_EQ(Errorf("{}-{}", 1, "two").message(), "1-two");
}

TEST(ErrorTest, EveryKindHasAName) {
  const ErrorKind kinds[] = {
      ErrorKind::kGeneric,     ErrorKind::kTimeout,         ErrorKind::kClosed,
      ErrorKind::kEndOfStream, ErrorKind::kCancelled,       ErrorKind::kDeadlineExceeded,
      ErrorKind::kNotFound,    ErrorKind::kInvalidArgument, ErrorKind::kErrno};
  std::set<std::string_view> names;
  for (auto kind : kinds) {
    auto name = ErrorKindName(kind);
    EXPECT_NE(name, "unknown");
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(kinds)) << "names are distinct";
}

}  // namespace
}  // namespace ostrel
