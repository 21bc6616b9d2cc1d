/*
 * Renders an entry as one readable line: local time, the level (optionally wrapped in an ANSI
 * color escape), then logger name and caller when set, the message and the fields, with columns
 * split by four spaces. A captured stack follows on its own lines.
 */
#include <string_view>

#include "logger/encoder.h"
#include "logger/json_text.h"
#include "logger/time_text.h"

namespace ostrel::logger {
namespace {

constexpr std::string_view kColumnSeparator = "    ";

class TextEncoder final : public Encoder {
 public:
  explicit TextEncoder(bool color) : color_(color) {}

  void Encode(const Entry& entry, LineBuffer& out) const override {
    AppendTextTime(out, entry.time);
    AppendText(out, kColumnSeparator);
    if (color_) {
      // The reset sequence after the name keeps the level's color from spreading over the rest of
      // the line.
      fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m", LevelColorCode(entry.level),
                     LevelCapitalName(entry.level));
    } else {
      AppendText(out, LevelCapitalName(entry.level));
    }
    if (!entry.loggerName.empty()) {
      AppendText(out, kColumnSeparator);
      AppendText(out, entry.loggerName);
    }
    if (!entry.caller.empty()) {
      AppendText(out, kColumnSeparator);
      AppendText(out, entry.caller);
    }
    AppendText(out, kColumnSeparator);
    AppendText(out, entry.message);
    if (!entry.fields.empty()) {
      AppendText(out, kColumnSeparator);
      AppendSpacedObject(out, entry.fields, DurationStyle::kText);
    }
    if (!entry.stack.empty()) {
      // The stack starts on a fresh line, and the final newline ends the whole entry either way.
      out.push_back('\n');
      AppendText(out, entry.stack);
    }
    out.push_back('\n');
  }

 private:
  bool color_;
};

}  // namespace

std::shared_ptr<const Encoder> NewTextEncoder(bool color) {
  return std::make_shared<const TextEncoder>(color);
}

}  // namespace ostrel::logger
