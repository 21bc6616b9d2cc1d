// Module loggers end to end: call forms, the lines they produce in a file,
// the level check that comes before any formatting, panic and fatal, and the
// capture helper other subsystems test with.

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/capture.h"
#include "logger/registry.h"
#include "logger/setup.h"
#include "test_util.h"

namespace {

// Counts how often it is formatted.
struct Observed {
  // Points at a counter owned by the test; the formatter below increments it every time a value of
  // this type is formatted.
  int* formatted;
};

}  // namespace

template <>
struct fmt::formatter<Observed> : fmt::formatter<std::string_view> {
  // Increments the counter before writing the fixed text "observed". A test can therefore tell
  // whether a disabled log call formatted its operands at all.
  auto format(const Observed& value, fmt::format_context& ctx) const {
    ++*value.formatted;
    return fmt::formatter<std::string_view>::format("observed", ctx);
  }
};

namespace ostrel::logger {
namespace {

using namespace std::chrono_literals;
using testing::MatchesMask;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

// "2006-01-02T15:04:05.000" and then "Z" or an offset such as "+0800".
bool isIsoTime(std::string_view text) {
  // A valid value has at least 24 characters: 23 for the date, time and milliseconds, plus at
  // least "Z". The rest after position 23 must be "Z" or a sign followed by four characters
  // matching the mask.
  if (text.size() < 24 || !MatchesMask(text.substr(0, 23), "0000-00-00T00:00:00.000")) return false;
  const std::string_view zone = text.substr(23);
  return zone == "Z" || MatchesMask(zone, "+0000") || MatchesMask(zone, "-0000");
}

// Builds the caller column as the logger reports it, a path relative to the source tree followed
// by the line number.
std::string callerAt(int line) {
  return "logger/logger_test.cpp:" + std::to_string(line);
}

// Initialises a file output with `change` applied and returns its path.
class FileLogger : public ::testing::Test {
 protected:
  template <typename Change>
  void init(Change change) {
    // Starts from the defaults with debug level, no colour and a file in the temporary directory.
    // change runs last, so it can override any of these before Init.
    cfg_ = DefaultConfig();
    cfg_.level = "debug";
    cfg_.color = false;
    cfg_.outputs = {"file"};
    cfg_.filePath = dir_.Path("test.log");
    change(cfg_);
    ASSERT_TRUE(Init(&cfg_));
  }
  void init() {
    init([](Config&) {});
  }
  std::vector<std::string> lines() const { return ReadLines(cfg_.filePath); }

  // The line with its 19-character time checked and cut off.
  static std::string afterTime(const std::string& line) {
    EXPECT_TRUE(MatchesMask(line.substr(0, 19), "0000-00-00 00:00:00")) << line;
    // The cut is guarded so that a line shorter than the time stamp is returned whole, after the
    // EXPECT above has already reported it, instead of throwing.
    return line.size() < 19 ? line : line.substr(19);
  }

