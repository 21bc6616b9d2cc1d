/*
 * Tests what the HTTP provider's GetPeer sends and what it makes of the reply. Each test starts
 * its own loopback HttpTestServer, whose script returns one fixed answer for every request, and
 * points a provider at it through ConfigFor. LookupTargetTest checks the request line built from
 * the base URL and the escaped ID. LookupAnswerTest feeds bodies and status codes and checks the
 * record or error text, plus the log lines the lookup wrote. LookupFailureTest covers a base URL
 * that is missing or unusable, and transport failures.
 */
#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// Where the lookup goes for a given base URL and node ID.
struct TargetCase {
  std::string name;
  std::string basePath;  // appended to the server's "http://127.0.0.1:<port>"
  std::string peerId;
  // The path and query the server must record for the lookup, with the ID percent-escaped.
  std::string wantTarget;

  friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

class LookupTargetTest : public ::testing::TestWithParam<TargetCase> {};

// The answer holds a null record, so the lookup succeeds without a peer and the test looks only at
// what reached the server.
TEST_P(LookupTargetTest, SendsAPlainGetToTheLookupEndpoint) {
  HttpTestServer server([](const RecordedRequest&) {
    return ScriptedAnswer{.body = R"({"code":0,"message":"ok","data":null})"};
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(server.BaseUrl() + GetParam().basePath));

  auto peer = provider->GetPeer(GetParam().peerId);
  ASSERT_TRUE(peer) << peer.error().message();

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, GetParam().wantTarget);
  EXPECT_EQ(requests[0].body, "");
  // Header matches names without regard to case, so nullopt means no Content-Type line was sent in
  // any spelling.
  EXPECT_EQ(requests[0].Header("Content-Type"), std::nullopt);
}

// "" and "/" give the same target, so a trailing slash on the base is not doubled, and a base path
// is kept ahead of "provider/get". In the ID, '+', '/', ' ', '&' and '=' become %2B, %2F, %20, %26
// and %3D, while letters, digits and "-._~" pass unchanged.
INSTANTIATE_TEST_SUITE_P(
    Urls, LookupTargetTest,
    ::testing::Values(
        TargetCase{"BaseWithoutSlash", "", "QmPeer", "/provider/get?id=QmPeer"},
        TargetCase{"BaseWithSlash", "/", "QmPeer", "/provider/get?id=QmPeer"},
        TargetCase{"BaseWithPath", "/api/v1/", "QmPeer", "/api/v1/provider/get?id=QmPeer"},
        TargetCase{"IdEscaped", "", "a+b/c d&e=f", "/provider/get?id=a%2Bb%2Fc%20d%26e%3Df"},
        TargetCase{"IdUnreservedKept", "", "Az09-._~", "/provider/get?id=Az09-._~"}),
    [](const auto& info) { return info.param.name; });

// What a lookup makes of the service's answer.
struct AnswerCase {
  std::string name;
  ScriptedAnswer answer;
  // The expected record on success; left empty both for "no record" and for every error case.
  std::optional<config::PeerInfo> wantPeer;
  std::string wantError;  // empty: success expected; else the error's text starts so

  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class LookupAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LookupAnswerTest, TurnsTheAnswerIntoARecordOrAnError) {
  const AnswerCase& c = GetParam();
  // Installed before the provider exists, so every line the lookup logs is counted.
  logger::ScopedLogCapture capture;
  // Every request gets a copy of the case's scripted answer.
  HttpTestServer server([&](const RecordedRequest&) { return c.answer; });
  ASSERT_TRUE(server.ok()) << server.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(server.BaseUrl()));

  auto peer = provider->GetPeer("QmPeer");

  if (c.wantError.empty()) {
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(*peer, c.wantPeer);
  } else {
    ASSERT_FALSE(peer);
    EXPECT_TRUE(peer.error().message().starts_with(c.wantError)) << peer.error().message();
  }
  // Only a record found is worth a line; failures are the caller's to log.
  const size_t wantLines = c.wantPeer ? 1 : 0;
  EXPECT_EQ(capture.Lines().size(), wantLines);
  if (c.wantPeer) {
    // The single line must name the found record's ID.
    EXPECT_EQ(capture.Count("Got peer config from provider: peer_id=" + c.wantPeer->id), 1u);
  }
}

// Mirrors the "Record" body field by field: can_relay and relay_addrs arrive as canRelay and
// relayAddrs.
const config::PeerInfo kFoundPeer{.id = "QmFound",
                                  .addresses = {"tcp://203.0.113.7:4001", "kcp://203.0.113.7:4002"},
                                  .canRelay = true,
                                  .relayAddrs = {"tcp://198.51.100.1:4001"}};

