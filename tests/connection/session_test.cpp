// Sessions over loopback TCP with the real multiplexer: numbering, the
// accept loop and its stream handlers, closing, round-trip statistics and
// the log text; and stream contexts running over a session's streams.

#include "connection/session.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/read_full.h"
#include "connection/stream_context.h"
#include "logger/capture.h"

namespace ostrel::connection {
namespace {

using namespace std::chrono_literals;

// Each session is named after its remote end. This is why log lines from the server's session
// carry peer_id=client-peer.
constexpr char kClientPeer[] = "client-peer";
constexpr char kServerPeer[] = "server-peer";

// Both ends of one loopback TCP link, each with its session. The client
// session's peer is the server and the other way round.
struct Link {
  std::shared_ptr<Session> client;
  std::shared_ptr<Session> server;
  // Filled from the listener's own address, which is the same text SessionRemoteAddr is compared
  // with.
  std::string serverAddr;  // what the client's session sees as remote

  // Closes whichever sessions were created. Tests may already have closed one, and a repeated
  // Close still succeeds, as CloseIsFinalAndLoggedOnce checks.
  ~Link() {
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

// Listens on port 0 so the OS picks a free port, dials, then accepts on the same thread; the
// completed connection waits in the listen backlog until Accept. On any failure it records a
// non-fatal failure and returns a link with null sessions, so callers ASSERT on the sessions.
std::unique_ptr<Link> Connect(const std::string& protocol = "tcp") {
  auto link = std::make_unique<Link>();
  auto listener = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return link;
  link->serverAddr = (*listener)->Addr().String();
  // Dialling is bounded at five seconds, so a stuck dial cannot hang the test.
  auto dialled = net::DialTCP(link->serverAddr, 5s);
  EXPECT_TRUE(dialled);
  auto accepted = (*listener)->Accept();
  EXPECT_TRUE(accepted);
  if (!dialled || !accepted) return link;
  // The client session is created before the server session. EverySessionGetsTheNextNumber relies
  // on this order (client base, server base+1). The final flag marks the dialling end as the
  // client.
  auto client = Session::NewSession(nullptr, std::shared_ptr<net::Conn>(std::move(*dialled)),
                                    kServerPeer, protocol, true);
  auto server = Session::NewSession(nullptr, std::shared_ptr<net::Conn>(std::move(*accepted)),
                                    kClientPeer, protocol, false);
  EXPECT_TRUE(client && server);
  if (client) link->client = *client;
  if (server) link->server = *server;
  return link;
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // 5000 polls 2ms apart allow about ten seconds, followed by one last check.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// KCP gets a 120-second write timeout and every other transport 90 seconds. Each config must also
// pass yamux's own check.
TEST(SessionTest, MultiplexerWriteTimeoutFollowsTheTransport) {
  struct Case {
    const char* protocol;
    Duration timeout;
  } cases[] = {{"kcp", 120s}, {"tcp", 90s}, {"ws", 90s}, {"relay", 90s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const yamux::Config config = Session::MultiplexerConfigFor(c.protocol);
    EXPECT_EQ(config.connection_write_timeout, c.timeout);
    EXPECT_TRUE(yamux::VerifyConfig(config));
  }
}

TEST(SessionTest, EverySessionGetsTheNextNumber) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(first->client && first->server && second->client && second->server);
  // Numbers come from a counter shared by every session in the process, so only the differences
  // from base are fixed. Each Connect takes two numbers.
  const std::uint64_t base = first->client->ID();
  EXPECT_GE(base, 1u);
  EXPECT_EQ(first->server->ID(), base + 1);
  EXPECT_EQ(second->client->ID(), base + 2);
  EXPECT_EQ(second->server->ID(), base + 3);

  // A number once given stays.
  first->client->SetID(999);
  // SetID does not overwrite a number that is already assigned.
  EXPECT_EQ(first->client->ID(), base);
}

TEST(SessionTest, RolesAndProtocolAreKept) {
  auto link = Connect("kcp");
  ASSERT_TRUE(link->client && link->server);
  EXPECT_TRUE(link->client->IsClient());
  EXPECT_FALSE(link->server->IsClient());
  EXPECT_EQ(link->client->Protocol(), "kcp");
  EXPECT_EQ(link->client->PeerID(), kServerPeer);
  EXPECT_TRUE(link->client->IsActive());
  EXPECT_EQ(link->client->SessionRemoteAddr(), link->serverAddr);
}

TEST(SessionTest, AcceptedStreamsReachTheHandlerAndAreClosedAfter) {
  logger::ScopedLogCapture logs;
  auto link = Connect();
  ASSERT_TRUE(link->client && link->server);

  std::promise<void> handlerEntered;
  // The loop blocks, so it runs on its own thread. The handler reads exactly five bytes and echoes
  // them back.
  auto loop = std::async(std::launch::async, [&] {
    return link->server->AcceptStreamLoopOnce([&](std::shared_ptr<yamux::Stream> s) -> Status {
      std::uint8_t buf[5];
      if (auto read = ReadFull(*s, buf); !read) return read;
      handlerEntered.set_value();
      if (auto written = s->Write(buf); !written) return Fail(written.error());
      return Ok();
    });
  });

  auto stream = link->client->OpenStream();
  ASSERT_TRUE(stream) << stream.error().message();
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*stream)->Write(hello));
  // The handler running means the loop is running: a second one is refused.
  ASSERT_EQ(handlerEntered.get_future().wait_for(10s), std::future_status::ready);
  // Once the handler has run, the loop is known to be running, so the second call returns failure
  // without using its null handler.
  EXPECT_FALSE(link->server->AcceptStreamLoopOnce(nullptr));

  std::uint8_t echo[5];
  ASSERT_TRUE(ReadFull(**stream, echo));
  EXPECT_TRUE(std::equal(echo, echo + 5, hello));
  // The handler returned, so its thread closed the stream.
  std::uint8_t more[1];
  // After the handler returns, the loop closes the stream, and the client's next Read sees end of
  // stream.
  auto end = (*stream)->Read(more);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream)) << end.error().message();

