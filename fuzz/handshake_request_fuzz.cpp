// Input: byte 0 is how many bytes the connection hands out per read (0: all
// it has); the rest is what a dialler sends first on a new link, in the clear:
// a 4-byte big-endian length N, N bytes of node ID, a 4-byte big-endian length
// T, T bytes of token, and whatever follows (ignored). Anyone who can reach
// the port controls these bytes, so the reader must never trust a length.
//
// Reading from the connection and parsing from memory must agree on the
// outcome and the error text; an accepted request must hold exactly the bytes
// its lengths framed, within the limits, and writing it back must give the
// same bytes again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "buffer/byte_pool.h"
#include "connection/handshake_wire.h"
#include "memory_conn.h"

namespace {

using ostrel::fuzzing::MemoryConn;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshake request: %s\n", what);
  std::abort();
}

std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const std::span<const std::uint8_t> wire(data + 1, size - 1);

  const auto parsed = ostrel::connection::ParseHandshakeRequest(wire);
  MemoryConn conn(std::vector<std::uint8_t>(wire.begin(), wire.end()), chunk);
  const auto read = ostrel::connection::ReadHandshakeRequest(conn);

  if (parsed.has_value() != read.has_value()) fail("parsing and reading disagree on the outcome");
  if (!parsed) {
    if (parsed.error().message() != read.error().message()) {
      std::fprintf(stderr, "parse: %s\nread:  %s\n", parsed.error().message().c_str(),
                   read.error().message().c_str());
      fail("parsing and reading fail with different texts");
    }
    return 0;
  }
  if (parsed->peerId != read->peerId || parsed->token != read->token) {
    fail("parsing and reading give different requests");
  }

  // Accepted: both lengths and their fields were present and within limits.
  if (wire.size() < 4) fail("accepted a request without a node ID length");
  const std::size_t idSize = readBigEndian32(wire);
  if (idSize != parsed->peerId.size()) fail("node ID size differs from its length field");
  if (idSize == 0 || idSize > ostrel::connection::kMaxHandshakePeerIdSize) {
    fail("node ID length outside the limits was accepted");
  }
  if (wire.size() < 8 + idSize) fail("accepted a request whose token length is missing");
  const std::size_t tokenSize = readBigEndian32(wire.subspan(4 + idSize));
  if (tokenSize != parsed->token.size()) fail("token size differs from its length field");
  if (tokenSize == 0 || tokenSize > ostrel::connection::kMaxHandshakeTokenSize) {
    fail("token length outside the limits was accepted");
  }
  const std::size_t total = 8 + idSize + tokenSize;
  if (wire.size() < total) fail("accepted a request longer than the input");
  // Compared as bytes: a node ID may hold any byte, and char may be signed.
  if (std::memcmp(parsed->peerId.data(), wire.data() + 4, idSize) != 0) {
    fail("node ID bytes differ from the input");
  }
  if (!std::equal(parsed->token.begin(), parsed->token.end(),
                  wire.begin() + static_cast<std::ptrdiff_t>(8 + idSize))) {
    fail("token bytes differ from the input");
  }

  auto pool = ostrel::buffer::NewBytePool();
  MemoryConn out({}, 1);
  if (!ostrel::connection::WriteHandshakeRequest(out, *pool, parsed->peerId, parsed->token)) {
    fail("an accepted request cannot be written back");
  }
  if (!std::equal(out.written().begin(), out.written().end(), wire.begin(),
                  wire.begin() + static_cast<std::ptrdiff_t>(total))) {
    fail("writing the request back gives other bytes");
  }
  return 0;
}
