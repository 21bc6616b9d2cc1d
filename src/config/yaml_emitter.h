#pragma once

// A small block-style YAML writer for the configuration file. The layout is
// fixed so that a generated file reads the same everywhere: four spaces per
// level, a mapping inside a sequence item starts on the dash line and lines
// up after "- ", empty lists and mappings are written "[]" and "{}", and text
// is quoted only when a reader could take it for something else.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::config {

class YamlValue {
 public:
  // Text, quoted when needed.
  static YamlValue Text(std::string_view text);
  // A number, boolean or duration, written exactly as given.
  static YamlValue Raw(std::string text);
  static YamlValue Bool(bool value) { return Raw(value ? "true" : "false"); }
  static YamlValue Int(long long value) { return Raw(std::to_string(value)); }
  static YamlValue Sequence() { return YamlValue(Kind::kSequence); }
  static YamlValue Mapping() { return YamlValue(Kind::kMapping); }

  // Appends to a sequence.
  YamlValue& Add(YamlValue item);
  // Appends a key to a mapping; keys keep the order they are added in.
  YamlValue& Set(std::string_view key, YamlValue value);

  // The document, ending in a newline.
  std::string Emit() const;

 private:
  enum class Kind { kScalar, kSequence, kMapping };
  explicit YamlValue(Kind kind) : kind_(kind) {}

  bool isEmptyCollection() const;
  void emitMapping(std::string& out, int indent, bool onDashLine) const;
  void emitSequence(std::string& out, int indent) const;
  void emitValueAfterKey(std::string& out, int keyIndent) const;

  Kind kind_ = Kind::kScalar;
  std::string scalar_;
  std::vector<YamlValue> items_;
  std::vector<std::pair<std::string, YamlValue>> entries_;
};

// True when `text` written without quotes would read back as the same text.
bool IsPlainSafe(std::string_view text);

}  // namespace ostrel::config
