// Many threads share one provider: every caller must get the answer to its
// own request, whatever the others are doing at the same time.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "http_test_server.h"
#include "provider/http_provider.h"
#include "provider_test_util.h"

namespace ostrel::provider {
namespace {

using testing::ConfigFor;
using testing::HttpTestServer;
using testing::PeerWithId;
using testing::RecordedRequest;
using testing::ScriptedAnswer;

// Lookups answer with the asked ID and one address derived from it; an ID
// starting with "missing" is not known; reports are stored.
ScriptedAnswer EchoService(const RecordedRequest& request) {
  constexpr std::string_view kLookup = "/provider/get?id=";
  if (!request.target.starts_with(kLookup)) return ScriptedAnswer{.body = "stored"};
  const std::string id = request.target.substr(kLookup.size());
  if (id.starts_with("missing")) return ScriptedAnswer{.body = R"({"code":0,"data":null})"};
  return ScriptedAnswer{
      .body = fmt::format(R"({{"code":0,"data":{{"id":"{0}","addresses":["tcp://{0}:1"]}}}})", id)};
}

TEST(ConcurrencyTest, ParallelCallersEachGetTheirOwnAnswer) {
  constexpr int kThreads = 6;
  constexpr int kCallsPerThread = 15;
  HttpTestServer server(EchoService);
  ASSERT_TRUE(server.ok()) << server.error();
  auto provider = NewHTTPProvider(Background(), ConfigFor(server.BaseUrl()));

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string id = fmt::format("peer{}x{}", t, i);
        switch (i % 3) {
          case 0: {
            auto peer = provider->GetPeer(id);
            if (!peer || !*peer || (*peer)->id != id ||
                (*peer)->addresses != std::vector<std::string>{fmt::format("tcp://{}:1", id)}) {
              ++wrong;
            }
            break;
          }
          case 1: {
            auto peer = provider->GetPeer("missing" + id);
            if (!peer || peer->has_value()) ++wrong;
            break;
          }
          default:
            if (!provider->ReportPeer(id, PeerWithId(id))) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

}  // namespace
}  // namespace ostrel::provider
