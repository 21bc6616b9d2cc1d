// Data through our multiplexer and the reference Go one, in both roles:
// many streams opened from both ends at once, megabytes through windows of
// different sizes on each side, and half-close.

#include <array>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "interop/yamux/exchange.h"
#include "interop/yamux/go_yamux_peer.h"

namespace ostrel::yamux::interop {
namespace {

class YamuxStreamsInterop : public ::testing::TestWithParam<Role> {
 protected:
  std::unique_ptr<GoYamuxPeer> StartPeer(std::vector<std::string> go_flags = {},
                                         Config config = NodeConfig(), bool control = true) {
    auto peer = GoYamuxPeer::Start({GetParam(), config, std::move(go_flags), control});
    EXPECT_TRUE(peer) << peer.error().message();
    return peer ? std::move(*peer) : nullptr;
  }
};

// Sixteen streams from each side at the same time, each carrying a little
// over one initial window both ways, so that every stream needs window
// updates while the others compete for the connection.
TEST_P(YamuxStreamsInterop, ManyStreamsFromBothSidesAtOnce) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  constexpr int kStreams = 16;
  constexpr std::size_t kBytes = 300007;

  Result<std::string> theirs = Failf("not run");
  std::thread go_opens(
      [&] { theirs = peer->Command(fmt::format("open {} {}", kStreams, kBytes)); });
  Status ours = RunExchanges(peer->session(), kStreams, kBytes, 0x0c000000);
  go_opens.join();

  EXPECT_TRUE(ours) << ours.error().message();
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, "ok");
  EXPECT_TRUE(peer->FinishCleanly());
}

// Our CloseWrite reaches the peer as the end of the stream while our side
// can still read: the echo is only sent once the peer has read our FIN.
TEST_P(YamuxStreamsInterop, HalfCloseLetsThePeerAnswerAfterOurEnd) {
  auto peer = StartPeer();
  ASSERT_TRUE(peer);
  auto stream = peer->session().OpenStream(Background());
  ASSERT_TRUE(stream) << stream.error().message();
  (void)(*stream)->SetDeadline(Clock::now() + std::chrono::seconds(60));
  const auto data = PatternBytes(77, 100000);
  const std::array<std::uint8_t, 1> mode{kModeEcho};
  ASSERT_TRUE((*stream)->Write(mode));
  ASSERT_TRUE((*stream)->Write(data));
  ASSERT_TRUE((*stream)->CloseWrite());

  auto written = (*stream)->Write(mode);
  EXPECT_FALSE(written) << "a write after CloseWrite went through";

  auto echoed = ReadToEnd(**stream);
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->size(), data.size());
  EXPECT_TRUE(*echoed == data) << "the echo differs from what was sent";
  EXPECT_TRUE((*stream)->Close());
  EXPECT_TRUE(peer->FinishCleanly());
}

INSTANTIATE_TEST_SUITE_P(Roles, YamuxStreamsInterop,
                         ::testing::Values(Role::kClient, Role::kServer),
                         [](const auto& info) { return RoleName(info.param); });

// Window limits on each side. The Go side grows its windows up to its
// maximum with large updates; ours grows up to max_stream_window. Either
// side overrunning the other's window ends the session with an error.
struct WindowCase {
  const char* name;
  unsigned go_max_window;
  std::uint32_t our_max_window;
};

constexpr WindowCase kWindowCases[] = {
    {"BothAtTheInitialWindow", 256 * 1024, 256 * 1024},
    {"OursLargerThanTheirs", 256 * 1024, 4 * 1024 * 1024},
    {"TheirsLargerThanOurs", 16 * 1024 * 1024, 256 * 1024},
    {"BothLarge", 16 * 1024 * 1024, 4 * 1024 * 1024},
};

class YamuxWindowInterop : public ::testing::TestWithParam<std::tuple<Role, WindowCase>> {};

TEST_P(YamuxWindowInterop, MegabytesBothWaysOnOneStreamEach) {
  const auto [role, window] = GetParam();
  Config config = NodeConfig();
  config.max_stream_window = window.our_max_window;
  auto peer =
      GoYamuxPeer::Start({role, config, {"-window", std::to_string(window.go_max_window)}, true});
  ASSERT_TRUE(peer) << peer.error().message();
  constexpr std::size_t kBytes = 8 * 1024 * 1024 + 13;

  Result<std::string> theirs = Failf("not run");
  std::thread go_opens([&] { theirs = (*peer)->Command(fmt::format("open 1 {}", kBytes)); });
  Status ours = RunExchanges((*peer)->session(), 1, kBytes, 0x0d000000);
  go_opens.join();

  EXPECT_TRUE(ours) << ours.error().message();
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(*theirs, "ok");
  EXPECT_TRUE((*peer)->FinishCleanly());
}

INSTANTIATE_TEST_SUITE_P(Windows, YamuxWindowInterop,
                         ::testing::Combine(::testing::Values(Role::kClient, Role::kServer),
                                            ::testing::ValuesIn(kWindowCases)),
                         [](const auto& info) {
                           return RoleName(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace ostrel::yamux::interop
