// Input: byte 0 chooses how many bytes each Read of the connection returns
// (1 + byte 0, so fields arrive split in every way); the rest is what a peer
// sends on a control stream after its kind byte: repeated messages of a type
// byte, then 4-byte big-endian chunk lengths each followed by that many bytes,
// closed by a zero length. The input is fed through the real StreamContext
// reading loop over an in-memory connection, and every message it queues is
// checked against an independent reading of the same bytes: each message is
// the type byte followed by one chunk, in order, never longer than
// 1 + 65 552 bytes; nothing else is queued; the loop ends at the end of the
// input or at the first oversized chunk.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "base/context.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/stream_context.h"
#include "logger/config.h"
#include "logger/setup.h"
#include "memory_conn.h"

namespace {

using ostrel::connection::kMaxControlChunk;
using Bytes = std::vector<std::uint8_t>;

// The messages a well-behaved reader takes from `wire`.
std::vector<Bytes> ExpectedMessages(std::span<const std::uint8_t> wire) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    const std::uint8_t type = wire[pos++];
    for (;;) {
      if (wire.size() - pos < 4) return out;
      const std::uint32_t length = ostrel::LoadBE32(wire.data() + pos);
      pos += 4;
      if (length == 0) break;
      if (length > kMaxControlChunk || wire.size() - pos < length) return out;
      Bytes message{type};
      message.insert(message.end(), wire.begin() + static_cast<std::ptrdiff_t>(pos),
                     wire.begin() + static_cast<std::ptrdiff_t>(pos + length));
      out.push_back(std::move(message));
      pos += length;
    }
  }
  return out;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "control_stream_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Keep the warnings about oversized chunks out of the fuzzer's output.
  static const bool quiet = [] {
    ostrel::logger::Config config = ostrel::logger::DefaultConfig();
    config.level = "fatal";
    return ostrel::logger::Init(&config).has_value();
  }();
  (void)quiet;

  const std::span<const std::uint8_t> wire(data + 1, size - 1);
  const std::vector<Bytes> expected = ExpectedMessages(wire);

  static const auto bytePool = ostrel::buffer::NewBytePool();
  static const auto packetPool = ostrel::buffer::NewPacketPool();
  auto conn = std::make_shared<ostrel::fuzzing::MemoryConn>(Bytes(wire.begin(), wire.end()),
                                                            std::size_t{data[0]} + 1);
  auto stream = std::make_shared<ostrel::connection::StreamContext>(
      ostrel::Background(), "fuzz-peer", nullptr, conn, 1, ostrel::connection::kStreamKindControl,
      nullptr, bytePool, packetPool);
  stream->StartLoops();

  // Take messages while the loop runs (it waits when the queue is full);
  // once its token ends, everything it queued is in the queue.
  std::vector<Bytes> got;
  auto* queue = stream->ReadCh();
  for (;;) {
    auto message = queue->Recv(*stream->Context());
    if (!message) break;
    got.emplace_back(message->bytes().begin(), message->bytes().end());
  }
  while (auto message = queue->TryRecv()) {
    got.emplace_back(message->bytes().begin(), message->bytes().end());
  }
  if (!stream->Context()->WaitFor(std::chrono::seconds(30))) Die("loop did not end");

  if (got.size() != expected.size()) Die("message count differs");
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].size() > kMaxControlChunk + 1) Die("message longer than a chunk");
    if (got[i] != expected[i]) Die("message differs");
  }
  stream->Close();
  return 0;
}
