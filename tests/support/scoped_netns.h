#pragma once

// Test helper: a named network namespace of the test's own, entered by the
// calling thread for the helper's lifetime.
//
// The name is unique per process and instance ("ostrel-t<pid>-<n>"), so runs
// in parallel never collide. The constructor creates the namespace with
// `ip netns add`, brings its loopback up and moves the calling thread into it
// (threads it starts afterwards are born inside); the destructor moves the
// thread back and deletes the namespace, also when the test failed. Network
// namespaces belong to threads, not processes: other threads of the test
// binary stay where they were.
//
// Needs root. Use OSTREL_REQUIRE_ROOT() first in every test that makes one.

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::test_support {

// Skips the test, saying why, when the process is not root.
#define OSTREL_REQUIRE_ROOT()                                                     \
  do {                                                                            \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (TUN devices, namespaces)"; \
  } while (0)

struct CommandResult {
  int exitStatus = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh and collects its output.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    result.output.append(chunk.data(), n);
  }
  int status = ::pclose(pipe);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ScopedNetns {
 public:
  ScopedNetns() {
    static std::atomic<int> counter{0};
    name_ = fmt::format("ostrel-t{}-{}", ::getpid(), counter.fetch_add(1));
    CommandResult add = RunCommand(fmt::format("ip netns add {}", name_));
    if (add.exitStatus != 0) {
      ADD_FAILURE() << "ip netns add " << name_ << ": " << add.output;
      return;
    }
    created_ = true;
    RunCommand(fmt::format("ip -n {} link set lo up", name_));
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(fmt::format("/run/netns/{}", name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << name_;
    } else {
      entered_ = true;
    }
    if (target >= 0) ::close(target);
  }

  ~ScopedNetns() {
    if (entered_ && ::setns(original_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot leave namespace " << name_;
    }
    if (original_ >= 0) ::close(original_);
    if (created_) RunCommand(fmt::format("ip netns del {}", name_));
  }

  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return entered_; }

  // Runs `command` inside the namespace ("ip -j addr show dev tun0").
  CommandResult Run(const std::string& command) const {
    return RunCommand(fmt::format("ip netns exec {} {}", name_, command));
  }

 private:
  std::string name_;
  bool created_ = false;
  bool entered_ = false;
  int original_ = -1;
};

}  // namespace ostrel::test_support
