#pragma once

// Helpers for the TUN tests: the kernel's JSON view of links, addresses and
// routes, hand-built IPv4/UDP packets, and a guard that closes a device
// whose blocking read would otherwise wait for a packet that never comes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/packets.h"
#include "support/scoped_netns.h"

namespace ostrel::tun_test {

// Runs an `ip -j ...` command in the namespace and parses its output; a
// failing command gives a null value and a test failure.
inline nlohmann::json IpJson(const test_support::ScopedNetns& netns, const std::string& args) {
  auto result = netns.Run("ip -j " + args);
  if (result.exitStatus != 0) {
    ADD_FAILURE() << "ip -j " << args << ": " << result.output;
    return nullptr;
  }
  auto parsed = nlohmann::json::parse(result.output, nullptr, false);
  if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << result.output;
  return parsed;
}

// "local/prefixlen" of every address `ip -j addr show dev <name>` lists.
inline std::vector<std::string> KernelAddresses(const test_support::ScopedNetns& netns,
                                                const std::string& name) {
  std::vector<std::string> out;
  auto links = IpJson(netns, "addr show dev " + name);
  if (!links.is_array()) return out;
  for (const auto& link : links) {
    for (const auto& info : link.value("addr_info", nlohmann::json::array())) {
      out.push_back(info.at("local").get<std::string>() + "/" +
                    std::to_string(info.at("prefixlen").get<int>()));
    }
  }
  return out;
}

using test_support::BuildUdp4;
using test_support::InternetChecksum;

// Runs `rescue` (closing the device under test) unless disarmed within
// `limit`, so that a read waiting for packets that never arrive fails the
// test instead of hanging it. Disarm happens on destruction.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::function<void()> rescue)
      : thread_([this, limit, rescue = std::move(rescue)] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return disarmed_; })) {
            fired_ = true;
            lock.unlock();
            rescue();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace ostrel::tun_test
