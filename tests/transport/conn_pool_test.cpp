#include "transport/conn_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/errors.h"
#include "logger/capture.h"

namespace ostrel::transport {
namespace {

using namespace std::chrono_literals;

// A connection that only counts how often it was closed and can be told to
// fail its close.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(int id, std::string closeError = {})
      : id_(id), closeError_(std::move(closeError)) {}

  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return Fail(net::EndOfStreamError());
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return data.size(); }
  Status Close() override {
    closes_.fetch_add(1);
    if (!closeError_.empty()) return Fail(Error(closeError_));
    return Ok();
  }
  net::Addr LocalAddr() const override { return {"fake", "local"}; }
  net::Addr RemoteAddr() const override { return {"fake", std::to_string(id_)}; }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }

  int id() const { return id_; }
  int closes() const { return closes_.load(); }

 private:
  const int id_;
  const std::string closeError_;
  std::atomic<int> closes_{0};
};

// Hands out FakeConns and keeps every one it made, so that a test can see
// what happened to connections the pool threw away.
class FakeDialer {
 public:
  ConnPool::DialFunc Func(std::string closeError = {}) {
    return [this, closeError]() -> Result<ConnPool::ConnPtr> {
      std::lock_guard lock(mu_);
      auto conn = std::make_shared<FakeConn>(static_cast<int>(made_.size()), closeError);
      made_.push_back(conn);
      return conn;
    };
  }
  static ConnPool::DialFunc Failing(std::string text) {
    return [text]() -> Result<ConnPool::ConnPtr> { return Fail(Error(text)); };
  }

  int dials() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(made_.size());
  }
  std::shared_ptr<FakeConn> made(int i) const {
    std::lock_guard lock(mu_);
    return made_.at(static_cast<std::size_t>(i));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FakeConn>> made_;
};

FakeConn& fake(const ConnPool::ConnPtr& conn) {
  return static_cast<FakeConn&>(*conn);
}

constexpr std::string_view kAddr = "tcp://10.0.0.1:4001";

TEST(ConnPool, UsersShareOneConnectionUntilTheLastRelease) {
  ConnPool pool;
  FakeDialer dialer;
  int actionRuns = 0;

  auto first = pool.GetConn(kAddr, dialer.Func());
  ASSERT_TRUE(first) << first.error().message();
  auto second = pool.GetConn(kAddr, dialer.Func());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(dialer.dials(), 1);
  EXPECT_EQ(first->get(), second->get());
  pool.RegisterCloseCallback(kAddr, [&] { ++actionRuns; });

  pool.ReleaseConn(kAddr);
  EXPECT_EQ(fake(*first).closes(), 0);
  EXPECT_EQ(actionRuns, 0);

  pool.ReleaseConn(kAddr);
  EXPECT_EQ(fake(*first).closes(), 1);
  EXPECT_EQ(actionRuns, 1);

  // Released too often: nothing left to close.
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(fake(*first).closes(), 1);
  EXPECT_EQ(actionRuns, 1);

  // The next user gets a fresh connection with no actions from the old one.
  auto third = pool.GetConn(kAddr, dialer.Func());
  ASSERT_TRUE(third);
  EXPECT_EQ(dialer.dials(), 2);
  EXPECT_NE(third->get(), first->get());
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(fake(*third).closes(), 1);
  EXPECT_EQ(actionRuns, 1);
}

TEST(ConnPool, AddressesAreSeparateEntries) {
  ConnPool pool;
  FakeDialer dialer;
  auto a = pool.GetConn("tcp://10.0.0.1:4001", dialer.Func());
  auto b = pool.GetConn("ws://10.0.0.1:4001", dialer.Func());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(dialer.dials(), 2);
  ASSERT_TRUE(pool.CloseConn("tcp://10.0.0.1:4001"));
  EXPECT_EQ(fake(*a).closes(), 1);
  EXPECT_EQ(fake(*b).closes(), 0);
}

TEST(ConnPool, CloseConnClosesForEveryUserAndRunsActionsInOrder) {
  ConnPool pool;
  FakeDialer dialer;
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  pool.RegisterCloseCallback(kAddr, [&] { order.push_back(1); });
  pool.RegisterCloseCallback(kAddr, [&] { order.push_back(2); });
  pool.RegisterCloseCallback(kAddr, [&] {
    // The connection is closed after its actions ran.
    EXPECT_EQ(dialer.made(0)->closes(), 0);
    order.push_back(3);
  });

  ASSERT_TRUE(pool.CloseConn(kAddr));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(dialer.made(0)->closes(), 1);

  // The other users' releases and a second close find nothing.
  pool.ReleaseConn(kAddr);
  pool.ReleaseConn(kAddr);
  EXPECT_TRUE(pool.CloseConn(kAddr));
  EXPECT_EQ(dialer.made(0)->closes(), 1);
  EXPECT_EQ(order.size(), 3u);
}

