/*
 * Each option is a Flag record pointing at the caller's variable, and registration writes the
 * default at once, so a target keeps its default when the option is absent. Parse reads arguments
 * left to right and writes each value as soon as it is read, so an error can leave earlier options
 * already set. Usage sorts pointers to the records, leaving registration order untouched.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <optional>

namespace ostrel::cmd {
namespace {

// Only these six spellings per value are accepted; "yes" or "on" fail.
std::optional<bool> parseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

// Wraps text in double quotes and puts a backslash before each double quote or backslash inside
// it.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string defaultValue,
                     std::string usage) {
  *target = defaultValue;
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .isBool = false,
                    .text = target,
                    .flag = nullptr,
                    .defaultText = std::move(defaultValue)});
}

void FlagSet::Bool(std::string name, bool* target, bool defaultValue, std::string usage) {
  *target = defaultValue;
  flags_.push_back({.name = std::move(name),
                    .usage = std::move(usage),
                    .isBool = true,
                    .text = nullptr,
                    .flag = target,
                    .defaultText = defaultValue ? "true" : "false"});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // Linear search; with duplicate names the first registered option wins.
  auto it =
      std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
  return it == flags_.end() ? nullptr : &*it;
}

Result<FlagSet::Outcome> FlagSet::Parse(const std::vector<std::string>& args) {
  // Cleared so that a repeated Parse does not keep an earlier call's leftovers.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // "-" alone, or anything without a leading dash, is the first argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects a third dash or an empty name: "---x" and "-=v" both fail.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf("bad flag syntax: {}", arg);
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-config=a=b" sets config to "a=b" and "-config=" sets it empty.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Returns at once, leaving later arguments unread and Rest() empty; "-help=1" counts as
      // well.
      if (name == "help" || name == "h") return Outcome::kHelp;
      return Failf("flag provided but not defined: -{}", name);
    }
    if (flag->isBool) {
      // "-version false" sets true and then stops at "false" as the first positional argument.
      if (!value) {
        *flag->flag = true;
        continue;
      }
      const std::optional<bool> parsed = parseBool(*value);
      if (!parsed)
        return Failf("invalid boolean value {} for -{}: parse error", quoted(*value), name);
      *flag->flag = *parsed;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failf("flag needs an argument: -{}", name);
      // The next argument is taken even when it starts with a dash: "-config -x" sets config to
      // "-x".
      value = args[++i];
    }
    *flag->text = std::string(*value);
  }
  // i is the first positional argument, the one after "--", or args.size() when every argument was
  // an option.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kParsed;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_)
    sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    // E.g. "  -config string", then the help text on the next line, indented by eight spaces.
    out += fmt::format("  -{}{}\n        {}", f->name, f->isBool ? "" : " string", f->usage);
    // Zero values are not shown: an empty string default and a false boolean default print
    // nothing.
    if (!f->isBool && !f->defaultText.empty()) {
      out += fmt::format(" (default {})", quoted(f->defaultText));
    } else if (f->isBool && f->defaultText == "true") {
      out += " (default true)";
    }
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::cmd
