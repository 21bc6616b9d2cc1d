/*
 * Formats entry times in local time. Both layouts share the date-time part, and the ISO layout
 * adds milliseconds and the UTC offset.
 */
#include "logger/time_text.h"

#include <ctime>

namespace ostrel::logger {
namespace {

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime toLocal(WallClock::time_point time) {
  // Flooring rather than truncating keeps the millisecond remainder non-negative for times before
  // the epoch.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  LocalTime local;
  local.millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count());
  const std::time_t t = WallClock::to_time_t(seconds);
  // The reentrant localtime_r fills the caller's struct instead of a shared static one.
  localtime_r(&t, &local.tm);
  return local;
}

void appendDateTime(LineBuffer& out, const std::tm& tm, char separator) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

void AppendTextTime(LineBuffer& out, WallClock::time_point time) {
  appendDateTime(out, toLocal(time).tm, ' ');
}

void AppendIsoTime(LineBuffer& out, WallClock::time_point time) {
  const LocalTime local = toLocal(time);
  appendDateTime(out, local.tm, 'T');
  fmt::format_to(std::back_inserter(out), ".{:03}", local.millis);
  const long offset = local.tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is printed once and the hours and minutes come from the absolute offset. For example,
  // -16200 seconds gives 4 hours and 1800/60 = 30 minutes, written "-0430".
  const long magnitude = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                 (magnitude % 3600) / 60);
}

}  // namespace ostrel::logger