  TempDir dir_;
  Config cfg_;
};

TEST_F(FileLogger, TextLinesOfEachCallForm) {
  init();
  const Logger log = NewLogger("connection");
  // Captures the line of the first log call below. The five calls must therefore stay on
  // consecutive lines, because each expectation uses line plus its offset.
  const int line = __LINE__ + 1;
  log.Warnf("Connected to peer successfully: peer_id={}, address={}", "12D3...Qa1", "1.2.3.4:80");
  log.Info("Peers:", 3, 4, "x", 5, true);
  // The key/value pairs become one object, and the 1500ms duration prints as "1.5s" in text.
  log.Debugw("Flushed", "entries", 3, "took", 1500ms, "ok", true, "peer", std::string("p1"));
  log.Errorw("No fields");
  // At this configuration DPanicf only writes its line; the test goes on and reads all five lines.
  log.DPanicf("Odd state: count={}", -1);

  const auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(afterTime(got[0]), "    WARN    conn    " + callerAt(line) +
                                   "    Connected to peer successfully: peer_id=12D3...Qa1, "
                                   "address=1.2.3.4:80");
  // Operands are joined with a blank only between two that are not text.
  EXPECT_EQ(afterTime(got[1]),
            "    INFO    conn    " + callerAt(line + 1) + "    Peers:3 4x5 true");
  EXPECT_EQ(
      afterTime(got[2]),
      "    DEBUG    conn    " + callerAt(line + 2) +
          "    Flushed    {\"entries\": 3, \"took\": \"1.5s\", \"ok\": true, \"peer\": \"p1\"}");
  EXPECT_EQ(afterTime(got[3]), "    ERROR    conn    " + callerAt(line + 3) + "    No fields");
  EXPECT_EQ(afterTime(got[4]),
            "    DPANIC    conn    " + callerAt(line + 4) + "    Odd state: count=-1");
}

TEST_F(FileLogger, JsonLinesOfEachCallForm) {
  init([](Config& cfg) { cfg.format = "json"; });
  const Logger log = NewLogger("eventbus");
  const int line = __LINE__ + 1;
  // In JSON, 16u stays 16 and the 250ms duration becomes 0.25 seconds.
  log.Warnw("Slow consumer detected", "queued", 16u, "waited", 250ms, "ratio", 0.5);
  log.Infof("Started: n={}", 2);

  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  const auto first = nlohmann::json::parse(got[0]);
  const std::string ts = first.at("timestamp").get<std::string>();
  EXPECT_TRUE(isIsoTime(ts)) << got[0];
  // The timestamp changes from run to run, so it is taken from the parsed line and spliced into an
  // otherwise byte-exact expectation.
  EXPECT_EQ(got[0], "{\"level\":\"warn\",\"timestamp\":\"" + ts +
                        "\",\"logger\":\"eventbus\",\"caller\":\"" + callerAt(line) +
                        "\",\"msg\":\"Slow consumer detected\",\"queued\":16,\"waited\":0.25,"
                        "\"ratio\":0.5}");
  const auto second = nlohmann::json::parse(got[1]);
  EXPECT_EQ(second.at("level"), "info");
  EXPECT_EQ(second.at("msg"), "Started: n=2");
  EXPECT_EQ(second.at("caller"), callerAt(line + 1));
}

TEST_F(FileLogger, ColourCodesReachTheFileToo) {
  // Colour is not limited to terminals: with colour set, the level names written to the file also
  // carry the escape codes.
  init([](Config& cfg) { cfg.color = true; });
  const Logger log = NewLogger("main");
  log.Debug("d");
  log.Warn("w");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(afterTime(got[0]).starts_with("    \x1b[35mDEBUG\x1b[0m    main    ")) << got[0];
  EXPECT_TRUE(afterTime(got[1]).starts_with("    \x1b[33mWARN\x1b[0m    main    ")) << got[1];
}

TEST_F(FileLogger, DisabledLevelsFormatNothing) {
  init([](Config& cfg) { cfg.level = "warn"; });
  const Logger log = NewLogger("main");
  int formatted = 0;
  const Observed observed{&formatted};
  // At warn, these three calls must drop the line before formatting anything, so the counter stays
  // at zero.
  log.Debugf("value={}", observed);
  log.Infof("value={}", observed);
  log.Info("value=", observed);
  EXPECT_EQ(formatted, 0);
  log.Warnf("value={}", observed);
  log.Error("value=", observed);
  // The warn and error calls each format observed once, giving exactly 2.
  EXPECT_EQ(formatted, 2);
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("    value=observed")) << got[0];
}

TEST_F(FileLogger, ThreadsWriteWholeLines) {
  init();
  const Logger log = NewLogger("main");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The jthreads join when this block ends, so every line has been written before the file is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.Infow("Tick", "thread", t, "i", i);
      });
    }
  }
  const auto got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  const std::string head = "    INFO    main    logger/logger_test.cpp:";
  std::vector<int> seen(kThreads, 0);
  for (const auto& line : got) {
    const std::string rest = afterTime(line);
    ASSERT_TRUE(rest.starts_with(head)) << line;
    const auto fields = rest.find("    Tick    {");
    ASSERT_NE(fields, std::string::npos) << line;
    // The offset 12 skips the four spaces, "Tick" and four more spaces, so parsing starts at the
    // "{" of the field object.
    const auto json = nlohmann::json::parse(rest.substr(fields + 12));
    const int thread = json.at("thread");
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    // Each thread's lines arrive in the order it wrote them.
    EXPECT_EQ(json.at("i"), seen[thread]++) << line;
  }
}

