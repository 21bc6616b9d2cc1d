/*
 * Tests a command-line option parser against the program's own three options. A helper builds a
 * FlagSet bound to the fields of a Parsed value and parses the arguments. It returns either that
 * value with the leftover arguments or the parse error, and it can also report whether help was
 * asked for. Tables of arguments then pin down the accepted forms, the exact error messages, the
 * help spellings and the usage text.
 */
#include "cmd/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::cmd {
namespace {

struct Parsed {
  std::string config;
  bool version = false;
  bool init = false;
  std::vector<std::string> rest;

  // Defaulted so that whole Parsed values compare field by field.
  bool operator==(const Parsed&) const = default;
};

// The option set of the program, parsed from `args`.
Result<Parsed> parse(const std::vector<std::string>& args, bool* help = nullptr) {
  Parsed p;
  FlagSet flags("ostrel");
  // The defaults given here are what the fields hold when an option is absent, as the
  // empty-argument case expects.
  flags.String("config", &p.config, "config.yaml", "Path to configuration file");
  flags.Bool("version", &p.version, false, "Show version information");
  flags.Bool("init-config", &p.init, false, "Generate default configuration file and exit");
  auto outcome = flags.Parse(args);
  // On a parse error only the error goes back, and the partly filled Parsed is thrown away.
  if (!outcome) return Fail(std::move(outcome.error()));
  // The help flag is written on every successful parse, so a plain parse sets it to false. The
  // help test relies on this after setting it to true.
  if (help != nullptr) *help = *outcome == FlagSet::Outcome::kHelp;
  // Rest holds every argument from the first non-option on, or everything after a "--" terminator.
  p.rest = flags.Rest();
  return p;
}

struct GoodCase {
  std::vector<std::string> args;
  Parsed want;
};

TEST(FlagSet, ParsesEveryOptionForm) {
  // Single and double dashes mean the same thing, and a value comes either after "=" or as the
  // next argument. The last repeat of an option wins. Booleans take a value only in the "=" form,
  // as true, false, 1 or 0. A lone "-" ends the options and is kept.
  const GoodCase cases[] = {
      {{}, {"config.yaml", false, false, {}}},
      {{"-config", "a.yaml"}, {"a.yaml", false, false, {}}},
      {{"-config=a.yaml"}, {"a.yaml", false, false, {}}},
      {{"--config", "a.yaml"}, {"a.yaml", false, false, {}}},
      {{"--config=a.yaml"}, {"a.yaml", false, false, {}}},
      {{"-config="}, {"", false, false, {}}},
      {{"-config=x=y"}, {"x=y", false, false, {}}},
      // The next argument is the value even when it looks like an option.
      {{"-config", "-version"}, {"-version", false, false, {}}},
      {{"-config", "a", "-config", "b"}, {"b", false, false, {}}},
      {{"-version"}, {"config.yaml", true, false, {}}},
      {{"--version"}, {"config.yaml", true, false, {}}},
      {{"-version=true"}, {"config.yaml", true, false, {}}},
      {{"-version=false"}, {"config.yaml", false, false, {}}},
      {{"-version=1"}, {"config.yaml", true, false, {}}},
      {{"--init-config=0"}, {"config.yaml", false, false, {}}},
      {{"-version", "-init-config"}, {"config.yaml", true, true, {}}},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-version", "false", "-init-config"},
       {"config.yaml", true, false, {"false", "-init-config"}}},
      {{"run", "-version"}, {"config.yaml", false, false, {"run", "-version"}}},
      {{"-version", "--", "-init-config"}, {"config.yaml", true, false, {"-init-config"}}},
      {{"-", "-version"}, {"config.yaml", false, false, {"-", "-version"}}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    // ASSERT stops the case on failure, because the field checks below dereference got.
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(c.args) << ": "
                                 << got.error().message();
    EXPECT_EQ(got->config, c.want.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->version, c.want.version) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->init, c.want.init) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got->rest, c.want.rest) << ::testing::PrintToString(c.args);
  }
}

struct BadCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(FlagSet, RefusesUnknownOptionsMissingAndBadValues) {
  // Messages name the option with one dash whatever was typed, and names are case-sensitive. An
  // empty boolean value is rejected, and three dashes or an empty name before "=" is a syntax
  // error.
  const BadCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Version"}, "flag provided but not defined: -Version"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version", "--config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-init-config="}, "invalid boolean value \"\" for -init-config: parse error"},
      {{"---version"}, "bad flag syntax: ---version"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(FlagSet, HelpIsRecognisedInEveryForm) {
  // Help is recognised even after another option and even with an "=value" attached.
  const std::vector<std::string> forms[] = {
      {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-version", "-h"}, {"-help=x"}};
  for (const auto& args : forms) {
    bool help = false;
    ASSERT_TRUE(parse(args, &help).has_value()) << ::testing::PrintToString(args);
    EXPECT_TRUE(help) << ::testing::PrintToString(args);
  }
  bool help = true;
  // help starts out true, so this parse must actively clear it.
  ASSERT_TRUE(parse({"-version"}, &help).has_value());
  EXPECT_FALSE(help);
  // After the options, -h is just an argument.
  ASSERT_TRUE(parse({"x", "-h"}, &help).has_value());
  EXPECT_FALSE(help);
}

TEST(FlagSet, UsageListsOptionsInNameOrderWithDefaults) {
  std::string text;
  bool on = false;
  bool off = false;
  FlagSet flags("prog");
  flags.String("zeta", &text, "z.yaml", "Last one");
  flags.Bool("alpha", &on, true, "First one");
  flags.Bool("mid", &off, false, "Middle one");
  // Options print sorted by name whatever order they were registered in. A string option shows its
  // type and its quoted default, while a boolean shows its default only when it is true.
  EXPECT_EQ(flags.Usage(),
            "Usage of prog:\n"
            "  -alpha\n"
            "        First one (default true)\n"
            "  -mid\n"
            "        Middle one\n"
            "  -zeta string\n"
            "        Last one (default \"z.yaml\")\n");
}

}  // namespace
}  // namespace ostrel::cmd
