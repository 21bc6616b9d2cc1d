// Init and its configuration handling: level names, formats, outputs, the
// log file, re-initialisation, module names and peer-ID shortening.

#include "logger/setup.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logger/peer_id.h"
#include "logger/registry.h"
#include "test_util.h"

namespace ostrel::logger {
namespace {

using testing::ReadFile;
using testing::ReadLines;
using testing::ScopedUmask;
using testing::StdoutToFile;
using testing::TempDir;

// Text, no colour, debug, into `path`.
Config fileConfig(const std::string& path) {
  // Text layout with no colour at debug level, written only to path. Tests change single fields of
  // this to provoke each case.
  Config cfg = DefaultConfig();
  cfg.level = "debug";
  cfg.color = false;
  cfg.outputs = {"file"};
  cfg.filePath = path;
  return cfg;
}

// Takes the configuration by reference and passes its address, since Init takes a pointer.
Status initWith(const Config& cfg) {
  return Init(&cfg);
}

TEST(ParseLevel, AcceptedNames) {
  struct Case {
    const char* name;
    Level level;
  };
  // Names are matched after trimming whitespace and ignoring case, and "warning" is accepted as
  // well as "warn".
  const Case cases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},       {" WARNING ", Level::kWarn},
      {"warn", Level::kWarn},   {"\tError\n", Level::kError}, {"panic", Level::kPanic},
      {"FATAL", Level::kFatal},
  };
  for (const Case& c : cases) {
    auto level = ParseLevel(c.name);
    ASSERT_TRUE(level) << c.name << ": " << level.error().message();
    EXPECT_EQ(*level, c.level) << c.name;
  }
}

TEST(ParseLevel, RejectedNamesAreReportedTrimmedAndLowered) {
  struct Case {
    const char* name;
    const char* error;
  };
  // "dpanic" is refused even though the level exists. The error text repeats the name trimmed and
  // lower-cased; an empty name leaves nothing after the colon.
  const Case cases[] = {
      {"dpanic", "unknown level: dpanic"},
      {" TRACE ", "unknown level: trace"},
      {"", "unknown level: "},
      {"warnings", "unknown level: warnings"},
  };
  for (const Case& c : cases) {
    auto level = ParseLevel(c.name);
    ASSERT_FALSE(level) << c.name;
    EXPECT_EQ(level.error().message(), c.error);
  }
}