TEST(ConnPool, CloseErrorsAreLoggedAndReturnedByCloseConnOnly) {
  logger::ScopedLogCapture logs;
  ConnPool pool;
  FakeDialer dialer;

  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func("socket gone")));
  auto closed = pool.CloseConn(kAddr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "socket gone");
  EXPECT_EQ(logs.Count("Error closing connection: addr=tcp://10.0.0.1:4001, error=socket gone"),
            1u);

  // The last release closes too, and logs, but has no one to hand the error.
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func("socket gone again")));
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(dialer.made(1)->closes(), 1);
  EXPECT_EQ(
      logs.Count("Error closing connection: addr=tcp://10.0.0.1:4001, error=socket gone again"),
      1u);
}

TEST(ConnPool, FailedDialIsWrappedLoggedAndLeavesNoEntry) {
  logger::ScopedLogCapture logs;
  ConnPool pool;
  FakeDialer dialer;

  auto conn = pool.GetConn(kAddr, FakeDialer::Failing("connection refused"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "failed to dial tcp://10.0.0.1:4001: connection refused");
  EXPECT_EQ(logs.Count("Failed to dial: addr=tcp://10.0.0.1:4001, error=connection refused"), 1u);

  auto empty = pool.GetConn(kAddr, [] { return Result<ConnPool::ConnPtr>(nullptr); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "failed to dial tcp://10.0.0.1:4001: dial returned no connection");

  pool.RegisterCloseCallback(kAddr, [] { ADD_FAILURE() << "no entry should exist"; });
  EXPECT_EQ(logs.Count("RegisterCloseCallback: connection not found in pool: "
                       "addr=tcp://10.0.0.1:4001"),
            1u);
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  EXPECT_EQ(dialer.dials(), 1);
  ASSERT_TRUE(pool.CloseConn(kAddr));
}

TEST(ConnPool, EmptyAddressIsRefusedWithAWarning) {
  logger::ScopedLogCapture logs;
  ConnPool pool;
  FakeDialer dialer;

  auto conn = pool.GetConn("", dialer.Func());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "address cannot be empty");
  EXPECT_EQ(dialer.dials(), 0);

  auto closed = pool.CloseConn("");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "address cannot be empty");

  pool.ReleaseConn("");
  pool.RegisterCloseCallback("", [] { ADD_FAILURE() << "must not be kept"; });

  for (const char* line :
       {"GetConn called with empty address", "CloseConn called with empty address",
        "ReleaseConn called with empty address",
        "RegisterCloseCallback called with empty address"}) {
    EXPECT_EQ(logs.Count(line), 1u) << line;
  }
  for (const auto& line : logs.Lines())
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
}

TEST(ConnPool, UnknownAddressReleaseIsSilentAndRegisterWarns) {
  logger::ScopedLogCapture logs;
  ConnPool pool;
  pool.ReleaseConn(kAddr);
  EXPECT_TRUE(logs.Lines().empty());
  pool.RegisterCloseCallback(kAddr, [] {});
  EXPECT_EQ(logs.Count("RegisterCloseCallback: connection not found in pool: "
                       "addr=tcp://10.0.0.1:4001"),
            1u);
}

TEST(ConnPool, CloseActionsMayCallBackIntoThePool) {
  ConnPool pool;
  FakeDialer dialer;
  constexpr std::string_view kOther = "tcp://10.0.0.2:4001";
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  ASSERT_TRUE(pool.GetConn(kOther, dialer.Func()));

  ConnPool::ConnPtr redialed;
  pool.RegisterCloseCallback(kAddr, [&] {
    // Every operation takes the locks the closing call must not hold.
    auto again = pool.GetConn(kAddr, dialer.Func());
    ASSERT_TRUE(again);
    redialed = *again;
    pool.RegisterCloseCallback(kAddr, [] {});
    pool.ReleaseConn(kOther);
    EXPECT_TRUE(pool.CloseConn(kOther));
  });
  ASSERT_TRUE(pool.CloseConn(kAddr));

  EXPECT_EQ(dialer.made(0)->closes(), 1);
  EXPECT_EQ(dialer.made(1)->closes(), 1);
  // The re-dialled connection belongs to a new entry, untouched by the close.
  ASSERT_TRUE(redialed);
  EXPECT_EQ(fake(redialed).id(), 2);
  EXPECT_EQ(fake(redialed).closes(), 0);
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(fake(redialed).closes(), 1);
}

TEST(ConnPool, ReleaseFromACloseActionOfTheLastRelease) {
  ConnPool pool;
  FakeDialer dialer;
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  int runs = 0;
  pool.RegisterCloseCallback(kAddr, [&] {
    ++runs;
    pool.ReleaseConn(kAddr);
  });
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dialer.made(0)->closes(), 1);
}

