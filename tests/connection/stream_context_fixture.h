#pragma once

// Shared set-up of the StreamContext tests: a stream context without a
// session over a RecordingStream, the pools it takes buffers from, and the
// frame encodings written independently of the code under test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/context.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/recording_conn.h"
#include "connection/stream_context.h"

namespace ostrel::connection::testing {

inline constexpr std::uint32_t kTestStreamID = 7;
inline constexpr char kTestPeer[] = "peer-A";

// A body pattern that differs between messages, so that swapped or cut
// messages show.
inline std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

inline void AppendBE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  StoreBE32(b, v);
  out.insert(out.end(), b, b + 4);
}

// A control message on the wire: type, body length, body, end marker.
inline std::vector<std::uint8_t> ControlFrame(const std::vector<std::uint8_t>& message) {
  std::vector<std::uint8_t> out{message[0]};
  AppendBE32(out, static_cast<std::uint32_t>(message.size() - 1));
  out.insert(out.end(), message.begin() + 1, message.end());
  AppendBE32(out, 0);
  return out;
}

// A data frame on the wire: length, packet.
inline std::vector<std::uint8_t> DataFrame(const std::vector<std::uint8_t>& packet) {
  std::vector<std::uint8_t> out;
  AppendBE32(out, static_cast<std::uint32_t>(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

class StreamContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<StreamContext> Make(StreamKind kind, DataHandler handler = nullptr) {
    auto s = std::make_shared<StreamContext>(parent, kTestPeer, nullptr, stream, kTestStreamID,
                                             kind, std::move(handler), bytes, packets);
    made.push_back(s);
    return s;
  }

  // A byte-pool message holding `content`.
  buffer::Buffer Message(const std::vector<std::uint8_t>& content) {
    buffer::Buffer b = bytes->Get(content.size());
    std::copy(content.begin(), content.end(), b.bytes().begin());
    return b;
  }

  // Waits (bounded) until the stream's token is cancelled, i.e. its loops
  // ended it.
  static bool Ended(const StreamContext& s) {
    return s.Context()->WaitFor(std::chrono::seconds(10));
  }

  void TearDown() override {
    for (auto& s : made)
      s->Close();
  }

  ContextPtr parent = WithCancel(Background());
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
  std::shared_ptr<buffer::BytePool> bytes = buffer::NewBytePool();
  std::shared_ptr<buffer::WaitPool> packets = buffer::NewPacketPool();
  std::vector<std::shared_ptr<StreamContext>> made;
};

}  // namespace ostrel::connection::testing