TEST(Init, FailuresReturnTheirTextAndKeepThePreviousLogger) {
  TempDir dir;
  ASSERT_TRUE(initWith(fileConfig(dir.Path("kept.log"))));
  // A regular file where a directory is needed, and a directory where the
  // file should be.
  const std::string blocker = dir.Path("blocker");
  // A regular file where a directory is needed, so creating a directory beneath it fails with "Not
  // a directory".
  std::ofstream(blocker) << "x";
  std::filesystem::create_directory(dir.Path("taken.log"));

  struct Case {
    std::string name;
    Config cfg;
    std::string error;
  };
  std::vector<Case> cases;
  // Each case starts from a good file configuration, changes one thing, and stores the exact error
  // text Init must return.
  auto add = [&](std::string name, auto change, std::string error) {
    Config cfg = fileConfig(dir.Path("unused.log"));
    change(cfg);
    cases.push_back({std::move(name), std::move(cfg), std::move(error)});
  };
  add(
      "dpanic level", [](Config& c) { c.level = "dpanic"; },
      "invalid log level: unknown level: dpanic");
  add(
      "trace level", [](Config& c) { c.level = " Trace"; },
      "invalid log level: unknown level: trace");
  add(
      "stderr", [](Config& c) { c.outputs = {"stderr"}; }, "unsupported output: stderr");
  add(
      "stderr in capitals", [](Config& c) { c.outputs = {" StdErr "}; },
      "unsupported output: stderr");
  // The first output is valid, so the error comes only from the second one.
  add(
      "second output bad",
      [](Config& c) {
        c.outputs = {"stdout", "syslog"};
      },
      "unsupported output: syslog");
  add(
      "no outputs", [](Config& c) { c.outputs.clear(); }, "no valid output specified");
  add(
      "directory blocked", [&](Config& c) { c.filePath = blocker + "/sub/x.log"; },
      "failed to create log directory: mkdir " + blocker + ": Not a directory");
  add(
      "file is a directory", [&](Config& c) { c.filePath = dir.Path("taken.log"); },
      "failed to open log file: open " + dir.Path("taken.log") + ": Is a directory");

  // After every failed Init, the current root must be the same object as before, so the earlier
  // logger remains in effect.
  for (const Case& c : cases) {
    const auto before = CurrentRoot();
    auto status = Init(&c.cfg);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
    EXPECT_EQ(CurrentRoot(), before) << c.name;
  }
  // The logger that was set up first still writes to kept.log after all those failures.
  NewLogger("main").Info("still here");
  const auto lines = ReadLines(dir.Path("kept.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("    still here")) << lines[0];
}

TEST(Init, LevelSettingFiltersEveryOutput) {
  TempDir dir;
  Config cfg = fileConfig(dir.Path("out.log"));
  // The level is trimmed and case-insensitive here too, so debug and info lines are dropped and
  // only warn and error reach the file.
  cfg.level = "  WARNING ";
  ASSERT_TRUE(Init(&cfg));
  const Logger log = NewLogger("main");
  log.Debug("debug line");
  log.Info("info line");
  log.Warn("warn line");
  log.Error("error line");
  const auto lines = ReadLines(cfg.filePath);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("    WARN    "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("    ERROR    "), std::string::npos) << lines[1];
}

TEST(Init, FormatSelectsTheLayout) {
  struct Case {
    const char* format;
    bool json;
  };
  // Only "json", trimmed and in any case, selects the JSON layout. Anything else, including an
  // empty string and "jsonl", falls back to the text layout without an error.
  const Case cases[] = {
      {"JSON", true}, {" json\t", true}, {"yaml", false}, {"", false}, {"jsonl", false}};
  for (const Case& c : cases) {
    TempDir dir;
    Config cfg = fileConfig(dir.Path("out.log"));
    cfg.format = c.format;
    ASSERT_TRUE(Init(&cfg));
    NewLogger("main").Info("hello");
    const std::string text = ReadFile(cfg.filePath);
    EXPECT_EQ(text.starts_with("{\"level\":\"info\""), c.json) << c.format << ": " << text;
    EXPECT_EQ(text.find("    INFO    main    ") != std::string::npos, !c.json) << c.format;
  }
}

TEST(Init, StdoutAndFileInCapitalsBothReceiveEachEntry) {
  TempDir dir;
  Config cfg = fileConfig(dir.Path("out.log"));
  // Output names are trimmed and case-insensitive, so " FILE " counts as the file output.
  cfg.outputs = {"stdout", " FILE "};
  const std::string captured = dir.Path("stdout.txt");
  {
    // Standard output is redirected around both Init and the write, and restored when the block
    // ends, before the captured file is read.
    StdoutToFile redirect(captured);
    ASSERT_TRUE(Init(&cfg));
    NewLogger("main").Warn("twice");
  }
  const auto fromStdout = ReadLines(captured);
  const auto fromFile = ReadLines(cfg.filePath);
  ASSERT_EQ(fromStdout.size(), 1u);
  ASSERT_EQ(fromFile.size(), 1u);
  EXPECT_EQ(fromStdout[0], fromFile[0]);
  EXPECT_TRUE(fromFile[0].ends_with("    twice")) << fromFile[0];
}

TEST(Init, LogFileIsCreatedWithItsDirectoriesAndAppendedTo) {
  // With umask 022, the created directories are expected to be 0755 and the log file 0644.
  ScopedUmask umask(022);
  TempDir dir;
  const std::string path = dir.Path("a/b/c/node.log");
  ASSERT_TRUE(initWith(fileConfig(path)));
  NewLogger("main").Info("first");

  struct stat info {};
  ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A second Init on the same file keeps what is there.
  ASSERT_TRUE(initWith(fileConfig(path)));
  NewLogger("main").Info("second");
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("    first"));
  EXPECT_TRUE(lines[1].ends_with("    second"));
}

TEST(Init, ExistingFileIsNotTruncated) {
  TempDir dir;
  const std::string path = dir.Path("node.log");
  // Writes an existing line that a later Init must keep in place.
  std::ofstream(path) << "from before\n";
  ASSERT_TRUE(initWith(fileConfig(path)));
  NewLogger("main").Info("appended");
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "from before");
  EXPECT_TRUE(lines[1].ends_with("    appended"));
}

