#pragma once

// JSON pieces written by both layouts. Hand-written rather than built through
// a document model because the key order is fixed and the line is built once
// per entry on the logging thread.

#include <span>
#include <string_view>

#include "logger/encoder.h"
#include "logger/field.h"

namespace ostrel::logger {

// How a time span among the fields is written.
enum class DurationStyle {
  kText,     // "1.5s", as a JSON string
  kSeconds,  // 1.5, as a JSON number
};

// A quoted JSON string; control characters are escaped and bytes that are not
// valid UTF-8 become U+FFFD, so a line always parses.
void AppendJsonString(LineBuffer& out, std::string_view text);

// One field value as JSON.
void AppendJsonValue(LineBuffer& out, const FieldValue& value, DurationStyle durations);

// {"key": value, "key2": value2} with a blank after each colon and comma.
void AppendSpacedObject(LineBuffer& out, std::span<const Field> fields, DurationStyle durations);

}  // namespace ostrel::logger
