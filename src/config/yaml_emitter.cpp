/*
 * Builds YAML text from a tree of YamlValue nodes: scalars, sequences, and mappings whose entries
 * keep insertion order. Text scalars, keys included, are written plain when a reader would read
 * them back as the same text and double-quoted with escapes otherwise, while Raw scalars go out as
 * given. Emit uses block layout, with nested collections on the next multiple of four columns,
 * mapping items starting on their dash line, and empty collections written as [] or {}.
 */
#include "config/yaml_emitter.h"

#include <algorithm>

namespace ostrel::config {
namespace {

constexpr int kIndentStep = 4;

// The next indentation level: the next multiple of the step, so that keys
// nested under a sequence item (which sit two columns after the dash) still
// land on the common grid.
int nextIndent(int indent) {
  // For example, a key at column 6, inside a mapping that is a list item at column 4, nests its
  // value at column 8, and so does a key at column 4.
  return kIndentStep * ((indent + kIndentStep) / kIndentStep);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// True when `text` is non-empty and every character is in `allowed`.
bool allOf(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// [0-9][0-9_]*(\.[0-9_]*)? or \.[0-9_]+, then an optional exponent.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && isDigit(s[0])) {
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_'))
      ++i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && (isDigit(s[i]) || s[i] == '_'))
        ++i;
    }
  } else if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    i = 1;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_'))
      ++i;
  } else {
    return false;
  }
  // Reaching the end means there is no exponent, as in 1_000 or 3.; otherwise only e or E may
  // follow.
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // The exponent needs at least one digit, so 1e and 1e+ are not numbers.
  return allOf(s.substr(std::min(i, s.size())), "0123456789");
}

bool isNumber(std::string_view text) {
  std::string_view s = text;
  // The sign is stripped before every form, so -0x1F and +.inf both count.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") {
    return true;
  }
  // Needing more than two characters sends 0x alone to the decimal check, which returns false at
  // the x.
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view digits = s.substr(2);
    switch (s[1]) {
      case 'x': return allOf(digits, "0123456789abcdefABCDEF_");
      case 'o': return allOf(digits, "01234567_");
      case 'b': return allOf(digits, "01_");
      default: break;
    }
  }
  return isDecimalNumber(s);
}

// yyyy-m-d, alone or followed by a time.
bool isDate(std::string_view s) {
  size_t i = 0;
  // Consumes up to max digits, advancing the shared index, and succeeds when at least min were
  // taken.
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && isDigit(s[i]) && n < max)
      ++i, ++n;
    return n >= min;
  };
  if (!digits(4, 4) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2) || i >= s.size() || s[i++] != '-') return false;
  if (!digits(1, 2)) return false;
  // Anything after the day must start a time with T, t or a space; any other trailing character
  // leaves it text.
  return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

// Plain scalars that a YAML reader resolves to null, a boolean, a number or a
// date instead of text.
bool resolvesToNonText(std::string_view text) {
  static constexpr std::string_view kWords[] = {
      "~",     "null",  "Null", "NULL", "y",  "Y",    "yes",  "Yes",  "YES",
      "n",     "N",     "no",   "No",   "NO", "true", "True", "TRUE", "false",
      "False", "FALSE", "on",   "On",   "ON", "off",  "Off",  "OFF",
  };
  // Only exact matches count, so "Yes" is quoted while "yES" is written plain.
  for (const std::string_view word : kWords) {
    if (text == word) return true;
  }
  return isNumber(text) || isDate(text);
}

// Quotes, backslashes and the common control characters get short escapes; other bytes below 0x20
// and DEL become \x with two lowercase hex digits, e.g. 0x1B gives \x1b. Bytes from 0x80 up pass
// through unchanged, keeping UTF-8 text intact.
void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += ch;
        }
      }
    }
  }
  out += '"';
}

}  // namespace

