#pragma once

// A small command-line option parser. Options take one or two leading
// dashes; a value follows after "=" or as the next argument; a boolean needs
// no value and takes one only after "=", so it never swallows the next
// argument. "--" ends the options, and so does the first argument that is
// not an option; the arguments after that are left to the caller.
//
// Not thread-safe; use from one thread. Targets registered with String and
// Bool must outlive the FlagSet.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registers an option and sets *target to its default now.
  void String(std::string name, std::string* target, std::string defaultValue, std::string usage);
  void Bool(std::string name, bool* target, bool defaultValue, std::string usage);

  enum class Outcome {
    kParsed,
    kHelp,  // -h or -help was given (and is not a registered option)
  };

  // Parses the arguments after the program name. Errors name the problem:
  // "flag provided but not defined: -x", "flag needs an argument: -config",
  // "invalid boolean value \"maybe\" for -version: parse error",
  // "bad flag syntax: ---x".
  Result<Outcome> Parse(const std::vector<std::string>& args);

  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

  // "Usage of <program>:" and each option, in name order, with its help text
  // and its default when that is not the zero value.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultText;
  };

  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ostrel::cmd
