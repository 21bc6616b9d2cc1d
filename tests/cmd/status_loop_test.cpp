/*
 * Tests the parts of the node's periodic status report: the one-line system summary, the clock
 * text, a single round that queries each configured peer, and the loop that prints a banner and
 * then one round per period until cancelled. Peers and their statuses come from a table-backed
 * StatusSource. Pings come from a fake connection manager that answers from a map and records each
 * timeout it is given. The loop runs on its own thread against a manual clock, and a stream buffer
 * that counts flushes lets the test wait for each round before moving time forward.
 */
#include "cmd/status_loop.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer_service.h"
#include "support/fake_connection_manager.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

// Answers pings from a table; peers not in it fail like an unreachable one.
class PingTable : public test_support::FakeConnectionManager {
 public:
  explicit PingTable(std::map<std::string, Duration> rtts) : rtts_(std::move(rtts)) {}
  Result<Duration> Ping(const std::string& peerId, Duration timeout) override {
    {
      std::lock_guard lock(mu_);
      // Each timeout is recorded before the lookup, so failed pings are counted too. The lock
      // guards the list against a reader on another thread.
      timeouts_.push_back(timeout);
    }
    auto it = rtts_.find(peerId);
    // Peers missing from the table fail with this text, which the round prints after "Failed".
    if (it == rtts_.end()) return Failf("ping timeout after {}", "2s");
    return it->second;
  }
  std::vector<Duration> Timeouts() const {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  const std::map<std::string, Duration> rtts_;
  mutable std::mutex mu_;
  std::vector<Duration> timeouts_;
};

class TableSource : public StatusSource {
 public:
  // Peers in this order; a peer without a status fails its query.
  std::vector<std::string> peers;
  // A peer listed in peers but missing here makes GetPeerStatus fail, which brings out the round's
  // error line.
  std::map<std::string, types::PeerConnectionStatus> statuses;
  // When this is left null, a round does not ping linked peers, as a later test expects.
  std::shared_ptr<types::ConnectionManager> connMgr;

  std::vector<config::PeerConfig> PeerRoutes() const override {
    std::vector<config::PeerConfig> result;
    for (const auto& id : peers) {
      config::PeerConfig peer;
      peer.id = id;
      result.push_back(peer);
    }
    return result;
  }
  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) const override {
    auto it = statuses.find(peerId);
    if (it == statuses.end()) return Failf("connection manager not initialized");
    return it->second;
  }
  std::shared_ptr<types::ConnectionManager> ConnMgr() const override { return connMgr; }
};

TEST(SystemStatusLineTest, RendersListsCountsAndFlags) {
  struct Case {
    types::SystemStatus status;
    std::string want;
  };
  // SystemStatus fields are, in order, the interface name, the peer IDs, the route count, the
  // relay flag and the NAT flag. active_peers is the length of the ID list, and the IDs are joined
  // by spaces.
  const Case cases[] = {
      {{},
       "System Status: tun_interface=, active_peers=0, peers=[], active_routes=0, "
       "relay_enabled=false, nat_traversal_enabled=false"},
      {{"ostrel0", {"5Hq", "9Zx"}, 3, true, true},
       "System Status: tun_interface=ostrel0, active_peers=2, peers=[5Hq 9Zx], active_routes=3, "
       "relay_enabled=true, nat_traversal_enabled=true"},
      {{"tun0", {"5Hq"}, 1, false, true},
       "System Status: tun_interface=tun0, active_peers=1, peers=[5Hq], active_routes=1, "
       "relay_enabled=false, nat_traversal_enabled=true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemStatusLine(c.status), c.want);
  }
}

TEST(LocalClockTextTest, TwoDigitsEachOnTheLocalClock) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::time_t seconds;
    const char* want;
  };
  // Only the time of day is printed, so 2 days plus 23:59:59 shows as 23:59:59. Setting TZ to UTC
  // makes the local clock match the epoch seconds.
  const Case cases[] = {
      {0, "00:00:00"},
      {13 * 3600 + 5 * 60 + 9, "13:05:09"},
      {2 * 86400 + 23 * 3600 + 59 * 60 + 59, "23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalClockText(WallClock::from_time_t(c.seconds)), c.want) << c.seconds;
  }
}

TEST(PrintStatusRoundTest, NoPeersPrintsNothing) {
  TableSource source;
  std::ostringstream out;
  // With no peers, not even the round header is written.
  PrintStatusRound(source, out, "10:00:00");
  EXPECT_EQ(out.str(), "");
}