// Two callers that find no connection both dial; the one that finishes
// second closes its own connection and shares the winner's.
TEST(ConnPool, ConcurrentDialsKeepOneConnection) {
  ConnPool pool;
  FakeDialer dialer;
  std::mutex mu;
  std::condition_variable arrived;
  int dialing = 0;
  auto inner = dialer.Func();
  // Each dial waits until the other has started, which only happens if the
  // pool dials with no lock held. The wait is bounded so that a pool that
  // serialises dials fails the count below instead of hanging.
  ConnPool::DialFunc rendezvous = [&]() -> Result<ConnPool::ConnPtr> {
    {
      std::unique_lock lock(mu);
      ++dialing;
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return dialing >= 2; });
    }
    return inner();
  };

  auto a = std::async(std::launch::async, [&] { return pool.GetConn(kAddr, rendezvous); });
  auto b = std::async(std::launch::async, [&] { return pool.GetConn(kAddr, rendezvous); });
  auto connA = a.get();
  auto connB = b.get();
  ASSERT_TRUE(connA && connB);

  EXPECT_EQ(dialer.dials(), 2);
  EXPECT_EQ(connA->get(), connB->get());
  auto& kept = fake(*connA);
  auto loser = dialer.made(1 - kept.id());
  EXPECT_EQ(loser->closes(), 1);
  EXPECT_EQ(kept.closes(), 0);

  // Both callers count as users.
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(kept.closes(), 0);
  pool.ReleaseConn(kAddr);
  EXPECT_EQ(kept.closes(), 1);
}

struct StressResult {
  int dials = 0;
  int closedOnce = 0;
  int handedClosed = 0;  // connections found closed while a user held them
  int registered = 0;
  int actionRuns = 0;
};

// Several threads getting and releasing a few addresses at once, some
// registering close actions and, with `withCloseConn`, some closing entries
// for everybody. Every address is closed at the end.
StressResult stress(bool withCloseConn) {
  ConnPool pool;
  FakeDialer dialer;
  const std::string addrs[] = {"tcp://10.0.0.1:1", "tcp://10.0.0.1:2", "kcp://10.0.0.1:3"};
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> actionRuns{0};
  std::atomic<int> registered{0};
  std::atomic<int> handedClosed{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& addr = addrs[static_cast<std::size_t>(i + t) % std::size(addrs)];
        auto conn = pool.GetConn(addr, dialer.Func());
        if (!conn) continue;
        if (fake(*conn).closes() != 0) handedClosed.fetch_add(1);
        if (i % 5 == 0) {
          pool.RegisterCloseCallback(addr, [&] { actionRuns.fetch_add(1); });
          registered.fetch_add(1);
        }
        std::this_thread::yield();
        if (fake(*conn).closes() != 0) handedClosed.fetch_add(1);
        if (withCloseConn && t == 0 && i % 3 == 0) {
          (void)pool.CloseConn(addr);
        } else {
          pool.ReleaseConn(addr);
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (const auto& addr : addrs)
    (void)pool.CloseConn(addr);

  StressResult r;
  r.dials = dialer.dials();
  for (int i = 0; i < r.dials; ++i)
    r.closedOnce += dialer.made(i)->closes() == 1 ? 1 : 0;
  r.handedClosed = handedClosed.load();
  r.registered = registered.load();
  r.actionRuns = actionRuns.load();
  return r;
}

TEST(ConnPool, ConcurrentGetAndReleaseNeverCloseAConnectionInUse) {
  StressResult r = stress(/*withCloseConn=*/false);
  ASSERT_GT(r.dials, 0);
  EXPECT_EQ(r.closedOnce, r.dials);
  EXPECT_EQ(r.handedClosed, 0);
  // A user that holds the connection registers on its live entry, so every
  // action runs, once.
  EXPECT_EQ(r.actionRuns, r.registered);
}

TEST(ConnPool, ConcurrentCloseConnClosesEachConnectionOnce) {
  StressResult r = stress(/*withCloseConn=*/true);
  ASSERT_GT(r.dials, 0);
  EXPECT_EQ(r.closedOnce, r.dials);
  // A CloseConn may pull the entry from under a user, so an action may find
  // no entry to join; none runs twice.
  EXPECT_LE(r.actionRuns, r.registered);
}

TEST(ConnPool, NotifyConnClosedForgetsTheEntryAndRunsItsActions) {
  ConnPool pool;
  FakeDialer dialer;
  int runs = 0;
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  ASSERT_TRUE(pool.GetConn(kAddr, dialer.Func()));
  pool.RegisterCloseCallback(kAddr, [&] { ++runs; });

  pool.NotifyConnClosed(kAddr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dialer.made(0)->closes(), 1);

  // The users' own releases find nothing of the dead connection.
  pool.ReleaseConn(kAddr);
  EXPECT_TRUE(pool.CloseConn(kAddr));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dialer.made(0)->closes(), 1);

  auto fresh = pool.GetConn(kAddr, dialer.Func());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(dialer.dials(), 2);
  pool.NotifyConnClosed("");
  pool.NotifyConnClosed("tcp://unknown:1");
  EXPECT_EQ(fake(*fresh).closes(), 0);
}

}  // namespace
}  // namespace ostrel::transport