TEST(Init, LoggersKeepTheOutputsTheyWereMadeWith) {
  TempDir dir;
  ASSERT_TRUE(initWith(fileConfig(dir.Path("one.log"))));
  // Made under the first Init; after the second Init it must still write to one.log, while late
  // writes to two.log.
  const Logger early = NewLogger("early");
  ASSERT_TRUE(initWith(fileConfig(dir.Path("two.log"))));
  const Logger late = NewLogger("late");
  // Captures the line of early.Info for the caller check, so that call must stay directly below.
  const int line = __LINE__ + 1;
  early.Info("from early");
  late.Info("from late");
  const auto one = ReadLines(dir.Path("one.log"));
  const auto two = ReadLines(dir.Path("two.log"));
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(one[0].ends_with("    early    logger/setup_test.cpp:" + std::to_string(line) +
                               "    from early"))
      << one[0];
  EXPECT_TRUE(two[0].ends_with("    from late")) << two[0];
}

TEST(Init, FromLogConfigCopiesTheSection) {
  TempDir dir;
  config::LogConfig section;
  section.level = "debug";
  section.format = "json";
  section.outputs = {"file"};
  section.filePath = dir.Path("section.log");
  // Size, backups, age, compression and the Loki settings are set only to check that CurrentConfig
  // reports them unchanged.
  section.maxSize = 5;
  section.maxBackups = 6;
  section.maxAge = 7;
  section.compress = true;
  section.loki.url = "http://127.0.0.1:3100";
  ASSERT_TRUE(InitFromLogConfig(&section));
  NewLogger("main").Debug("json at debug");

  const auto cfg = CurrentConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->filePath, section.filePath);
  EXPECT_EQ(cfg->maxSize, 5);
  EXPECT_EQ(cfg->maxBackups, 6);
  EXPECT_EQ(cfg->maxAge, 7);
  EXPECT_TRUE(cfg->compress);
  // Colour is not set in the section, and the resulting configuration has it off. Peer ID
  // shortening, also not set, comes out on.
  EXPECT_FALSE(cfg->color);
  EXPECT_EQ(cfg->loki, section.loki);
  EXPECT_TRUE(cfg->abbreviatePeerId);
  EXPECT_TRUE(ReadFile(section.filePath).starts_with("{\"level\":\"debug\""));
}

TEST(FormatPeerID, FollowsThePeerIdSettings) {
  // The ID is 44 characters long, and each case below is worked out from that length.
  const std::string id = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj";
  ASSERT_EQ(id.size(), 44u);
  struct Case {
    const char* name;
    bool abbreviate;
    int prefix;
    int suffix;
    std::string expected;
  };
  // A prefix and suffix summing to less than 44 shorten the ID, for example 20 + 23 = 43 keeps 20,
  // "..." and the last 23. Reaching or passing 44 leaves it whole. When every setting is absent
  // the defaults apply (8 + 8), and a negative prefix also falls back to 8. With shortening off
  // but a length given, the ID stays whole.
  const Case cases[] = {
      {"all absent", false, 0, 0, id.substr(0, 8) + "..." + id.substr(36)},
      {"lengths cover the id", true, 20, 30, id},
      {"off with a length", false, 6, 0, id},
      {"negative length", true, -3, 4, id.substr(0, 8) + "..." + id.substr(40)},
      {"short ends", true, 4, 2, id.substr(0, 4) + "..." + id.substr(42)},
      {"one short of the id", true, 20, 23, id.substr(0, 20) + "..." + id.substr(21)},
  };
  for (const Case& c : cases) {
    config::LogConfig section;
    section.level = "info";
    section.outputs = {"stdout"};
    section.abbreviatePeerId = c.abbreviate;
    section.peerIdPrefixLength = c.prefix;
    section.peerIdSuffixLength = c.suffix;
    ASSERT_TRUE(InitFromLogConfig(&section)) << c.name;
    EXPECT_EQ(FormatPeerID(id), c.expected) << c.name;
  }
}

