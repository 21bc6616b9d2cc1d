/*
 * Checks what the provider from NewHTTPProvider sends for ReportPeer and what it makes of the
 * answer, using an HttpTestServer on the loopback. The body cases fix the exact JSON posted to
 * /provider/report. The answer cases map each status to success, or to an error that carries the
 * status and the body. The failure tests cover an empty base URL, an unparsable one, and one whose
 * server is gone. Each test builds its own server and provider, then checks the recorded requests
 * after the call returns.
 */
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/model.h"
#include "http_test_server.h"
#include "logger/capture.h"
#include "provider/http_provider.h"
#include "provider_test_util.h"

namespace ostrel::provider {
namespace {

using testing::ConfigFor;
using testing::HttpTestServer;
using testing::PeerWithId;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// The record on the wire: all four keys in a fixed order, empty lists as null.
struct BodyCase {
  std::string name;
  config::PeerInfo info;
  // This is compared whole, so key order and spacing matter.
  std::string wantBody;

  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

// Every field is set; the answer and failure tests report this record too.
config::PeerInfo FullRecord() {
  config::PeerInfo info = PeerWithId("QmSelf");
  info.addresses = {"tcp://192.0.2.10:4001", "ws://192.0.2.10:4003/"};
  info.canRelay = true;
  info.relayAddrs = {"tcp://198.51.100.1:4001"};
  return info;
}

// It has relay addresses but no direct ones, so the two lists are shown to be written
// independently.
config::PeerInfo RelaysOnly() {
  config::PeerInfo info = PeerWithId("QmRelayed");
  info.relayAddrs = {"kcp://198.51.100.2:4002"};
  return info;
}

class ReportBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ReportBodyTest, PostsTheRecordAsJson) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedAnswer{.body = "stored"}; });
  ASSERT_TRUE(server.ok()) << server.error();
  // The trailing "/" must still give the target /provider/report, so the path is joined without a
  // doubled slash.
  auto provider = NewHTTPProvider(Background(), ConfigFor(server.BaseUrl() + "/"));

  // The ID argument is not what identifies the record; the record's own is.
  auto status = provider->ReportPeer("QmSomeoneElse", GetParam().info);
  ASSERT_TRUE(status) << status.error().message();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/provider/report");
  // Header() matches the name in any case, so any capitalisation the client uses passes.
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, GetParam().wantBody);
}

// In EscapedText, the quotes, backslash and newline of the id must come out as JSON escapes.
INSTANTIATE_TEST_SUITE_P(
    Records, ReportBodyTest,
    ::testing::Values(
        BodyCase{"Full", FullRecord(),
                 R"({"id":"QmSelf","addresses":["tcp://192.0.2.10:4001","ws://192.0.2.10:4003/"],)"
                 R"("can_relay":true,"relay_addrs":["tcp://198.51.100.1:4001"]})"},
        BodyCase{"EmptyListsAsNull", PeerWithId("QmBare"),
                 R"({"id":"QmBare","addresses":null,"can_relay":false,"relay_addrs":null})"},
        BodyCase{"RelaysOnly", RelaysOnly(),
                 R"({"id":"QmRelayed","addresses":null,"can_relay":false,)"
                 R"("relay_addrs":["kcp://198.51.100.2:4002"]})"},
        BodyCase{
            "EscapedText", PeerWithId("Qm\"quoted\"\\\n"),
            R"({"id":"Qm\"quoted\"\\\n","addresses":null,"can_relay":false,"relay_addrs":null})"}),
    [](const auto& info) { return info.param.name; });

// What a report makes of the service's answer.
struct ReportAnswerCase {
  std::string name;
  ScriptedAnswer answer;
  std::string wantError;  // empty: success

  friend void PrintTo(const ReportAnswerCase& c, std::ostream* os) { *os << c.name; }
};

class ReportAnswerTest : public ::testing::TestWithParam<ReportAnswerCase> {};

// The script captures c by reference. c is the suite's parameter and outlives the server, which is
// destroyed at the end of the test body.
TEST_P(ReportAnswerTest, FailsOnAnyStatusBut200) {
  const ReportAnswerCase& c = GetParam();
  // The capture starts before the provider exists, so any line logged by the report is caught.
  // None is allowed, even on failure.
  logger::ScopedLogCapture capture;
  HttpTestServer server([&](const RecordedRequest&) { return c.answer; });
  ASSERT_TRUE(server.ok()) << server.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(server.BaseUrl()));

  auto status = provider->ReportPeer("QmSelf", FullRecord());

  if (c.wantError.empty()) {
    EXPECT_TRUE(status) << status.error().message();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.wantError);
  }
  // There is one request whatever the status, so a failed report is not sent again.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(capture.Lines().size(), 0u) << "a report logs nothing of its own";
}

// A 200 succeeds whatever its body, even an empty one. Any other status gives "status code: N,
// body: " followed by the body verbatim, so an empty body leaves the text ending after "body: ".
INSTANTIATE_TEST_SUITE_P(
    Answers, ReportAnswerTest,
    ::testing::Values(
        ReportAnswerCase{"Ok", {.body = "whatever it says"}, ""},
        ReportAnswerCase{"OkEmpty", {.body = ""}, ""},
        ReportAnswerCase{"ServerError",
                         {.status = 500, .body = "internal trouble", .contentType = "text/plain"},
                         "provider returned status code: 500, body: internal trouble"},
        ReportAnswerCase{"NotFoundEmptyBody",
                         {.status = 404, .body = ""},
                         "provider returned status code: 404, body: "},
        ReportAnswerCase{
            "BadRequestJsonBody",
            {.status = 400, .body = R"({"code":1,"message":"bad"})"},
            R"(provider returned status code: 400, body: {"code":1,"message":"bad"})"}),
    [](const auto& info) { return info.param.name; });

// An empty base URL turns the report into a success with nothing sent.
TEST(ReportFailureTest, NoBaseUrlSendsNothingAndSucceeds) {
  HttpTestServer server([](const RecordedRequest&) { return ScriptedAnswer{}; });
  ASSERT_TRUE(server.ok()) << server.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(""));

  EXPECT_TRUE(provider->ReportPeer("QmSelf", FullRecord()));
  EXPECT_TRUE(server.Requests().empty());
}

// Each URL fails at its own stage. The unclosed IPv6 bracket fails while the request is built. The
// base of a server whose block has already ended has no listener, so it fails when sending. Each
// stage gives its own message prefix.
TEST(ReportFailureTest, BaseUrlProblemsAreReportedByStage) {
  std::string closedBase;
  {
    HttpTestServer server([](const RecordedRequest&) { return ScriptedAnswer{}; });
    ASSERT_TRUE(server.ok()) << server.error();
    closedBase = server.BaseUrl();
  }
  struct Case {
    std::string base;
    std::string wantPrefix;
  };
  for (const Case& c : {Case{"http://[::1", "failed to create request to provider: "},
                        Case{closedBase, "failed to report peer: "}}) {
    SCOPED_TRACE(c.base);
    auto provider = NewHTTPProvider(Background(), ConfigFor(c.base));
    auto status = provider->ReportPeer("QmSelf", FullRecord());
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().message().starts_with(c.wantPrefix)) << status.error().message();
  }
}

}  // namespace
}  // namespace ostrel::provider