TEST_F(FileLogger, FatalWritesAStackTraceAndExitsWithOne) {
  init();
  // The fatal call runs in a child process, which must exit with code 1. The file it wrote is then
  // read here in the parent.
  EXPECT_EXIT(NewLogger("main").Fatalf("Cannot go on: {}", "reason"), ::testing::ExitedWithCode(1),
              "");
  const auto got = lines();
  // On failure, the whole file is printed, since the stack trace may have split across an
  // unexpected number of lines.
  ASSERT_GE(got.size(), 3u) << ReadFile(cfg_.filePath);
  EXPECT_TRUE(afterTime(got[0]).starts_with("    FATAL    main    logger/logger_test.cpp:"));
  EXPECT_TRUE(got[0].ends_with("    Cannot go on: reason"));
  // Frames: a function line, then its location indented by a tab.
  EXPECT_FALSE(got[1].starts_with("\t")) << got[1];
  EXPECT_TRUE(got[2].starts_with("\t")) << got[2];
}

TEST_F(FileLogger, FatalJsonCarriesTheStackAsLastKey) {
  init([](Config& cfg) { cfg.format = "json"; });
  EXPECT_EXIT(NewLogger("main").Fatalw("Cannot go on", "code", 7), ::testing::ExitedWithCode(1),
              "");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const auto json = nlohmann::json::parse(got[0], nullptr, /*allow_exceptions=*/true,
                                          /*ignore_comments=*/false);
  EXPECT_EQ(json.at("level"), "fatal");
  EXPECT_EQ(json.at("code"), 7);
  EXPECT_FALSE(json.at("stacktrace").get<std::string>().empty());
  // Checks that "stacktrace" comes right after the last field, "code", and not only that it is
  // present.
  EXPECT_NE(got[0].find(",\"code\":7,\"stacktrace\":\""), std::string::npos) << got[0];
}

TEST_F(FileLogger, PanicWritesThenAborts) {
  init();
  // Panic must abort the child with SIGABRT after writing exactly one line; unlike Fatal, it
  // leaves no stack lines in the text layout.
  EXPECT_EXIT(NewLogger("main").Panic("Broken invariant"), ::testing::KilledBySignal(SIGABRT), "");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(afterTime(got[0]).starts_with("    PANIC    main    ")) << got[0];
  EXPECT_TRUE(got[0].ends_with("    Broken invariant"));
}

TEST_F(FileLogger, CaptureTakesOverAndGivesBack) {
  init([](Config& cfg) { cfg.level = "info"; });
  const Logger before = NewLogger("before");
  const auto root = CurrentRoot();
  {
    // While the capture is alive, loggers made inside it write to the capture, even at debug when
    // the file's level is info.
    ScopedLogCapture capture;
    const Logger inside = NewLogger("eventbus");
    const int line = __LINE__ + 1;
    inside.Debugf("Slow consumer detected: queued={}", 3);
    // A logger made before the capture keeps writing to the file, so the capture must not count
    // this line.
    before.Info("to the file");
    const auto captured = capture.Lines();
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].substr(19), "    DEBUG    eventbus    " + callerAt(line) +
                                          "    Slow consumer detected: queued=3");
    EXPECT_EQ(capture.Count("Slow consumer detected"), 1u);
    EXPECT_EQ(capture.Count("to the file"), 0u);
  }
  // When the capture ends, the same root is back in place, and new loggers write to the file
  // again; the file ends up with exactly this line and "to the file".
  EXPECT_EQ(CurrentRoot(), root);
  NewLogger("after").Info("back");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ends_with("    to the file"));
  EXPECT_TRUE(got[1].ends_with("    back"));
}

}  // namespace
}  // namespace ostrel::logger
