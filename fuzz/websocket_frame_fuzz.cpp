// Input: the bytes a WebSocket peer sends after the opening handshake,
// behind two bytes of settings. Byte 0: bit 0 chooses our role (0: client,
// so the peer's frames must be unmasked; 1: server, so they must be masked),
// bit 1 hands the first up to 64 bytes to the connection as read-ahead of the
// handshake, bits 2-7 are how many bytes the wrapped connection gives per
// read (plus 1). Byte 1 is the size of the reader's buffer (plus 1). The rest
// is the peer's stream: frames of any kind, valid or not, possibly cut short.
//
// The connection is read until it fails (a text message's refusal is skipped
// over, as a caller may). What it hands out must be exactly the payload of
// the binary messages a plain reading of the frames finds before the first
// broken frame, the close frame or the end of the input, including the part
// of a final binary frame that did arrive. Nothing may be allocated for a
// length field (the run's malloc limit would catch it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "memory_conn.h"
#include "transport/websocket/websocket_conn.h"

namespace {

using ostrel::fuzzing::MemoryConn;
using ostrel::transport::websocket::Role;
using ostrel::transport::websocket::WebSocketConn;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "websocket frame: %s\n", what);
  std::abort();
}

constexpr std::uint64_t kCap = 16u << 20;

// The binary payload bytes a reader should see, by a plain walk over the
// frames that stops at the first thing a peer may not send.
std::vector<std::uint8_t> ExpectedPayload(std::span<const std::uint8_t> in, bool server) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  bool inMessage = false;
  bool binary = false;
  std::uint64_t messageSize = 0;
  for (;;) {
    const std::size_t left = in.size() - at;
    if (left < 2) break;
    const std::uint8_t b0 = in[at];
    const std::uint8_t b1 = in[at + 1];
    const std::uint8_t op = b0 & 0x0F;
    const bool fin = (b0 & 0x80) != 0;
    const bool masked = (b1 & 0x80) != 0;
    const std::uint8_t len7 = b1 & 0x7F;
    if ((b0 & 0x70) != 0) break;
    if (!(op <= 2 || (op >= 8 && op <= 10))) break;
    const bool control = op >= 8;
    if (control && (!fin || len7 > 125)) break;
    const std::size_t lenBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + lenBytes + (masked ? 4 : 0);
    if (left < header) break;
    std::uint64_t len = len7;
    if (lenBytes > 0) {
      len = 0;
      for (std::size_t i = 0; i < lenBytes; ++i)
        len = (len << 8) | in[at + 2 + i];
      if (len >> 63) break;
    }
    if (control && left < header + len) break;
    if (masked != server) break;
    if (control) {
      if (op == 8) break;
      at += header + len;
      continue;
    }
    if (op == 0) {
      if (!inMessage) break;
      messageSize += len;
    } else {
      if (inMessage) break;
      binary = op == 2;
      messageSize = len;
    }
    if (messageSize > kCap) break;
    inMessage = !fin;
    const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(len, left - header));
    if (binary) {
      const std::uint8_t* key = &in[at + 2 + lenBytes];
      for (std::size_t i = 0; i < avail; ++i)
        out.push_back(masked ? in[at + header + i] ^ key[i % 4] : in[at + header + i]);
    }
    at += header + avail;
    if (avail < len) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool server = (data[0] & 1) != 0;
  const bool readAhead = (data[0] & 2) != 0;
  const std::size_t chunk = (data[0] >> 2) + 1u;
  const std::size_t readSize = data[1] + 1u;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  const std::size_t ahead = readAhead ? std::min<std::size_t>(64, stream.size()) : 0;
  auto raw = std::make_unique<MemoryConn>(
      std::vector<std::uint8_t>(stream.begin() + static_cast<long>(ahead), stream.end()), chunk);
  WebSocketConn ws(std::move(raw), server ? Role::kServer : Role::kClient, stream.first(ahead));

  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(readSize);
  bool ended = false;
  // Every read either hands out bytes or gets past at least one frame header.
  for (std::size_t i = 0; i <= stream.size() + 1; ++i) {
    auto n = ws.Read(buf);
    if (n) {
      if (*n == 0 || *n > buf.size()) fail("read returned a size out of range");
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      continue;
    }
    if (std::string_view(n.error().message()).starts_with("unexpected message type: ")) continue;
    ended = true;
    break;
  }
  if (!ended) fail("reads went on past the end of the input");
  if (got != ExpectedPayload(stream, server)) fail("payload differs from the binary frames");
  return 0;
}