TEST(PrintStatusRoundTest, EachPeerByHowItIsReached) {
  auto pings = std::make_shared<PingTable>(std::map<std::string, Duration>{
      {"peerDirect", 12500us},
  });
  TableSource source;
  source.peers = {"peerDirect", "peerRelayed", "peerDown", "peerUnknown", "peerOther"};
  // Each status gives a state, a best address and a list of addresses. The expected output shows
  // only the state and, for linked peers, the best address.
  source.statuses = {
      {"peerDirect", {"P2P", "tcp://192.0.2.10:51000", {"tcp://192.0.2.10:51000"}}},
      {"peerRelayed", {"Relay", "relay://192.0.2.20:9090", {}}},
      {"peerDown", {"Disconnected", "", {}}},
      // Only exactly "P2P" and "Relay" count as linked.
      {"peerOther", {"p2p", "tcp://192.0.2.30:51000", {}}},
  };
  source.connMgr = pings;
  std::ostringstream out;
  // Linked peers get their best address and a ping line: 12500us prints as 12.5ms, and a failed
  // ping prints its error in brackets. Other states print only their status, and a failed status
  // query prints its error instead.
  PrintStatusRound(source, out, "14:03:59");
  EXPECT_EQ(out.str(),
            "\n--- Status Check at 14:03:59 ---\n"
            "Peer peerDirect: Status=P2P\n"
            "  Best Addr: tcp://192.0.2.10:51000\n"
            "  Ping: 12.5ms\n"
            "Peer peerRelayed: Status=Relay\n"
            "  Best Addr: relay://192.0.2.20:9090\n"
            "  Ping: Failed (ping timeout after 2s)\n"
            "Peer peerDown: Status=Disconnected\n"
            "Peer peerUnknown: Error getting status: connection manager not initialized\n"
            "Peer peerOther: Status=p2p\n");
  // Only the two linked peers were pinged, each with a 2s timeout.
  EXPECT_EQ(pings->Timeouts(), (std::vector<Duration>{2s, 2s}));
}

TEST(PrintStatusRoundTest, LinkedPeerWithoutConnectionManagerIsNotPinged) {
  TableSource source;
  source.peers = {"peerDirect"};
  source.statuses = {{"peerDirect", {"P2P", "kcp://192.0.2.10:51001", {}}}};
  std::ostringstream out;
  // With no connection manager, the linked peer prints its address but no ping line.
  PrintStatusRound(source, out, "09:08:07");
  EXPECT_EQ(out.str(),
            "\n--- Status Check at 09:08:07 ---\n"
            "Peer peerDirect: Status=P2P\n"
            "  Best Addr: kcp://192.0.2.10:51001\n");
}

// Collects what is written and counts flushes, so that a test can wait for
// the loop's thread to finish a round; the text is read once the thread is
// joined.
class FlushCounter : public std::stringbuf {
 public:
  // Returns false if the count is not reached within 10s, so a stuck loop fails the test instead
  // of hanging it.
  bool WaitForFlushes(int count) {
    std::unique_lock lock(mu_);
    return flushed_.wait_for(lock, 10s, [&] { return flushes_ >= count; });
  }

 protected:
  // Flushing an ostream calls sync on its buffer, so each flush raises the count and wakes any
  // waiter.
  int sync() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    flushed_.notify_all();
    return 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable flushed_;
  int flushes_ = 0;
};

TEST(RunStatusLoopTest, BannerThenOneRoundPerPeriodUntilCancelled) {
  ManualTimeSource clock;
  TableSource source;
  source.peers = {"peerDown"};
  source.statuses = {{"peerDown", {"Disconnected", "", {}}}};
  FlushCounter buffer;
  std::ostream out(&buffer);
  int rounds = 0;
  // clockText is called once per round and numbers the rounds, so the output shows exactly which
  // rounds were printed.
  StatusLoopOptions options{.out = &out, .period = 30s, .time = &clock, .clockText = [&] {
                              return fmt::format("round{}", ++rounds);
                            }};
  auto ctx = WithCancel(Background());
  std::thread loop([&] { RunStatusLoop(*ctx, source, options); });

  // The first flush is the banner, written before any round.
  ASSERT_TRUE(buffer.WaitForFlushes(1));
  // Waiting until the loop has a pending timer makes sure the advance below fires that timer and
  // is not missed.
  ASSERT_TRUE(clock.WaitForPending(1, 10s));
  clock.Advance(30s);
  // Each advance of one period brings one round and one flush. No round runs before the first
  // period ends.
  ASSERT_TRUE(buffer.WaitForFlushes(2));
  clock.Advance(30s);
  ASSERT_TRUE(buffer.WaitForFlushes(3));
  // The loop is cancelled after round two, so a third round must not appear. The text is read only
  // after join, once the loop thread can no longer write.
  ctx->Cancel();
  loop.join();

  EXPECT_EQ(buffer.str(),
            "Demo loop started: checking peers every 5s...\n"
            "\n--- Status Check at round1 ---\n"
            "Peer peerDown: Status=Disconnected\n"
            "\n--- Status Check at round2 ---\n"
            "Peer peerDown: Status=Disconnected\n");
}

TEST(RunStatusLoopTest, WithoutPeersOnlyTheBanner) {
  ManualTimeSource clock;
  TableSource source;
  FlushCounter buffer;
  std::ostream out(&buffer);
  StatusLoopOptions options{.out = &out, .period = 30s, .time = &clock, .clockText = {}};
  auto ctx = WithCancel(Background());
  std::thread loop([&] { RunStatusLoop(*ctx, source, options); });

  ASSERT_TRUE(clock.WaitForPending(1, 10s));
  clock.Advance(30s);
  // A round without peers writes nothing but still flushes, so the second flush marks its end.
  ASSERT_TRUE(buffer.WaitForFlushes(2));
  ctx->Cancel();
  loop.join();
  // Only the banner appears.
  EXPECT_EQ(buffer.str(), "Demo loop started: checking peers every 5s...\n");
}

}  // namespace
}  // namespace ostrel::cmd
