#pragma once

// HMAC-SHA256 over a message given in parts, and HKDF-SHA256 (RFC 5869) built
// on it: extract with a salt (an empty salt stands for 32 zero bytes), then
// expand with an info string to any length up to 255 * 32 bytes.
//
// Pure functions; callable from any thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "base/error.h"

namespace ostrel::crypto {

inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kHkdfMaxOutput = 255 * kSha256Size;

// HMAC-SHA256(key, parts[0] || parts[1] || ...), without joining the parts.
std::array<uint8_t, kSha256Size> HmacSha256(std::span<const uint8_t> key,
                                            std::initializer_list<std::span<const uint8_t>> parts);

// The pseudorandom key: HMAC(salt, ikm).
std::array<uint8_t, kSha256Size> HkdfExtract(std::span<const uint8_t> salt,
                                             std::span<const uint8_t> ikm);

// Fills `out` with the first out.size() bytes of T(1) || T(2) || ...
// Fails (and leaves `out` zeroed) when more than kHkdfMaxOutput bytes are asked.
Status HkdfExpand(std::span<const uint8_t, kSha256Size> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out);

// Extract then expand.
Status Hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
            std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace ostrel::crypto
