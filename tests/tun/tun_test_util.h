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

// The one's-complement sum of 16-bit words used by the IPv4 header.
inline std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Writes an IPv4/UDP packet (header checksum set, UDP checksum 0) carrying
// `payload` into `out` from its start; returns its length.
inline std::size_t BuildUdp4(std::span<std::uint8_t> out, std::array<std::uint8_t, 4> source,
                             std::array<std::uint8_t, 4> destination, std::uint16_t sourcePort,
                             std::uint16_t destinationPort, std::span<const std::uint8_t> payload) {
  const std::size_t total = 20 + 8 + payload.size();
  std::fill(out.begin(), out.begin() + 28, 0);
  out[0] = 0x45;
  out[2] = static_cast<std::uint8_t>(total >> 8);
  out[3] = static_cast<std::uint8_t>(total);
  out[8] = 64;  // TTL
  out[9] = 17;  // UDP
  std::copy(source.begin(), source.end(), out.begin() + 12);
  std::copy(destination.begin(), destination.end(), out.begin() + 16);
  std::uint16_t checksum = InternetChecksum(out.first(20));
  out[10] = static_cast<std::uint8_t>(checksum >> 8);
  out[11] = static_cast<std::uint8_t>(checksum);
  out[20] = static_cast<std::uint8_t>(sourcePort >> 8);
  out[21] = static_cast<std::uint8_t>(sourcePort);
  out[22] = static_cast<std::uint8_t>(destinationPort >> 8);
  out[23] = static_cast<std::uint8_t>(destinationPort);
  out[24] = static_cast<std::uint8_t>((8 + payload.size()) >> 8);
  out[25] = static_cast<std::uint8_t>(8 + payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + 28);
  return total;
}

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
