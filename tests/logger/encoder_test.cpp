// The two line layouts, checked byte for byte on entries with a fixed time.

#include "logger/encoder.h"

#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace ostrel::logger {
namespace {

using namespace std::chrono_literals;
using testing::ScopedTimeZone;

// 2024-03-05 06:07:08.009 UTC
const WallClock::time_point kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 6h + 7min + 8s + 9ms;

// Builds an entry at the fixed time with every text column filled and no fields or stack, so each
// test changes only what it checks.
Entry sampleEntry(Level level = Level::kInfo) {
  return Entry{.time = kTime,
               .level = level,
               .loggerName = "conn",
               .caller = "connection/manager.cpp:42",
               .message = "Connected to peer successfully: peer_id=12D3...Qa1, address=1.2.3.4",
               .fields = {},
               .stack = {}};
}

// Encodes into a fresh LineBuffer and copies exactly out.size() bytes, so the trailing newline the
// encoder writes is part of the compared string.
std::string encode(const std::shared_ptr<const Encoder>& encoder, const Entry& entry) {
  LineBuffer out;
  encoder->Encode(entry, out);
  return std::string(out.data(), out.size());
}

TEST(TextLayout, ColumnsAreSeparatedByFourSpaces) {
  // With the zone set to UTC, local time equals kTime, so the text column shows 06:07:08; the
  // milliseconds are dropped in this layout.
  ScopedTimeZone tz("UTC0");
  EXPECT_EQ(encode(NewTextEncoder(false), sampleEntry()),
            "2024-03-05 06:07:08    INFO    conn    connection/manager.cpp:42    "
            "Connected to peer successfully: peer_id=12D3...Qa1, address=1.2.3.4\n");
}

TEST(TextLayout, ColumnsWithoutValueAreLeftOut) {
  ScopedTimeZone tz("UTC0");
  Entry entry = sampleEntry(Level::kWarn);
  // Clearing the logger name and the caller removes those columns together with their four-space
  // separators, leaving time, level and message.
  entry.loggerName = {};
  entry.caller = {};
  entry.message = "Slow";
  EXPECT_EQ(encode(NewTextEncoder(false), entry), "2024-03-05 06:07:08    WARN    Slow\n");
}

TEST(TextLayout, LevelNamesAndColours) {
  ScopedTimeZone tz("UTC0");
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  };
  // Every level is encoded twice, plain and with colour on. With colour, only the level name is
  // wrapped in an escape sequence followed by a reset; the other columns stay the same.
  const Case cases[] = {
      {Level::kDebug, "DEBUG", "\x1b[35mDEBUG\x1b[0m"},
      {Level::kInfo, "INFO", "\x1b[34mINFO\x1b[0m"},
      {Level::kWarn, "WARN", "\x1b[33mWARN\x1b[0m"},
      {Level::kError, "ERROR", "\x1b[31mERROR\x1b[0m"},
      {Level::kDPanic, "DPANIC", "\x1b[31mDPANIC\x1b[0m"},
      {Level::kPanic, "PANIC", "\x1b[31mPANIC\x1b[0m"},
      {Level::kFatal, "FATAL", "\x1b[31mFATAL\x1b[0m"},
  };
  for (const Case& c : cases) {
    Entry entry = sampleEntry(c.level);
    entry.message = "m";
    const std::string rest = "    conn    connection/manager.cpp:42    m\n";
    EXPECT_EQ(encode(NewTextEncoder(false), entry),
              std::string("2024-03-05 06:07:08    ") + c.plain + rest);
    EXPECT_EQ(encode(NewTextEncoder(true), entry),
              std::string("2024-03-05 06:07:08    ") + c.coloured + rest);
  }
}

TEST(TextLayout, FieldsFollowAsOneJsonObjectAndStackOnNextLines) {
  ScopedTimeZone tz("UTC0");
  // One field of each kind the encoder handles: string, signed, unsigned, bool, double and
  // duration.
  const std::array<Field, 6> fields = {
      Field{"peer", std::string_view("abc")},
      Field{"n", std::int64_t{-3}},
      Field{"u", std::uint64_t{7}},
      Field{"ok", true},
      Field{"ratio", 0.25},
      Field{"took", Duration(1500ms)},
  };
  Entry entry = sampleEntry(Level::kFatal);
  entry.message = "Boom";
  entry.fields = fields;
  entry.stack = "main\n\t./ostrel+0x10";
  // The fields follow the message as a single JSON-like object using ": " and ", ", with the
  // duration written as text ("1.5s"). The stack text is appended after a newline exactly as
  // given, and then the line ends.
  EXPECT_EQ(encode(NewTextEncoder(false), entry),
            "2024-03-05 06:07:08    FATAL    conn    connection/manager.cpp:42    Boom    "
            "{\"peer\": \"abc\", \"n\": -3, \"u\": 7, \"ok\": true, \"ratio\": 0.25, "
            "\"took\": \"1.5s\"}\nmain\n\t./ostrel+0x10\n");
}

