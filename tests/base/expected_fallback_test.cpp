// The fallback Result is what the clang (fuzz) build runs on; these tests
// exercise it directly under the regular compiler, where error.h itself uses
// std::expected.
#include "base/expected_fallback.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

namespace ostrel::fallback {
namespace {

// Counts live instances, so that a value or error destroyed twice or never
// shows up as a wrong count.
struct Tracked {
  // live is constructions minus destructions over every copy and move, so a moved-from Tracked
  // still counts until it is destroyed.
  static inline int live = 0;
  int id;
  explicit Tracked(int i) : id(i) { ++live; }
  Tracked(const Tracked& other) : id(other.id) { ++live; }
  Tracked(Tracked&& other) noexcept : id(other.id) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
};

// Only unexpected(E) makes the error state, and bool conversion stays explicit; that is what keeps
// a value and an error of the same type apart.
static_assert(!std::is_convertible_v<expected<int, std::string>, bool>,
              "operator bool must stay explicit");
static_assert(!std::is_constructible_v<expected<int, std::string>, std::string>,
              "an error converts only through unexpected");

TEST(ExpectedFallback, SameValueAndErrorTypeStayApart) {
  const expected<int, int> value = 7;
  // Both hold 7, but unexpected selects the error state. Comparison with a bare 7 checks the
  // value, and with unexpected(7) the error, so a value never equals an error.
  const expected<int, int> error = unexpected(7);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  ASSERT_FALSE(error.has_value());
  EXPECT_FALSE(static_cast<bool>(error));
  EXPECT_EQ(error.error(), 7);
  EXPECT_NE(value, error);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(error, unexpected(7));
  EXPECT_NE(value, unexpected(7));
}

TEST(ExpectedFallback, ValueThrowsTheErrorAndValueOrFallsBack) {
  expected<std::string, std::string> failed = unexpected(std::string("broken"));
  try {
    (void)failed.value();
    FAIL() << "value() on an error must throw";
  } catch (const bad_expected_access<std::string>& e) {
    EXPECT_EQ(e.error(), "broken");
  }
  EXPECT_EQ(failed.value_or("spare"), "spare");

  expected<std::string, std::string> ok = std::string("fine");
  EXPECT_EQ(ok.value(), "fine");
  EXPECT_EQ(ok->size(), 4u);
  // On an rvalue, value_or moves the held value out.
  EXPECT_EQ(std::move(ok).value_or("spare"), "fine");
}

TEST(ExpectedFallback, BracedReturnBuildsTheValue) {
  struct Pair {
    int a;
    int b;
  };
  // The outer braces build the expected and the inner ones the Pair. A default-constructed
  // expected holds a value-initialised value and tests true.
  auto make = []() -> expected<Pair, int> { return {{.a = 1, .b = 2}}; };
  const auto made = make();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->b, 2);
  const expected<Pair, int> defaulted;
  ASSERT_TRUE(defaulted);
}

TEST(ExpectedFallback, MoveOnlyValuesAndConversions) {
  struct Base {
    virtual ~Base() = default;
    virtual int Kind() const { return 1; }
  };
  struct Derived : Base {
    int Kind() const override { return 2; }
  };
  expected<std::unique_ptr<Derived>, std::string> derived = std::make_unique<Derived>();
  // The converting move turns a unique_ptr<Derived> value into unique_ptr<Base> and keeps the
  // dynamic type; *std::move(base) moves it out.
  expected<std::unique_ptr<Base>, std::string> base = std::move(derived);
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)->Kind(), 2);
  std::unique_ptr<Base> taken = *std::move(base);
  EXPECT_EQ(taken->Kind(), 2);

  expected<std::unique_ptr<Derived>, std::string> failed = unexpected(std::string("gone"));
  expected<std::unique_ptr<Base>, std::string> convertedError = std::move(failed);
  ASSERT_FALSE(convertedError);
  EXPECT_EQ(convertedError.error(), "gone");
}

TEST(ExpectedFallback, AssignmentsSwitchStateWithoutLeaking) {
  Tracked::live = 0;
  {
    // Each assignment replaces whichever alternative is held, and live staying at 1 shows the
    // previous one was destroyed exactly once when the state switched.
    expected<Tracked, Tracked> r = Tracked(1);
    EXPECT_EQ(Tracked::live, 1);
    r = unexpected(Tracked(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().id, 2);
    EXPECT_EQ(Tracked::live, 1);
    r = Tracked(3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 3);
    EXPECT_EQ(Tracked::live, 1);
    r.emplace(4);
    EXPECT_EQ(r->id, 4);
    // The copy makes two live objects; copy-assigning copy's error into r switches r to the error
    // state and keeps the count at two.
    expected<Tracked, Tracked> copy = r;
    EXPECT_EQ(Tracked::live, 2);
    copy = unexpected(Tracked(5));
    r = copy;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().id, 5);
    EXPECT_EQ(Tracked::live, 2);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(ExpectedFallback, VoidHoldsOnlyTheError) {
  // expected<void, E> default-constructs to success, and value() only throws when an error is
  // held; emplace() with no arguments returns it to success.
  expected<void, std::string> ok;
  EXPECT_TRUE(ok.has_value());
  EXPECT_NO_THROW(ok.value());

  expected<void, std::string> failed = unexpected(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
  EXPECT_THROW(failed.value(), bad_expected_access<std::string>);
  EXPECT_NE(ok, failed);
  EXPECT_EQ(failed, unexpected(std::string("no")));

  ok = unexpected(std::string("later"));
  EXPECT_FALSE(ok);
  ok.emplace();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok, (expected<void, std::string>()));
}

}  // namespace
}  // namespace ostrel::fallback
