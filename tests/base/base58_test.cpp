/*
 * Tests Base58Encode and Base58Decode against known answers in both directions. It also checks
 * round trips over many lengths and leading-zero counts, and refusal of empty text and of
 * characters outside the alphabet.
 */
#include "base/base58.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Turns each pair of hex digits into a byte; a trailing odd digit is ignored.
std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct KnownAnswer {
  std::string hex;
  std::string text;
};

// Published Bitcoin base58 vectors, plus leading-zero and single-digit cases.
const KnownAnswer kKnownAnswers[] = {
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00", "1"},
    {"0000000000", "11111"},
    {"000001", "112"},
    {"39", "z"},
    {"3a", "21"},
    {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
     "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
};

// Each leading zero byte becomes one '1'. 0x39 (57) is the largest single digit, so 0x3a (58)
// needs two, '21'.
TEST(Base58, EncodesKnownAnswers) {
  for (const auto& c : kKnownAnswers) {
    EXPECT_EQ(Base58Encode(fromHex(c.hex)), c.text) << c.hex;
  }
  // Empty input encodes to empty text, yet decoding empty text is refused, which is why the round
  // trip skips it.
  EXPECT_EQ(Base58Encode({}), "");
}

TEST(Base58, DecodesKnownAnswers) {
  for (const auto& c : kKnownAnswers) {
    auto got = Base58Decode(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, fromHex(c.hex)) << c.text;
  }
}

TEST(Base58, RoundTripsEveryLeadingZeroCountAndLength) {
  for (size_t zeros = 0; zeros < 4; ++zeros) {
    for (size_t length = 0; length < 70; ++length) {
      std::vector<uint8_t> bytes(zeros, 0);
      for (size_t i = 0; i < length; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 37 + 255));
      if (bytes.empty()) continue;
      auto got = Base58Decode(Base58Encode(bytes));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, bytes) << zeros << " zeros, " << length << " bytes";
    }
  }
}

TEST(Base58, RefusesTextOutsideTheAlphabetAndEmptyText) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid base58 text: empty"},
      {"0", "invalid base58 character '0'"},
      {"2gO", "invalid base58 character 'O'"},
      {"I", "invalid base58 character 'I'"},
      {"abl", "invalid base58 character 'l'"},
      {"a+b", "invalid base58 character '+'"},
      {"ab/", "invalid base58 character '/'"},
      {"ab=", "invalid base58 character '='"},
      {"a b", "invalid base58 character ' '"},
      {std::string("a\0b", 3), "invalid base58 character '\\x00'"},
      {"a\xC3\xA9", "invalid base58 character '\\xc3'"},
  };
  for (const auto& [text, error] : cases) {
    auto got = Base58Decode(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), error);
  }
}

}  // namespace
}  // namespace ostrel
