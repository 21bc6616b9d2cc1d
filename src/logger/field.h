#pragma once

// A key/value pair attached to one log entry by the Debugw/Infow/... calls.
// Fields only borrow their text: they live for the duration of the call that
// writes the entry, so building them costs no allocation.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "base/time.h"

namespace ostrel::logger {

using FieldValue =
    std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Duration>;

struct Field {
  std::string_view key;
  FieldValue value;
};

namespace detail {

template <typename T>
struct IsChronoDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsChronoDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

}  // namespace detail

// The value types a field accepts: text, integers, booleans, floating-point
// numbers, time spans and errors (shown as their message).
template <typename T>
FieldValue ToFieldValue(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    return value;
  } else if constexpr (std::is_same_v<V, ostrel::Error>) {
    return std::string_view(value.message());
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string_view(value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V>) {
    return static_cast<std::uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return static_cast<double>(value);
  } else if constexpr (detail::IsChronoDuration<V>::value) {
    return std::chrono::duration_cast<Duration>(value);
  } else {
    static_assert(detail::IsChronoDuration<V>::value,
                  "a log field value must be text, a number, a boolean, a duration or an Error");
    return false;
  }
}

}  // namespace ostrel::logger