TEST(AbbreviatePeerID, KeepsBothEnds) {
  struct Case {
    const char* id;
    int prefix;
    int suffix;
    const char* expected;
  };
  // Shortening happens only when prefix plus suffix is less than the length, so "abcde" with 2 + 3
  // stays whole. Unlike FormatPeerID, a negative prefix here keeps nothing before "...".
  const Case cases[] = {
      {"abcdefgh", 2, 3, "ab...fgh"}, {"abcde", 2, 3, "abcde"}, {"abcdef", 0, 2, "...ef"},
      {"abcdef", 2, 0, "ab..."},      {"", 0, 0, ""},           {"abcdef", -1, 1, "...f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(abbreviatePeerID(c.id, c.prefix, c.suffix), c.expected)
        << c.id << " " << c.prefix << "+" << c.suffix;
  }
}

TEST(ModuleNames, ShortFormsAreExactMatches) {
  struct Case {
    const char* given;
    const char* shown;
  };
  // Only whole, exact, case-sensitive names are shortened. "provider.http", "Connection" and
  // "conn_pool" pass through unchanged.
  const Case cases[] = {
      {"connection", "conn"},
      {"controller", "ctrl"},
      {"configuration", "cfg"},
      {"provider", "prov"},
      {"provider.http", "provider.http"},
      {"Connection", "Connection"},
      {"conn_pool", "conn_pool"},
      {"kcp-raw", "kcp-raw"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(simplifyModuleName(c.given), c.shown);
    EXPECT_EQ(NewLogger(c.given).name(), c.shown);
  }
}

TEST(NewLogger, BeforeAnyInitWritesInfoTextToStdout) {
  // A fresh process, so that no Init has run yet; it reports what reached its
  // standard output on its standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without Init, Debugf is filtered out, and Infof reaches standard output with colour on and the
  // module shortened to "conn". The regular expression requires that single line and nothing else.
  EXPECT_EXIT(
      {
        if (CurrentRoot()) std::exit(3);
        TempDir dir;
        {
          StdoutToFile redirect(dir.Path("stdout.txt"));
          const Logger log = NewLogger("connection");
          log.Debugf("hidden {}", 1);
          log.Infof("shown {}", 2);
        }
        std::fputs(ReadFile(dir.Path("stdout.txt")).c_str(), stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}    \x1b\\[34mINFO\x1b\\[0m    conn   "
      " "
      "logger/setup_test\\.cpp:[0-9]+    shown 2\n$");
}

TEST(Sync, FlushesAndRunsTheStopHookOnce) {
  TempDir dir;
  ASSERT_TRUE(initWith(fileConfig(dir.Path("sync.log"))));
  int stops = 0;
  // The hook runs on the first Sync only, so two Syncs leave stops at 1.
  SetStopHook([&] { ++stops; });
  EXPECT_TRUE(Sync());
  EXPECT_TRUE(Sync());
  EXPECT_EQ(stops, 1);

  // A failing Init leaves shipping alone; a new one stops what the previous
  // one left running.
  SetStopHook([&] { ++stops; });
  Config bad = fileConfig(dir.Path("sync.log"));
  bad.outputs = {"stderr"};
  // A failed Init does not run the newly set hook, but the next successful Init does (stops
  // becomes 2). The Sync after that does not run it again.
  ASSERT_FALSE(Init(&bad));
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(initWith(fileConfig(dir.Path("sync.log"))));
  EXPECT_EQ(stops, 2);
  EXPECT_TRUE(Sync());
  EXPECT_EQ(stops, 2);
}

}  // namespace
}  // namespace ostrel::logger
