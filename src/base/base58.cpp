/*
 * Converts between bytes and base58 text by long base conversion. Each input symbol is folded into
 * a growing little-endian digit vector by multiply-and-carry, and the vector is then written out
 * in reverse. Leading zero bytes and leading alphabet[0] characters are counted apart and map one
 * to one, because they vanish from the numeric value. Decoding finds each character's value in a
 * table built at compile time from the alphabet.
 */
#include "base/base58.h"

#include <array>

namespace ostrel {
namespace {

// Character to digit value; -1 outside the alphabet.
constexpr std::array<int8_t, 256> makeDigitTable() {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase58Alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDigitOf = makeDigitTable();

std::string describeCharacter(char ch) {
  const auto byte = static_cast<unsigned char>(ch);
  // Control and non-ASCII bytes are shown as a two-digit hex escape, so the error message stays
  // printable.
  if (byte < 0x20 || byte >= 0x7F) return fmt::format("'\\x{:02x}'", byte);
  return fmt::format("'{}'", ch);
}

}  // namespace

std::string Base58Encode(std::span<const uint8_t> bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0)
    ++zeros;

  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    // Example: {0x00, 0x3A} gives zeros = 1, and 58 then pushes digits 0 and 1, so the text is "1"
    // followed by "21", which is "121".
    unsigned carry = bytes[i];
    for (uint8_t& digit : digits) {
      carry += static_cast<unsigned>(digit) << 8;
      digit = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }

  std::string text(zeros, kBase58Alphabet[0]);
  text.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it)
    text += kBase58Alphabet[*it];
  return text;
}

Result<std::vector<uint8_t>> Base58Decode(std::string_view text) {
  if (text.empty()) return Fail(Error("invalid base58 text: empty", ErrorKind::kInvalidArgument));

  size_t ones = 0;
  while (ones < text.size() && text[ones] == kBase58Alphabet[0])
    ++ones;

  // Bytes of the value, least significant first.
  std::vector<uint8_t> bytes;
  // log(58)/log(256) is about 0.732, so each character adds under 0.733 bytes.
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (const char ch : text) {
    const int value = kDigitOf[static_cast<unsigned char>(ch)];
    if (value < 0) {
      return Fail(Error(fmt::format("invalid base58 character {}", describeCharacter(ch)),
                        ErrorKind::kInvalidArgument));
    }
    // Leading alphabet[0] characters pass through here too but add nothing, since their value is 0
    // and bytes is still empty; an all-'1' text decodes to that many zero bytes.
    auto carry = static_cast<unsigned>(value);
    for (uint8_t& byte : bytes) {
      carry += static_cast<unsigned>(byte) * 58;
      byte = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }

  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

}  // namespace ostrel
