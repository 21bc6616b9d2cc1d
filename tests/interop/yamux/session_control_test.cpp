// Session-level messages between our multiplexer and the reference Go one,
// in both roles: pings, GoAway, stream resets and keep-alive.

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "interop/yamux/exchange.h"
#include "interop/yamux/go_yamux_peer.h"

namespace ostrel::yamux::interop {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kRemoteGoAway = "remote end is not accepting connections";

class YamuxSessionInterop : public ::testing::TestWithParam<Role> {
 protected:
  std::unique_ptr<GoYamuxPeer> StartPeer(std::vector<std::string> go_flags = {},
                                         Config config = NodeConfig(), bool control = true) {
    auto peer = GoYamuxPeer::Start({GetParam(), config, std::move(go_flags), control});
    EXPECT_TRUE(peer) << peer.error().message();
    return peer ? std::move(*peer) : nullptr;
  }

  // Writes the mode byte and `payload` on a new stream of ours.
  static std::shared_ptr<Stream> OpenWith(Session& session, std::uint8_t mode,
                                          std::span<const std::uint8_t> payload) {
    auto stream = session.OpenStream(Background());
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) return nullptr;
    (void)(*stream)->SetDeadline(Clock::now() + 60s);
    const std::array<std::uint8_t, 1> head{mode};
    EXPECT_TRUE((*stream)->Write(head));
    if (!payload.empty()) {
      EXPECT_TRUE((*stream)->Write(payload));
    }
    return *stream;
  }
};

TEST_P(YamuxSessionInterop, PingsAreAnsweredBothWays) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  for (int i = 0; i < 3; ++i) {
    auto rtt = peer->session().Ping();
    ASSERT_TRUE(rtt) << rtt.error().message();
    EXPECT_GT(*rtt, Duration::zero());
  }
  auto theirs = peer->Command("ping 3");
  ASSERT_TRUE(theirs) << theirs.error().message();
  long long fastest = 0, slowest = 0;
  ASSERT_EQ(std::sscanf(theirs->c_str(), "ok %lld %lld", &fastest, &slowest), 2) << *theirs;
  EXPECT_GT(fastest, 0);
  EXPECT_TRUE(peer->FinishCleanly());
}

// After the peer's GoAway our opens fail with the library's own text, while
// streams opened before it, and streams the peer opens, go on.
TEST_P(YamuxSessionInterop, PeerGoAwayRefusesOurNewStreamsOnly) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  const auto data = PatternBytes(5, 70000);
  auto before = OpenWith(peer->session(), kModeEcho, data);
  ASSERT_TRUE(before);

  // The answer travels behind the GoAway on the connection, so our session
  // has seen it by the time the answer arrives.
  auto sent = peer->Command("goaway");
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(*sent, "ok");

  auto refused = peer->session().OpenStream(Background());
  ASSERT_FALSE(refused) << "opened stream " << (*refused)->StreamID() << " after GoAway";
  EXPECT_EQ(refused.error().message(), kRemoteGoAway);

  ASSERT_TRUE(before->CloseWrite());
  auto echoed = ReadToEnd(*before);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_TRUE(*echoed == data) << "the echo of a stream opened before GoAway differs";
  (void)before->Close();

  auto theirs = peer->Command("open 2 5000");
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, "ok");
  EXPECT_FALSE(peer->session().IsClosed());
  EXPECT_TRUE(peer->FinishCleanly());
}

// After our GoAway the peer's opens fail with its remote-GoAway error; our
// own opens and the streams already open go on.
TEST_P(YamuxSessionInterop, OurGoAwayRefusesThePeersNewStreamsOnly) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->session().GoAway());

  auto tried = peer->Command("tryopen");
  ASSERT_TRUE(tried) << tried.error().message();
  EXPECT_EQ(*tried, fmt::format("error {}", kRemoteGoAway));

  Status ours = RunExchanges(peer->session(), 2, 5000, 0x0e000000);
  EXPECT_TRUE(ours) << ours.error().message();
  EXPECT_TRUE(peer->FinishCleanly());
}

// Our Reset reaches the peer as a reset of that stream only.
TEST_P(YamuxSessionInterop, OurResetFailsThePeersRead) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  const auto data = PatternBytes(9, 5000);
  auto stream = OpenWith(peer->session(), kModeResetWatch, data);
  ASSERT_TRUE(stream);
  std::array<std::uint8_t, 1> ready{};
  ASSERT_TRUE(ReadFull(*stream, ready));
  ASSERT_EQ(ready[0], 'r');
  ASSERT_TRUE(stream->Reset());

  auto outcome = peer->Command("waitreset");
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_THAT(*outcome, StartsWith("ok "));
  EXPECT_THAT(*outcome, EndsWith(" connection reset"));

  std::array<std::uint8_t, 8> buf{};
  auto written = stream->Write(buf);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrorKind::kClosed)) << written.error().message();
  auto read = stream->Read(buf);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kClosed)) << read.error().message();

  Status after = RunExchanges(peer->session(), 1, 1000, 0x0f000000);
  EXPECT_TRUE(after) << after.error().message();
  EXPECT_TRUE(peer->FinishCleanly());
}

