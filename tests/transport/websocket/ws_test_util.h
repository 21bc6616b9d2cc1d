#pragma once

// Pieces shared by the WebSocket tests: frames built and read byte by byte
// here, independently of the codec under test, and a listener with a waiting
// Accept for the dialling tests.

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/net_test_util.h"
#include "base/net/tcp.h"
#include "transport/websocket/transport.h"

namespace ostrel::transport::websocket::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ToBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One frame as the wire carries it. `opcode` is the raw 4-bit value, so that
// tests can send ones the codec does not know; `firstByteExtra` sets
// reserved bits.
inline Bytes EncodeFrame(std::uint8_t opcode, const Bytes& payload, bool fin = true,
                         std::optional<std::array<std::uint8_t, 4>> mask = std::nullopt,
                         std::uint8_t firstByteExtra = 0) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>((fin ? 0x80 : 0) | firstByteExtra | opcode));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(maskBit | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  if (mask) out.insert(out.end(), mask->begin(), mask->end());
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(mask ? static_cast<std::uint8_t>(payload[i] ^ (*mask)[i % 4]) : payload[i]);
  return out;
}

inline constexpr std::array<std::uint8_t, 4> kMask = {0x37, 0xfa, 0x21, 0x3d};

struct ReceivedFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  Bytes payload;  // unmasked
};

// Reads one whole frame from a raw connection.
inline Result<ReceivedFrame> ReadFrame(net::Conn& conn) {
  auto head = net::testing::ReadExactly(conn, 2);
  if (!head) return Fail(head.error());
  ReceivedFrame f;
  f.fin = ((*head)[0] & 0x80) != 0;
  f.opcode = (*head)[0] & 0x0F;
  f.masked = ((*head)[1] & 0x80) != 0;
  std::uint64_t n = (*head)[1] & 0x7F;
  if (n >= 126) {
    auto ext = net::testing::ReadExactly(conn, n == 126 ? 2 : 8);
    if (!ext) return Fail(ext.error());
    n = 0;
    for (std::uint8_t b : *ext)
      n = (n << 8) | b;
  }
  Bytes key;
  if (f.masked) {
    auto k = net::testing::ReadExactly(conn, 4);
    if (!k) return Fail(k.error());
    key = *k;
  }
  auto payload = net::testing::ReadExactly(conn, n);
  if (!payload) return Fail(payload.error());
  f.payload = std::move(*payload);
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] ^= key[i % 4];
  }
  return f;
}

inline Status WriteAll(net::Conn& conn, const Bytes& bytes) {
  auto n = conn.Write(bytes);
  if (!n) return Fail(n.error());
  return Ok();
}

// A WebSocket listener on loopback with an Accept already waiting, so that
// the next dial is handed over.
struct ListeningServer {
  Transport transport;
  std::unique_ptr<net::Listener> listener;
  std::future<Result<std::unique_ptr<net::Conn>>> accepted;

  ListeningServer() {
    auto l = transport.Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    if (!l) return;
    listener = std::move(*l);
    AcceptNext();
  }
  ~ListeningServer() {
    if (listener) (void)listener->Close();
  }

  void AcceptNext() {
    accepted = net::testing::Async([l = listener.get()] { return l->Accept(); });
  }
  std::string HostPort() const { return listener->Addr().String(); }
  std::string Url(std::string_view path = "/") const {
    return "ws://" + HostPort() + std::string(path);
  }
  // The accepted connection, or null after a test failure.
  std::unique_ptr<net::Conn> Take() {
    if (!net::testing::Finishes(accepted, [this] { (void)listener->Close(); })) {
      ADD_FAILURE() << "Accept did not return";
      return nullptr;
    }
    auto conn = accepted.get();
    EXPECT_TRUE(conn) << conn.error().message();
    return conn ? std::move(*conn) : nullptr;
  }
};

}  // namespace ostrel::transport::websocket::testing
