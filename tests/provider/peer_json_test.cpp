// The lookup answer as read from the service, and the record as written to
// it, without a network in between.

#include "provider/peer_json.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "config/model.h"
#include "provider_test_util.h"

namespace ostrel::provider {
namespace {

using testing::PeerWithId;

// One body for DecodeLookupAnswer and its expected outcome; when wantError is set only the error
// text is checked, otherwise code, message and data are all compared, so defaults mean zero, empty
// and no record.
struct DecodeCase {
  std::string name;
  std::string body;
  std::int64_t wantCode = 0;
  std::string wantMessage{};
  std::optional<config::PeerInfo> wantData{};
  std::string wantError{};  // non-empty: decoding fails with exactly this text

  // gtest calls this to print a failing parameter, so a case shows up by its name.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

// The other fields stay as PeerWithId leaves them.
config::PeerInfo WithAddresses(std::string id, std::vector<std::string> addresses) {
  config::PeerInfo info = PeerWithId(std::move(id));
  info.addresses = std::move(addresses);
  return info;
}

class DecodeLookupAnswerTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLookupAnswerTest, ReadsTheEnvelope) {
  const DecodeCase& c = GetParam();
  auto answer = DecodeLookupAnswer(c.body);
  // The error is compared as exact text, so the wording itself is under test.
  if (!c.wantError.empty()) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.wantError);
    return;
  }
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->code, c.wantCode);
  EXPECT_EQ(answer->message, c.wantMessage);
  EXPECT_EQ(answer->data, c.wantData);
}

// The cases fix the decoder's rules: keys match in any case and the later one wins (code 1 then
// CODE 7 gives 7); null leaves a zero value, and a later null data drops an earlier record; a bare
// null decodes to all zeros; and type mismatches name the field path. An integer just past the
// int64 maximum gives a message without the number, while 1.5 keeps it.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeLookupAnswerTest,
    ::testing::Values(
        DecodeCase{.name = "LaterKeyInOtherCaseWins",
                   .body = R"({"code":1,"CODE":7,"message":"a","Message":"b"})",
                   .wantCode = 7,
                   .wantMessage = "b"},
        DecodeCase{.name = "NullsLeaveZeroValues",
                   .body = R"({"code":null,"message":null,)"
                           R"("data":{"id":null,"addresses":["x",null],"can_relay":null}})",
                   .wantData = WithAddresses("", {"x", ""})},
        DecodeCase{.name = "LaterNullDataDropsTheRecord",
                   .body = R"({"data":{"id":"QmA"},"DATA":null})"},
        DecodeCase{.name = "BareNull", .body = "null"},
        DecodeCase{.name = "NegativeCode",
                   .body = R"({"code":-2,"message":"m"})",
                   .wantCode = -2,
                   .wantMessage = "m"},
        DecodeCase{.name = "FractionalCode",
                   .body = R"({"code":1.5})",
                   .wantError = "cannot unmarshal number 1.5 into field code of type int64"},
        DecodeCase{.name = "CodeBeyondInt64",
                   .body = R"({"code":9223372036854775808})",
                   .wantError = "cannot unmarshal number into field code of type int64"},
        DecodeCase{.name = "DataNotAnObject",
                   .body = R"({"data":"QmA"})",
                   .wantError = "cannot unmarshal string into field data of type PeerInfo"},
        DecodeCase{.name = "AddressesNotStrings",
                   .body = R"({"data":{"addresses":[1]}})",
                   .wantError = "cannot unmarshal number into field data.addresses of type string"},
        DecodeCase{.name = "CanRelayAsText",
                   .body = R"({"data":{"can_relay":"yes"}})",
                   .wantError = "cannot unmarshal string into field data.can_relay of type bool"},
        DecodeCase{.name = "TopLevelArray",
                   .body = "[]",
                   .wantError = "cannot unmarshal array into the lookup answer"}),
    [](const auto& info) { return info.param.name; });

// The bodies are empty, cut short, followed by trailing text, and single-quoted, each malformed in
// its own way. Every error must mention a parse error, but none may start with the json library's
// raw exception prefix.
TEST(DecodeLookupAnswerSyntaxTest, SyntaxErrorsSayWhere) {
  for (const std::string body : {"", "{", R"({"code":0} trailing)", "{'code':0}"}) {
    auto answer = DecodeLookupAnswer(body);
    ASSERT_FALSE(answer) << body;
    EXPECT_NE(answer.error().message().find("parse error"), std::string::npos)
        << answer.error().message();
    EXPECT_FALSE(answer.error().message().starts_with("[json.exception"))
        << answer.error().message();
  }
}

// The lone \xff and the trailing \xc3, which has no continuation byte, are not valid UTF-8.
// Encoding still succeeds, and each becomes the bytes EF BF BD with the rest of the text
// untouched.
TEST(EncodePeerInfoTest, InvalidUtf8IsReplacedNotFatal) {
  auto body = EncodePeerInfo(WithAddresses("Qm\xff", {"tcp://a\xc3"}));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body,
            "{\"id\":\"Qm\xEF\xBF\xBD\",\"addresses\":[\"tcp://a\xEF\xBF\xBD\"],"
            "\"can_relay\":false,\"relay_addrs\":null}");
}

// Every field is set, including an IPv6 address in brackets. The encoded object is spliced in as
// data of a code-0 envelope, and decoding must give back an equal record.
TEST(EncodePeerInfoTest, RoundTripsThroughTheLookupAnswer) {
  config::PeerInfo info = WithAddresses("QmRound", {"tcp://192.0.2.1:1", "kcp://[2001:db8::1]:2"});
  info.canRelay = true;
  info.relayAddrs = {"tcp://198.51.100.3:4001"};
  auto body = EncodePeerInfo(info);
  ASSERT_TRUE(body) << body.error().message();

  auto answer = DecodeLookupAnswer(R"({"code":0,"data":)" + *body + "}");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->data, info);
}

}  // namespace
}  // namespace ostrel::provider
