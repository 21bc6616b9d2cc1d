#include "cmd/termination_signals.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;

// Every case runs in a child process of its own (a death test), started
// afresh so that it has no other thread: a signal sent to the process must
// reach only what the case sets up.
class TerminationSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when `sig` cancels the token, 3 when it does not within the time.
void ExitByWhetherSignalCancels(int sig, bool ignoredBefore) {
  // As for a node started in the background by a shell.
  if (ignoredBefore) std::signal(sig, SIG_IGN);
  auto signals = TerminationSignals::Install();
  if (!signals) std::_Exit(4);
  ::kill(::getpid(), sig);
  bool cancelled = (*signals)->Token()->WaitFor(10s);
  (*signals)->Release();
  std::_Exit(cancelled ? 0 : 3);
}

TEST_F(TerminationSignalsTest, EachTerminationSignalCancelsTheToken) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
    for (bool ignoredBefore : {false, true}) {
      SCOPED_TRACE(fmt::format("signal {}, ignored before: {}", sig, ignoredBefore));
      EXPECT_EXIT(ExitByWhetherSignalCancels(sig, ignoredBefore), ::testing::ExitedWithCode(0), "");
    }
  }
}

TEST_F(TerminationSignalsTest, SignalsDuringShutdownAreAbsorbed) {
  EXPECT_EXIT(
      {
        auto signals = TerminationSignals::Install();
        if (!signals) std::_Exit(4);
        ::kill(::getpid(), SIGTERM);
        if (!(*signals)->Token()->WaitFor(10s)) std::_Exit(3);
        // Shutdown is under way: neither of these may end the process, not
        // even once the signals have their default effect again.
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGQUIT);
        (*signals)->Release();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TerminationSignalsTest, AfterReleaseTheDefaultEffectIsBack) {
  EXPECT_EXIT(
      {
        auto signals = TerminationSignals::Install();
        if (!signals) std::_Exit(4);
        (*signals)->Release();
        ::kill(::getpid(), SIGTERM);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(TerminationSignalsTest, OtherSignalsAreLeftAlone) {
  EXPECT_EXIT(
      {
        auto signals = TerminationSignals::Install();
        if (!signals) std::_Exit(4);
        ::kill(::getpid(), SIGHUP);
        // SIGHUP is not blocked, so it strikes before kill returns.
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

}  // namespace
}  // namespace ostrel::cmd