  // The peer going away ends the loop quietly.
  ASSERT_TRUE(link->client->Close());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
  EXPECT_FALSE(link->server->IsActive());
  EXPECT_EQ(logs.Count("AcceptStream error"), 0u);
  EXPECT_EQ(logs.Count("Stream handler error"), 0u);
}

TEST(SessionTest, HandlerErrorIsLoggedWithTheStreamNumber) {
  logger::ScopedLogCapture logs;
  auto link = Connect();
  ASSERT_TRUE(link->client && link->server);
  auto loop = std::async(std::launch::async, [&] {
    // The handler fails every stream it gets. The loop logs the failure and keeps running until
    // the session closes.
    return link->server->AcceptStreamLoopOnce(
        [](std::shared_ptr<yamux::Stream>) -> Status { return Fail(Error("boom")); });
  });
  auto stream = link->client->OpenStream();
  ASSERT_TRUE(stream);
  const std::string line = "Stream handler error: peer_id=client-peer, stream_id=" +
                           std::to_string((*stream)->StreamID()) + ", error=boom";
  EXPECT_TRUE(Eventually([&] { return logs.Count(line) == 1; })) << line;

  // Closing the session itself ends the loop as well.
  ASSERT_TRUE(link->server->Close());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(loop.get());
}

TEST(SessionTest, CloseIsFinalAndLoggedOnce) {
  logger::ScopedLogCapture logs;
  auto link = Connect();
  ASSERT_TRUE(link->client && link->server);
  // The token is taken before Close, so the test can show that Close cancels it.
  ContextPtr token = link->client->Context();

  EXPECT_TRUE(link->client->Close());
  // A second Close also succeeds, and the closed line is still logged only once.
  EXPECT_TRUE(link->client->Close());
  EXPECT_EQ(logs.Count("Session closed: peer_id=server-peer"), 1u);
  EXPECT_FALSE(link->client->IsActive());
  EXPECT_TRUE(token->Done());
  EXPECT_EQ(link->client->SessionRemoteAddr(), "");
  // A closed session runs no accept loop, but the call is not "already
  // running" either.
  EXPECT_TRUE(link->client->AcceptStreamLoopOnce(nullptr));

  auto stream = link->client->OpenStream();
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "session is closed");
  EXPECT_EQ(logs.Count("Cannot open stream, session is closed: peer_id=server-peer"), 1u);

  // The other side sees the link go down.
  EXPECT_TRUE(Eventually([&] { return !link->server->IsActive(); }));
}

// The mean is the sum of the samples divided by their count, using integer division. For example,
// (1ns + 2ns) / 2 truncates to 1ns, and (90 + 0 + 0) / 3 = 30ms.
TEST(SessionTest, RoundTripIsThePlainMeanOfAllSamples) {
  struct Case {
    const char* name;
    std::vector<Duration> samples;
    Duration mean;
  } cases[] = {
      {"three samples", {10ms, 20ms, 30ms}, 20ms},
      {"one sample", {7ms}, 7ms},
      // A moving average would weigh the last sample more.
      {"early samples count as much as late", {90ms, 0ms, 0ms}, 30ms},
      {"the mean truncates", {1ns, 2ns}, 1ns},
  };
  // All samples share one timestamp, so only the mean is being tested.
  const auto now = WallClock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Samples accumulate per session, so each case needs a fresh link starting at 0ns.
    auto fresh = Connect();
    ASSERT_TRUE(fresh->client);
    EXPECT_EQ(fresh->client->GetAvgRTT(), 0ns);
    for (Duration d : c.samples)
      fresh->client->UpdateRTTAt(d, now);
    EXPECT_EQ(fresh->client->GetAvgRTT(), c.mean);
  }
}

