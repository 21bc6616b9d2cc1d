#include "config/yaml_emitter.h"

#include <regex>

namespace ostrel::config {
namespace {

constexpr int kIndentStep = 4;

// The next indentation level: the next multiple of the step, so that keys
// nested under a sequence item (which sit two columns after the dash) still
// land on the common grid.
int nextIndent(int indent) {
  return kIndentStep * ((indent + kIndentStep) / kIndentStep);
}

// Plain scalars that a YAML reader resolves to null, a boolean, a number or a
// date instead of text.
bool resolvesToNonText(std::string_view text) {
  static const std::regex kNonText(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0[0-7_]+|[-+]?0o[0-7_]+|[-+]?0x[0-9a-fA-F_]+|[-+]?0b[01_]+"
      "|[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt ].*)?");
  return std::regex_match(text.begin(), text.end(), kNonText);
}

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
  if (text.front() == ' ' || text.back() == ' ' || text.back() == ':') return false;
  // Characters that start something other than a plain scalar.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(text.front()) != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ' ') return false;
    if (text[i] == '#' && i > 0 && text[i - 1] == ' ') return false;
  }
  return !resolvesToNonText(text);
}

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
      item.emitMapping(out, indent + 2, true);
    } else {
      out += '\n';
      item.emitSequence(out, indent + 2);
    }
  }
}

}  // namespace ostrel::config