TEST(JsonLayout, KeysInOrder) {
  ScopedTimeZone tz("UTC0");
  const std::array<Field, 3> fields = {
      Field{"peer", std::string_view("abc")},
      Field{"ok", false},
      Field{"took", Duration(1500ms)},
  };
  Entry entry = sampleEntry(Level::kWarn);
  entry.message = "Slow consumer detected";
  entry.fields = fields;
  // The keys come in a fixed order: level, timestamp, logger, caller, msg, then the fields in the
  // order they were given. Here the duration 1500ms becomes the number 1.5, in seconds.
  EXPECT_EQ(encode(NewJsonEncoder(), entry),
            "{\"level\":\"warn\",\"timestamp\":\"2024-03-05T06:07:08.009Z\",\"logger\":\"conn\","
            "\"caller\":\"connection/manager.cpp:42\",\"msg\":\"Slow consumer detected\","
            "\"peer\":\"abc\",\"ok\":false,\"took\":1.5}\n");

  // The second encoding shows that an empty logger name drops the "logger" key. The stack goes
  // under "stacktrace" as the last key, with its newline and tab escaped.
  entry.loggerName = {};
  entry.fields = {};
  entry.stack = "main\n\t./ostrel+0x10";
  entry.level = Level::kFatal;
  EXPECT_EQ(encode(NewJsonEncoder(), entry),
            "{\"level\":\"fatal\",\"timestamp\":\"2024-03-05T06:07:08.009Z\","
            "\"caller\":\"connection/manager.cpp:42\",\"msg\":\"Slow consumer detected\","
            "\"stacktrace\":\"main\\n\\t./ostrel+0x10\"}\n");
}

TEST(JsonLayout, DurationsAreSecondsAndTextIsHumanForm) {
  struct Case {
    Duration value;
    const char* seconds;
    const char* text;
  };
  // Each duration is a number of seconds in JSON and a human form in text. For example, 850us is
  // 0.00085 seconds and prints as "850µs", and 123s prints as "2m3s".
  const Case cases[] = {
      {850us, "0.00085", "850µs"},
      {12500us, "0.0125", "12.5ms"},
      {1500ms, "1.5", "1.5s"},
      {123s, "123", "2m3s"},
      {0s, "0", "0s"},
  };
  for (const Case& c : cases) {
    const std::array<Field, 1> fields = {Field{"d", c.value}};
    Entry entry = sampleEntry();
    // With the logger, caller and message emptied, "d" is the last key, so the endsWith checks see
    // only that field's rendering.
    entry.loggerName = {};
    entry.caller = {};
    entry.message = {};
    entry.fields = fields;
    const std::string json = encode(NewJsonEncoder(), entry);
    EXPECT_TRUE(json.ends_with(std::string(",\"d\":") + c.seconds + "}\n")) << json;
    const std::string text = encode(NewTextEncoder(false), entry);
    EXPECT_TRUE(text.ends_with(std::string("{\"d\": \"") + c.text + "\"}\n")) << text;
  }
}

TEST(JsonLayout, TimestampCarriesLocalOffset) {
  struct Case {
    const char* tz;
    const char* iso;
    const char* text;
  };
  // Each zone string moves local time away from 06:07:08 UTC. "TST-8" gives +0800, so the clock
  // reads 14:07:08. "NST+3:30" gives -0330, so it reads 02:37:08. The JSON uses "Z" only at zero
  // offset, and the text layout shows local time with no offset.
  const Case cases[] = {
      {"UTC0", "2024-03-05T06:07:08.009Z", "2024-03-05 06:07:08"},
      {"TST-8", "2024-03-05T14:07:08.009+0800", "2024-03-05 14:07:08"},
      {"NST+3:30", "2024-03-05T02:37:08.009-0330", "2024-03-05 02:37:08"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone tz(c.tz);
    const auto json = nlohmann::json::parse(encode(NewJsonEncoder(), sampleEntry()));
    EXPECT_EQ(json.at("timestamp"), c.iso) << c.tz;
    EXPECT_TRUE(encode(NewTextEncoder(false), sampleEntry()).starts_with(c.text)) << c.tz;
  }
}

TEST(JsonLayout, TextIsEscapedAndAlwaysValidUtf8) {
  ScopedTimeZone tz("UTC0");
  Entry entry = sampleEntry();
  entry.message = "say \"hi\"\\\n\t\x01 µ \xff end";
  // The key needs its quote escaped. The value is a cut-off multibyte sequence, and the
  // expectation below shows each of its two bytes turning into its own replacement character.
  const std::array<Field, 1> fields = {Field{"k\"ey", std::string_view("\xe2\x82")}};
  entry.fields = fields;
  const std::string line = encode(NewJsonEncoder(), entry);
  EXPECT_NE(line.find(R"("msg":"say \"hi\"\\\n\t\u0001 µ \ufffd end")"), std::string::npos) << line;
  const auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json.at("msg"), "say \"hi\"\\\n\t\x01 µ \xef\xbf\xbd end");
  EXPECT_EQ(json.at("k\"ey"), "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace ostrel::logger