// Key names match in any case, and unknown keys are ignored. Null arrays and a false flag give the
// same record as PeerWithId. A null or missing data field is success with no record. A nonzero
// code fails even when data holds a record. A status other than 200 fails even over a valid body
// with code 0. BodyTooLong sends 2 << 20 = 2097152 spaces, twice the 1048576-byte limit in the
// error.
INSTANTIATE_TEST_SUITE_P(
    Answers, LookupAnswerTest,
    ::testing::Values(
        AnswerCase{"Record",
                   {.body = R"({"code":0,"message":"ok","data":{"id":"QmFound",)"
                            R"("addresses":["tcp://203.0.113.7:4001","kcp://203.0.113.7:4002"],)"
                            R"("can_relay":true,"relay_addrs":["tcp://198.51.100.1:4001"]}})"},
                   kFoundPeer,
                   ""},
        AnswerCase{"KeysInAnyCaseAndUnknownKeys",
                   {.body = R"({"Code":0,"MESSAGE":"ok","extra":[1,2],"Data":{"ID":"QmOther",)"
                            R"("Addresses":null,"Can_Relay":false,"RELAY_ADDRS":null,"x":{}}})"},
                   PeerWithId("QmOther"),
                   ""},
        AnswerCase{"DataNull", {.body = R"({"code":0,"message":"not known","data":null})"}, {}, ""},
        AnswerCase{"DataMissing", {.body = R"({"code":0})"}, {}, ""},
        AnswerCase{"ErrorCode",
                   {.body = R"({"code":404,"message":"peer not found","data":null})"},
                   {},
                   "provider returned error code: 404, message: peer not found"},
        AnswerCase{"ErrorCodeWithRecord",
                   {.body = R"({"code":3,"message":"stale","data":{"id":"QmFound"}})"},
                   {},
                   "provider returned error code: 3, message: stale"},
        AnswerCase{"StatusNot200",
                   {.status = 500, .body = R"({"code":0,"data":{"id":"QmFound"}})"},
                   {},
                   "provider returned status code: 500"},
        AnswerCase{"Status404",
                   {.status = 404, .body = "no such page"},
                   {},
                   "provider returned status code: 404"},
        AnswerCase{"MalformedJson",
                   {.body = R"({"code":0,"data":{"id":)"},
                   {},
                   "failed to unmarshal response: "},
        AnswerCase{"EmptyBody", {.body = ""}, {}, "failed to unmarshal response: "},
        AnswerCase{"WrongType",
                   {.body = R"({"code":"0","data":null})"},
                   {},
                   "failed to unmarshal response: cannot unmarshal string into field code"},
        AnswerCase{"BodyTooLong",
                   {.body = std::string(2 << 20, ' ')},
                   {},
                   "failed to read response body: response body exceeds 1048576 bytes"}),
    [](const auto& info) { return info.param.name; });

// No server exists here, and the empty base URL is refused before any request is built. The
// message is compared whole.
TEST(LookupFailureTest, NoBaseUrlFailsWithoutARequest) {
  auto provider = NewHTTPProvider(Background(), ConfigFor(""));
  auto peer = provider->GetPeer("QmPeer");
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().message(), "provider base URL not configured");
}

TEST(LookupFailureTest, UnusableBaseUrlFailsToCreateTheRequest) {
  // The IPv6 bracket is never closed, so the failure comes while building the request, not from
  // the network.
  auto provider = NewHTTPProvider(Background(), ConfigFor("http://[::1"));
  auto peer = provider->GetPeer("QmPeer");
  ASSERT_FALSE(peer);
  EXPECT_TRUE(peer.error().message().starts_with("failed to create request to provider: "))
      << peer.error().message();
}

// A refused connection and the unsupported "ftp" scheme both fail with the query prefix, unlike
// the creation error above.
TEST(LookupFailureTest, TransportFailuresAreQueryErrors) {
  // A port that was just served and is closed now refuses the connection.
  std::string closedBase;
  {
    HttpTestServer server([](const RecordedRequest&) { return ScriptedAnswer{}; });
    ASSERT_TRUE(server.ok()) << server.error();
    // The URL is read while the server is alive; leaving the block runs Stop, which closes the
    // listening socket.
    closedBase = server.BaseUrl();
  }
  // SCOPED_TRACE tags any failure with the base it came from.
  for (const std::string& base : {closedBase, std::string("ftp://127.0.0.1:1")}) {
    SCOPED_TRACE(base);
    auto provider = NewHTTPProvider(Background(), ConfigFor(base));
    auto peer = provider->GetPeer("QmPeer");
    ASSERT_FALSE(peer);
    EXPECT_TRUE(peer.error().message().starts_with("failed to query provider: "))
        << peer.error().message();
  }
}

}  // namespace
}  // namespace ostrel::provider
