#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace ostrel {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// 2^63: the magnitude of the most negative duration, one more than the largest.
constexpr uint64_t kMagnitudeLimit = uint64_t{1} << 63;

// Writes the fraction v / 10^prec into the tail of buf (ending before `end`)
// without trailing zeros, and without the point when the fraction is zero.
// Returns the new start and v / 10^prec.
size_t formatFraction(char* buf, size_t end, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--end] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--end] = '.';
  return end;
}

size_t formatInteger(char* buf, size_t end, uint64_t v) {
  if (v == 0) {
    buf[--end] = '0';
    return end;
  }
  while (v > 0) {
    buf[--end] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return end;
}

std::optional<uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // "us", the micro sign U+00B5 and the Greek small mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return std::nullopt;
}

// The text in double quotes; quotes and backslashes escaped, control and
// non-ASCII bytes as \xNN so that an error message stays printable.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80 || byte < 0x20) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes leading digits; nullopt when the value exceeds 2^63.
std::optional<uint64_t> leadingInteger(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading digits of a fraction. Digits past the precision that fits
// are consumed but ignored, so a long fraction is never an error.
uint64_t leadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMagnitudeLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof(buf);
  const int64_t count = d.count();
  const bool negative = count < 0;
  // Negating in unsigned arithmetic keeps the most negative value exact.
  uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 in UTF-8: C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInteger(buf, w, u);
  } else {
    buf[--w] = 's';
    w = formatFraction(buf, w, u, 9);
    w = formatInteger(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInteger(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInteger(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Failf("time: invalid duration {}", quote(original)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();

    const size_t before = s.size();
    const std::optional<uint64_t> whole = leadingInteger(s);
    if (!whole) return invalid();
    uint64_t v = *whole;
    const bool hadInteger = before != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool hadFraction = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      const size_t fractionStart = s.size();
      fraction = leadingFraction(s, scale);
      hadFraction = fractionStart != s.size();
    }
    if (!hadInteger && !hadFraction) return invalid();  // ".s", "-.s"

    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) {
      ++unitLength;
    }
    if (unitLength == 0) return Failf("time: missing unit in duration {}", quote(original));
    const std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const std::optional<uint64_t> unit = unitNanoseconds(unitText);
    if (!unit) {
      return Failf("time: unknown unit {} in duration {}", quote(unitText), quote(original));
    }

    if (v > kMagnitudeLimit / *unit) return invalid();
    v *= *unit;
    if (fraction > 0) {
      // At most 3.6e12 ns here (a fraction of an hour), which a double holds
      // to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(fraction) *
                                 (static_cast<double>(*unit) / scale));
      if (v > kMagnitudeLimit) return invalid();
    }
    // Checked before adding: two terms of 2^63 would wrap around to zero.
    if (v > kMagnitudeLimit - total) return invalid();
    total += v;
  }

  if (negative) {
    // total <= 2^63, so the most negative value is reachable and nothing wraps.
    return Duration{static_cast<int64_t>(uint64_t{0} - total)};
  }
  if (total > kMagnitudeLimit - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

}  // namespace ostrel
