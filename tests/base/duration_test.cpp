/*
 * Tests the text form of Duration. FormatDuration writes the shortest text with units, and
 * ParseDuration reads a signed run of number-and-unit terms back, or returns an error whose
 * message quotes the input. The tables fix exact outputs up to both ends of the int64 nanosecond
 * range, and a round trip requires that parsing formatted text gives back the same count.
 */
#include "base/duration.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// The int64 nanosecond limits: 9223372036854775807ns is 9223372036.854775807s, which is 2562047h
// plus 2836.854775807s, that is 47m16.854775807s. kMin's magnitude ends in 808 because it has no
// positive counterpart.
constexpr Duration kMax{std::numeric_limits<int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<int64_t>::min()};

struct FormatCase {
  Duration in;
  std::string want;
};

TEST(FormatDuration, ShortestTextWithUnit) {
  // Below one second a single unit is chosen by size (ns, µs, ms) with trailing fraction zeros
  // dropped. From a minute up, minutes and seconds are always written (60s gives 1m0s), with hours
  // in front from an hour up; zero prints as "0s".
  const FormatCase cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {850us, "850\u00b5s"},
      {1us, "1\u00b5s"},
      {2200us, "2.2ms"},
      {12500us, "12.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {60s, "1m0s"},
      {2min + 3s, "2m3s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7s + 1ms, "5h6m7.001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {-850us, "-850\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count() << "ns";
  }
}

TEST(FormatDuration, MicroSignIsU00B5InUtf8) {
  // The micro sign is emitted as the two UTF-8 bytes of U+00B5, not as the Greek mu.
  EXPECT_EQ(FormatDuration(850us), "850\xC2\xB5s");
}

struct ParseCase {
  std::string in;
  Duration want;
};

TEST(ParseDuration, AcceptsEveryUnitSignAndFraction) {
  // A leading sign applies to the whole string ("-2m3.4s" is -(2m + 3.4s)), and a bare 0 needs no
  // unit. Digits may be missing on one side of the point but not both. 2^53+1 must come back
  // exact, which a double cannot hold.
  const ParseCase cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1478s", 1478s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"300ms", 300ms},
      {"15m", 15min},
      {"16h", 16h},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", Duration{(int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036s854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036s854ms775us808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
      // A fraction longer than 63 bits of precision is truncated, not refused.
      {"1.00000000000000000000000000000000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // got.error() is evaluated only in the failure message, when got has no value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RoundTripsFormattedText) {
  const Duration values[] = {1ns, 850us, 12500us, 1500ms, 2min + 3s, 1h, -1500ms, kMax, kMin};
  for (const Duration d : values) {
    // The round trip must be exact at both limits, including kMin, whose text ends in .854775808s.
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got.has_value()) << FormatDuration(d);
    EXPECT_EQ(got->count(), d.count());
  }
}

struct BadCase {
  std::string in;
  std::string error;
};

TEST(ParseDuration, RefusesMalformedAndOutOfRangeText) {
  // A number with no unit gives "missing unit", and unrecognised unit text gives "unknown unit"
  // quoting everything after the number. Anything else malformed or out of range gives "invalid
  // duration", with bytes outside printable ASCII shown as \x escapes. One nanosecond past either
  // limit is refused, as is 2562048h, one hour beyond the largest.
  const BadCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"90", R"(time: missing unit in duration "90")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"1\xffs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      // Two terms of 2^63 each must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // got->count() runs only when the assertion fails, that is when got holds a value.
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace ostrel