// The peer writes into a stream until its window is full; our Reset (after
// reading a little) must release its blocked write with a reset.
TEST_P(YamuxSessionInterop, OurResetReleasesAWriterBlockedOnTheWindow) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  auto outcome = peer->Command("flood");
  ASSERT_TRUE(outcome) << outcome.error().message();
  long long written = 0;
  ASSERT_EQ(std::sscanf(outcome->c_str(), "ok %lld", &written), 1) << *outcome;
  EXPECT_GE(written, static_cast<long long>(kFloodBytesBeforeReset));
  EXPECT_THAT(*outcome, EndsWith(" connection reset"));
  EXPECT_TRUE(peer->FinishCleanly());
}

// A peer that accepts one waiting stream at most resets the next ones; our
// streams then fail with "stream reset" while the session lives on.
TEST_P(YamuxSessionInterop, PeerResetFailsOurStream) {
  auto peer = StartPeer({"-backlog", "1", "-noaccept"}, NodeConfig(), /*control=*/false);
  ASSERT_TRUE(peer);
  // Opening sends the SYN; the answer may be a reset before anything else.
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto stream = peer->session().OpenStream(Background());
    ASSERT_TRUE(stream) << stream.error().message();
    (void)(*stream)->SetDeadline(Clock::now() + 60s);
    streams.push_back(std::move(*stream));
  }
  for (std::size_t i = 1; i < streams.size(); ++i) {
    std::array<std::uint8_t, 8> buf{};
    auto read = streams[i]->Read(buf);
    ASSERT_FALSE(read) << "stream " << streams[i]->StreamID() << " read " << *read << " bytes";
    EXPECT_THAT(read.error().message(), HasSubstr("stream reset"));
    auto written = streams[i]->Write(buf);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr("stream reset"));
  }
  auto rtt = peer->session().Ping();
  EXPECT_TRUE(rtt) << rtt.error().message();
  EXPECT_TRUE(peer->FinishCleanly());
}

// Keep-alive pings every 50 ms from both sides and round-trip measurement
// from ours: a quiet session stays up, and our measurement gets answers.
TEST_P(YamuxSessionInterop, ShortKeepAliveKeepsAQuietSessionUp) {
  Config config = NodeConfig();
  config.keepalive_interval = 50ms;
  config.measure_rtt_interval = 50ms;
  config.connection_write_timeout = 2s;
  auto peer = StartPeer({"-keepalive", "50ms", "-write-timeout", "2s"}, config);
  ASSERT_TRUE(peer);

  for (int i = 0; i < 200 && !peer->session().LastRTT(); ++i)
    std::this_thread::sleep_for(10ms);
  auto rtt = peer->session().LastRTT();
  ASSERT_TRUE(rtt) << "no round trip measured";
  EXPECT_GT(*rtt, Duration::zero());
  // About ten keep-alive rounds each way with nothing else on the link.
  std::this_thread::sleep_for(500ms);

  EXPECT_FALSE(peer->session().IsClosed());
  auto alive = peer->Command("streams");
  ASSERT_TRUE(alive) << alive.error().message();
  EXPECT_EQ(*alive, "ok 1");  // the control stream
  EXPECT_TRUE(peer->FinishCleanly());
}

// A peer that stops answering (the process is stopped) misses our
// keep-alive and the session ends by itself.
TEST_P(YamuxSessionInterop, MissedKeepAliveEndsTheSession) {
  Config config = NodeConfig();
  config.keepalive_interval = 50ms;
  config.connection_write_timeout = 300ms;
  auto peer = StartPeer({}, config);
  ASSERT_TRUE(peer);
  auto rtt = peer->session().Ping();
  ASSERT_TRUE(rtt) << rtt.error().message();

  peer->process().Signal(SIGSTOP);
  const bool ended = peer->session().Done()->WaitFor(20s);
  peer->process().Signal(SIGCONT);
  ASSERT_TRUE(ended) << "the session outlived a silent peer";
  EXPECT_TRUE(peer->session().IsClosed());
  EXPECT_TRUE(peer->session().CloseReason().has_value());
}

INSTANTIATE_TEST_SUITE_P(Roles, YamuxSessionInterop,
                         ::testing::Values(Role::kClient, Role::kServer),
                         [](const auto& info) { return RoleName(info.param); });

}  // namespace
}  // namespace ostrel::yamux::interop
