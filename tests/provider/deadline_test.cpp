// The two bounds on a request: the configured time limit and the
// controller's context. The server here takes each request and never
// answers, so only those bounds can end it.

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "config/model.h"
#include "http_test_server.h"
#include "provider/http_provider.h"
#include "provider_test_util.h"

namespace ostrel::provider {
namespace {

using std::chrono::seconds;
using testing::ConfigFor;
using testing::HttpTestServer;
using testing::PeerWithId;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Far above every limit these tests expect to end a request, so that only a
// request that hangs fails it.
constexpr auto kHangBound = seconds(30);

TEST(RequestTimeLimitTest, UnsetTimeoutMeansTenSeconds) {
  struct Case {
    int timeout;
    Duration want;
  };
  for (const Case& c :
       {Case{0, seconds(10)}, Case{-3, seconds(10)}, Case{1, seconds(1)}, Case{45, seconds(45)}}) {
    EXPECT_EQ(RequestTimeLimit(ConfigFor("http://127.0.0.1:1", c.timeout)), c.want)
        << "timeout " << c.timeout;
  }
}

// One of the provider's two requests, with the prefix of its transport error.
struct Operation {
  std::string name;
  std::function<Status(HTTPProvider&)> run;
  std::string wantPrefix;

  friend void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }
};

Status Lookup(HTTPProvider& provider) {
  auto peer = provider.GetPeer("QmSilent");
  if (!peer) return Fail(peer.error());
  return Ok();
}

Status Report(HTTPProvider& provider) {
  return provider.ReportPeer("QmSelf", PeerWithId("QmSelf"));
}

class DeadlineTest : public ::testing::TestWithParam<Operation> {
 protected:
  HttpTestServer server_{
      [](const RecordedRequest&) { return ScriptedAnswer{.neverAnswer = true}; }};
};

TEST_P(DeadlineTest, SilentServerFailsAtTheTimeLimit) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(server_.BaseUrl(), 1));

  const auto started = Clock::now();
  Status status = GetParam().run(*provider);
  const auto took = Clock::now() - started;

  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with(GetParam().wantPrefix))
      << status.error().message();
  EXPECT_TRUE(status.error().Is(ErrorKind::kTimeout)) << status.error().message();
  EXPECT_LT(took, kHangBound);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_P(DeadlineTest, CancellingTheContextAbortsTheRequestInFlight) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto ctx = WithCancel(Background());
  // A limit the test never reaches: only the cancellation can end the request.
  auto provider = NewHTTPProvider(ctx, ConfigFor(server_.BaseUrl(), 600));

  std::thread canceller([&] {
    // Cancel only once the request is surely in flight.
    EXPECT_TRUE(server_.WaitForRequests(1, std::chrono::milliseconds(kHangBound)));
    ctx->Cancel();
  });
  const auto started = Clock::now();
  Status status = GetParam().run(*provider);
  const auto took = Clock::now() - started;
  canceller.join();

  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with(GetParam().wantPrefix))
      << status.error().message();
  EXPECT_TRUE(status.error().Is(ErrorKind::kCancelled)) << status.error().message();
  EXPECT_LT(took, kHangBound);
}

TEST_P(DeadlineTest, CancelledContextSendsNothing) {
  ASSERT_TRUE(server_.ok()) << server_.error();
  auto ctx = WithCancel(Background());
  ctx->Cancel();
  auto provider = NewHTTPProvider(ctx, ConfigFor(server_.BaseUrl(), 600));

  Status status = GetParam().run(*provider);

  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with(GetParam().wantPrefix))
      << status.error().message();
  EXPECT_TRUE(status.error().Is(ErrorKind::kCancelled)) << status.error().message();
  EXPECT_TRUE(server_.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Operations, DeadlineTest,
    ::testing::Values(Operation{"GetPeer", Lookup, "failed to query provider: "},
                      Operation{"ReportPeer", Report, "failed to report peer: "}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::provider
