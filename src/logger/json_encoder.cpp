/*
 * Encodes an entry as one JSON object line with a fixed key order: level and timestamp always,
 * logger and caller only when non-empty, then msg, each field in order, and stacktrace when
 * present.
 */
#include <string_view>

#include "logger/encoder.h"
#include "logger/json_text.h"
#include "logger/time_text.h"

namespace ostrel::logger {
namespace {

// Every key written through here follows an earlier member, so the comma goes before it; level,
// written first, bypasses this helper.
void appendKey(LineBuffer& out, std::string_view key) {
  out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
}

class JsonEncoder final : public Encoder {
 public:
  void Encode(const Entry& entry, LineBuffer& out) const override {
    AppendText(out, "{\"level\":");
    AppendJsonString(out, LevelName(entry.level));
    AppendText(out, ",\"timestamp\":\"");
    AppendIsoTime(out, entry.time);
    out.push_back('"');
    if (!entry.loggerName.empty()) {
      appendKey(out, "logger");
      AppendJsonString(out, entry.loggerName);
    }
    if (!entry.caller.empty()) {
      appendKey(out, "caller");
      AppendJsonString(out, entry.caller);
    }
    appendKey(out, "msg");
    AppendJsonString(out, entry.message);
    for (const Field& field : entry.fields) {
      appendKey(out, field.key);
      // Durations become numbers of seconds here, so 1500ms is written as 1.5.
      AppendJsonValue(out, field.value, DurationStyle::kSeconds);
    }
    if (!entry.stack.empty()) {
      appendKey(out, "stacktrace");
      AppendJsonString(out, entry.stack);
    }
    AppendText(out, "}\n");
  }
};

}  // namespace

std::shared_ptr<const Encoder> NewJsonEncoder() {
  return std::make_shared<const JsonEncoder>();
}

}  // namespace ostrel::logger