bool IsPlainSafe(std::string_view text) {
  if (text.empty()) return false;
  // Leading or trailing spaces would be lost on reading and a trailing colon would read as a key,
  // so such text is quoted.
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  // Characters that start something other than a plain scalar.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // ": " would start a mapping value and " #" a comment, so "a: b" and "a #b" are quoted while
    // "a:b" and "a#b" stay plain.
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ' ') return false;
    if (text[i] == '#' && i > 0 && text[i - 1] == ' ') return false;
  }
  // Text that passes every character test is still quoted when a reader would resolve it to null,
  // a boolean, a number or a date.
  return !resolvesToNonText(text);
}

// Quoting is decided once when the value is built, so emitting never looks at the text again.
YamlValue YamlValue::Text(std::string_view text) {
  YamlValue v(Kind::kScalar);
  if (IsPlainSafe(text)) {
    v.scalar_ = text;
  } else {
    appendQuoted(v.scalar_, text);
  }
  return v;
}

YamlValue YamlValue::Raw(std::string text) {
  YamlValue v(Kind::kScalar);
  v.scalar_ = std::move(text);
  return v;
}

YamlValue& YamlValue::Add(YamlValue item) {
  items_.push_back(std::move(item));
  return *this;
}

YamlValue& YamlValue::Set(std::string_view key, YamlValue value) {
  // Keys go through Text too, so a key such as "yes" or "a: b" is quoted.
  entries_.emplace_back(Text(key).scalar_, std::move(value));
  return *this;
}

bool YamlValue::isEmptyCollection() const {
  return (kind_ == Kind::kSequence && items_.empty()) ||
         (kind_ == Kind::kMapping && entries_.empty());
}

std::string YamlValue::Emit() const {
  std::string out;
  switch (kind_) {
    case Kind::kScalar: out = scalar_ + "\n"; break;
    case Kind::kSequence:
      // An empty collection at the top has no block form, so it is written as [] or {}.
      if (items_.empty()) {
        out = "[]\n";
      } else {
        emitSequence(out, 0);
      }
      break;
    case Kind::kMapping:
      if (entries_.empty()) {
        out = "{}\n";
      } else {
        emitMapping(out, 0, false);
      }
      break;
  }
  return out;
}

// Scalars and empty collections stay on the key's line; other collections start on the next line
// at the next indent step.
void YamlValue::emitValueAfterKey(std::string& out, int keyIndent) const {
  if (kind_ == Kind::kScalar) {
    out += ' ';
    out += scalar_;
    out += '\n';
  } else if (isEmptyCollection()) {
    out += kind_ == Kind::kSequence ? " []\n" : " {}\n";
  } else if (kind_ == Kind::kMapping) {
    out += '\n';
    emitMapping(out, nextIndent(keyIndent), false);
  } else {
    out += '\n';
    emitSequence(out, nextIndent(keyIndent));
  }
}

void YamlValue::emitMapping(std::string& out, int indent, bool onDashLine) const {
  bool first = true;
  for (const auto& [key, value] : entries_) {
    // The first entry of a mapping that is a list item continues the dash line, as in "- cidr: x",
    // and later entries are indented to line up under it.
    if (!(first && onDashLine)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += key;
    out += ':';
    value.emitValueAfterKey(out, indent);
  }
}

void YamlValue::emitSequence(std::string& out, int indent) const {
  for (const YamlValue& item : items_) {
    out.append(static_cast<size_t>(indent), ' ');
    out += '-';
    if (item.kind_ == Kind::kScalar) {
      out += ' ';
      out += item.scalar_;
      out += '\n';
    } else if (item.isEmptyCollection()) {
      out += item.kind_ == Kind::kSequence ? " []\n" : " {}\n";
    } else if (item.kind_ == Kind::kMapping) {
      out += ' ';
      // Two columns past the dash puts the mapping's keys right after "- ".
      item.emitMapping(out, indent + 2, true);
    } else {
      out += '\n';
      // A nested list starts on the line after its dash, two columns deeper.
      item.emitSequence(out, indent + 2);
    }
  }
}

}  // namespace ostrel::config
