#pragma once

// Duration text: the shortest decimal form with a unit ("850µs", "12.5ms",
// "1.5s", "2m3s", "1h0m0s") and its parser. The text is what log lines print
// for a time span and what the configuration file stores, so both directions
// follow the widespread Go time.Duration notation exactly.
//
// Pure functions; callable from any thread.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace ostrel {

// "0s" for zero; below one second the largest of ns, µs (U+00B5), ms that keeps
// an integer part; from one second on hours, minutes and seconds ("1h0m0s").
// Trailing zeros of the fraction are dropped.
std::string FormatDuration(Duration d);

// Accepts an optional sign followed by one or more decimal numbers, each with
// an optional fraction and a unit: ns, us, µs (U+00B5 or U+03BC), ms, s, m, h
// ("300ms", "-1.5h", "2h45m"). "0" alone is the only bare number accepted.
// Values beyond the range of Duration are errors, never wrapped around.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace ostrel
