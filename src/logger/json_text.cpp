/*
 * Writes JSON strings and field values for both encoders. AppendJsonString walks the text byte by
 * byte: ASCII is copied with escapes, and bytes of 0x80 and above are copied only as whole
 * sequences that utf8SequenceLength accepts. AppendJsonValue dispatches on the field's variant
 * alternative, and AppendSpacedObject joins fields through it.
 */
#include "logger/json_text.h"

#include <cmath>
#include <cstdint>

#include "base/duration.h"

namespace ostrel::logger {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there do not form one.
size_t utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t len = 0;
  // The second byte's allowed range starts as the general continuation range 0x80..0xBF. It is
  // narrowed for the leads whose sequences would otherwise be overlong, surrogates or beyond
  // U+10FFFF.
  unsigned char min2 = 0x80;
  unsigned char max2 = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) min2 = 0xA0;  // overlong
    if (lead == 0xED) max2 = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) min2 = 0x90;  // overlong
    if (lead == 0xF4) max2 = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid; this check also keeps the byte
  // reads below in range.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  // Bytes after the second take the plain continuation range. Example: E2 82 AC has lead 0xE2 (len
  // 3), second byte 0x82 within 0x80..0xBF and third byte 0xAC, so the result is 3.
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void AppendJsonString(LineBuffer& out, std::string_view text) {
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const size_t len = utf8SequenceLength(text, i);
      if (len == 0) {
        AppendText(out, "\\ufffd");
        ++i;
      } else {
        AppendText(out, text.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': AppendText(out, "\\\""); break;
      case '\\': AppendText(out, "\\\\"); break;
      case '\n': AppendText(out, "\\n"); break;
      case '\r': AppendText(out, "\\r"); break;
      case '\t': AppendText(out, "\\t"); break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendJsonValue(LineBuffer& out, const FieldValue& value, DurationStyle durations) {
  auto appendNumber = [&](double d) {
    // JSON has no literal for these; write them as strings rather than break
    // the line.
    if (std::isnan(d)) {
      AppendText(out, "\"NaN\"");
    } else if (std::isinf(d)) {
      AppendText(out, d > 0 ? "\"+Inf\"" : "\"-Inf\"");
    } else {
      fmt::format_to(std::back_inserter(out), "{}", d);
    }
  };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          AppendJsonString(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          AppendText(out, v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          appendNumber(v);
        } else if constexpr (std::is_same_v<V, Duration>) {
          if (durations == DurationStyle::kText) {
            AppendJsonString(out, FormatDuration(v));
          } else {
            appendNumber(std::chrono::duration<double>(v).count());
          }
        } else {
          // The remaining alternatives are the two integer types, printed as plain digits.
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

void AppendSpacedObject(LineBuffer& out, std::span<const Field> fields, DurationStyle durations) {
  out.push_back('{');
  bool first = true;
  for (const Field& field : fields) {
    if (!first) AppendText(out, ", ");
    first = false;
    AppendJsonString(out, field.key);
    AppendText(out, ": ");
    AppendJsonValue(out, field.value, durations);
  }
  out.push_back('}');
}

}  // namespace ostrel::logger
