// Input: the fuzz input is used twice. As text it is a Base58 string as node
// IDs and private keys are written (Bitcoin alphabet, each leading '1' one
// zero byte); as bytes it is a value to encode. Decoding a text that is
// accepted and encoding the result must give back the very same text: the
// leading '1's come back as the zero bytes they stand for, and the digits
// after them start with a non-zero digit, so no text has a second spelling.
// Any non-empty byte string must come back from encode-then-decode; the
// empty one encodes to the empty text, which decoding refuses on purpose.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base58.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);

  const ostrel::Result<std::vector<uint8_t>> decoded = ostrel::Base58Decode(text);
  if (decoded) {
    // Every character carries less than one byte of information.
    if (decoded->size() > text.size()) fail("decoded value longer than its text", text);
    if (ostrel::Base58Encode(*decoded) != text) fail("decode then encode changed the text", text);
  } else if (decoded.error().kind() != ostrel::ErrorKind::kInvalidArgument) {
    fail("decode failed with an unexpected kind of error", decoded.error().message());
  }

  const std::string encoded = ostrel::Base58Encode(bytes);
  if (size == 0) {
    if (!encoded.empty()) fail("empty bytes encoded as non-empty text", encoded);
    return 0;
  }
  const ostrel::Result<std::vector<uint8_t>> back = ostrel::Base58Decode(encoded);
  if (!back) fail("encoded text does not decode", back.error().message());
  if (*back != std::vector<uint8_t>(bytes.begin(), bytes.end())) {
    fail("encode then decode changed the bytes; text", encoded);
  }
  return 0;
}
