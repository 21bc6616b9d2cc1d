#pragma once

// Shared pieces of the socket tests: a connected TCP pair over loopback,
// bounded waits for work running on another thread, and byte patterns.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/tcp.h"

namespace ostrel::net::testing {

using namespace std::chrono_literals;

// How long a test waits for something that should happen promptly. Far above
// what a loaded machine needs: a wait that runs out is a hang, not slowness.
inline constexpr auto kGenerous = 10s;

// Runs `fn` on its own thread.
template <typename Fn>
auto Async(Fn fn) {
  return std::async(std::launch::async, std::move(fn));
}

template <typename T>
bool Finishes(std::future<T>& future) {
  return future.wait_for(kGenerous) == std::future_status::ready;
}

// As Finishes, but when the work is stuck, runs `unblock` (a Close) so that
// the test fails with a message instead of hanging on the future.
template <typename T, typename Unblock>
bool Finishes(std::future<T>& future, Unblock unblock) {
  if (Finishes(future)) return true;
  unblock();
  return false;
}

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return out;
}

// Reads until `n` bytes arrived or a read fails.
inline Result<std::vector<std::uint8_t>> ReadExactly(Conn& conn, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    auto r = conn.Read(std::span(out).subspan(got));
    if (!r) return Fail(r.error());
    got += *r;
  }
  return out;
}

struct TcpPair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpConn> client;  // the dialling side
  std::unique_ptr<TcpConn> server;  // the accepted side
};

inline TcpPair MakeTcpPair(std::string_view listenAddress = "127.0.0.1:0") {
  TcpPair pair;
  auto listener = ListenTCP(listenAddress);
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return pair;
  pair.listener = std::move(*listener);
  std::string target = pair.listener->endpoint().ip().IsUnspecified()
                           ? fmt::format("127.0.0.1:{}", pair.listener->endpoint().port())
                           : pair.listener->Addr().String();
  auto client = DialTCP(target, kGenerous);
  EXPECT_TRUE(client) << client.error().message();
  auto server = pair.listener->AcceptTCP();
  EXPECT_TRUE(server) << server.error().message();
  if (client) pair.client = std::move(*client);
  if (server) pair.server = std::move(*server);
  return pair;
}

}  // namespace ostrel::net::testing