TEST(SessionTest, RecentRoundTripHonoursTheMaximumAge) {
  auto link = Connect();
  ASSERT_TRUE(link->client);
  const auto t0 = WallClock::now();
  EXPECT_EQ(link->client->GetRecentRTT(t0, 15s), std::nullopt) << "no sample yet";

  link->client->UpdateRTTAt(40ms, t0);
  // The age limit is inclusive: exactly 15s old is accepted, 16s is not.
  EXPECT_EQ(link->client->GetRecentRTT(t0 + 15s, 15s), std::optional<Duration>(40ms));
  EXPECT_EQ(link->client->GetRecentRTT(t0 + 16s, 15s), std::nullopt);

  // A later sample renews it.
  link->client->UpdateRTTAt(20ms, t0 + 10s);
  // Age counts from the latest sample (16s − 10s = 6s), and the value is the mean of both samples:
  // (40 + 20) / 2 = 30ms.
  EXPECT_EQ(link->client->GetRecentRTT(t0 + 16s, 15s), std::optional<Duration>(30ms));

  // A mean of zero is no evidence.
  auto zero = Connect();
  ASSERT_TRUE(zero->client);
  zero->client->UpdateRTTAt(0ns, t0);
  // A zero mean counts as having no sample, even though it is fresh.
  EXPECT_EQ(zero->client->GetRecentRTT(t0, 15s), std::nullopt);
}

TEST(SessionTest, DescribeShowsProtocolNumberAddressAndMean) {
  auto link = Connect();
  ASSERT_TRUE(link->client);
  // 12500us is printed as 12.5ms.
  link->client->UpdateRTT(12500us);
  EXPECT_EQ(DescribeSession(link->client.get()),
            "protocol=tcp, session_id=" + std::to_string(link->client->ID()) +
                ", remote_addr=" + link->serverAddr + ", avg_rtt=12.5ms");
  (void)link->client->Close();
  // After Close the remote address is empty, but the number and the mean remain.
  EXPECT_EQ(DescribeSession(link->client.get()),
            "protocol=tcp, session_id=" + std::to_string(link->client->ID()) +
                ", remote_addr=, avg_rtt=12.5ms");
}

// Control messages across a real session: the client's stream context
// batches them onto a multiplexed stream, the server's reads them back.
TEST(SessionTest, ControlMessagesCrossASession) {
  auto link = Connect();
  ASSERT_TRUE(link->client && link->server);
  auto bytes = buffer::NewBytePool();
  auto packets = buffer::NewPacketPool();
  ContextPtr root = WithCancel(Background());

  std::promise<std::shared_ptr<StreamContext>> serverSide;
  auto loop = std::async(std::launch::async, [&] {
    // The handler blocks in Wait until its context ends. Returning early would close the stream,
    // as the accept-loop test shows.
    return link->server->AcceptStreamLoopOnce([&](std::shared_ptr<yamux::Stream> s) -> Status {
      auto sc = std::make_shared<StreamContext>(root, kClientPeer, link->server, s, s->StreamID(),
                                                kStreamKindControl, nullptr, bytes, packets);
      sc->StartLoops();
      serverSide.set_value(sc);
      // Keeps the stream open while the context runs it.
      sc->Context()->Wait();
      return Ok();
    });
  });

  auto opened = link->client->OpenStream();
  ASSERT_TRUE(opened);
  auto client = std::make_shared<StreamContext>(root, kServerPeer, link->client, *opened,
                                                (*opened)->StreamID(), kStreamKindControl, nullptr,
                                                bytes, packets);
  client->StartLoops();
  EXPECT_EQ(client->GetSession(), link->client);
  // This is the first stream the client opened, so under yamux's numbering it is stream 1.
  EXPECT_EQ(DescribeStreamContext(client.get()),
            "kind=control, stream_id=1, active=true, " + DescribeSession(link->client.get()));

  // Three messages of different sizes. Each must come back as its own buffer, in order, with its
  // boundaries kept.
  const std::vector<std::vector<std::uint8_t>> sent = {{1, 9, 9}, {2, 8}, {32, 1, 2, 3, 4}};
  for (const auto& m : sent) {
    buffer::Buffer b = bytes->Get(m.size());
    std::copy(m.begin(), m.end(), b.bytes().begin());
    ASSERT_TRUE(client->Write(b));
  }
  auto server = serverSide.get_future();
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  std::shared_ptr<StreamContext> sc = server.get();
  for (const auto& want : sent) {
    auto got = sc->ReadCh()->RecvUntil(Clock::now() + 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<std::uint8_t>(got->bytes().begin(), got->bytes().end()), want);
  }

  // Closing the session ends both stream contexts.
  (void)link->client->Close();
  // Closing only the client's session also ends the server's context, because its link goes down.
  EXPECT_TRUE(client->Context()->WaitFor(10s));
  EXPECT_TRUE(sc->Context()->WaitFor(10s));
  EXPECT_FALSE(client->IsActive());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  // The contexts are closed after they have ended, which releases them explicitly before the link
  // is destroyed.
  client->Close();
  sc->Close();
}

}  // namespace
}  // namespace ostrel::connection
