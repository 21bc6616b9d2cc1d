#pragma once

// Hex text to bytes for known-answer tables. Aborts on malformed text: a
// broken table is a bug in the test, not a case to report.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace ostrel::testing {

inline std::vector<uint8_t> Hex(std::string_view text) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    std::abort();
  };
  if (text.size() % 2 != 0) std::abort();
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view text) {
  const std::vector<uint8_t> bytes = Hex(text);
  if (bytes.size() != N) std::abort();
  std::array<uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The bytes first, first + 1, ... of length n (RFC test inputs are runs).
inline std::vector<uint8_t> ByteRun(uint8_t first, size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(first + i);
  return out;
}

}  // namespace ostrel::testing
