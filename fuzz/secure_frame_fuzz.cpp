// Input: a script for the byte stream a secure channel reads. Byte 0 is how
// many bytes the wrapped connection hands out per read (0: all it has), byte
// 1 the size of the reader's buffer (0: 64 KiB). The rest is a list of items,
// each a control byte, a 2-byte big-endian length n and n bytes (fewer at the
// end of the input). An item with an even control byte is plaintext that a
// dialling-side channel under the same key seals onto the stream, so valid
// records reach the opening code; an odd one is raw bytes put on the stream
// as they are: forged headers, short or oversized lengths, garbage.
//
// The accepting side must hand out exactly the plaintext of the sealed items
// that come before the first raw bytes, never a byte more, and then fail;
// with no raw bytes it must end with the connection's end of stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/secure_conn.h"
#include "memory_conn.h"

namespace {

using ostrel::fuzzing::MemoryConn;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "secure frame: %s\n", what);
  std::abort();
}

constexpr std::array<std::uint8_t, 32> kKey = {
    0x42, 0x13, 0x37, 0x00, 0xfe, 0x01, 0x99, 0x5a, 0x42, 0x13, 0x37, 0x00, 0xfe, 0x01, 0x99, 0x5a,
    0x42, 0x13, 0x37, 0x00, 0xfe, 0x01, 0x99, 0x5a, 0x42, 0x13, 0x37, 0x00, 0xfe, 0x01, 0x99, 0x5a};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] == 0 ? std::numeric_limits<std::size_t>::max() : data[0];
  const std::size_t readSize = data[1] == 0 ? 65536 : data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  // The dialling side seals into a connection whose written bytes become
  // the stream.
  auto sealerConn = std::make_unique<MemoryConn>(std::vector<std::uint8_t>{}, 1);
  MemoryConn& sealed = *sealerConn;
  auto sealer = ostrel::crypto::WrapConn(std::move(sealerConn), kKey, /*isClient=*/true);
  if (!sealer) fail("cannot wrap the sealing side");

  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> expected;
  bool corrupted = false;
  while (rest.size() >= 3) {
    const bool raw = (rest[0] & 1) != 0;
    std::size_t n = (std::size_t{rest[1]} << 8) | rest[2];
    rest = rest.subspan(3);
    n = std::min(n, rest.size());
    const std::span<const std::uint8_t> body = rest.first(n);
    rest = rest.subspan(n);
    if (raw) {
      stream.insert(stream.end(), body.begin(), body.end());
      corrupted = corrupted || n > 0;
      continue;
    }
    if (n == 0) continue;
    if (!(*sealer)->Write(body)) fail("sealing failed");
    stream.insert(stream.end(), sealed.written().begin(), sealed.written().end());
    sealed.written().clear();
    if (!corrupted) expected.insert(expected.end(), body.begin(), body.end());
  }

  auto opener = ostrel::crypto::WrapConn(std::make_unique<MemoryConn>(std::move(stream), chunk),
                                         kKey, /*isClient=*/false);
  if (!opener) fail("cannot wrap the opening side");
  std::vector<std::uint8_t> buf(readSize);
  std::vector<std::uint8_t> got;
  ostrel::Result<std::size_t> n = 0;
  // Ends: every successful read adds at least one byte, and no more than
  // `expected` holds may arrive.
  while ((n = (*opener)->Read(buf))) {
    if (*n == 0) fail("read returned no bytes though no empty record was sealed");
    if (*n > buf.size()) fail("read claims more bytes than the buffer holds");
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (got.size() > expected.size()) fail("handed out more plaintext than was sealed");
  }
  if (got != expected) fail("plaintext differs from what was sealed");
  if (!corrupted && !n.error().Is(ostrel::ErrorKind::kEndOfStream)) {
    std::fprintf(stderr, "error: %s\n", n.error().message().c_str());
    fail("a clean stream did not end with end of stream");
  }
  return 0;
}
