#pragma once

// Base58 text with the Bitcoin alphabet, the form in which node IDs and
// private keys are written. Each leading zero byte is one leading '1'.
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel {

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Empty bytes encode as empty text.
std::string Base58Encode(std::span<const uint8_t> bytes);

// Refuses any character outside the alphabet ("invalid base58 character '0'")
// and the empty text: no identity or key is ever empty, so an empty text is
// a missing value rather than zero bytes, and callers can tell the two apart.
Result<std::vector<uint8_t>> Base58Decode(std::string_view text);

}  // namespace ostrel
