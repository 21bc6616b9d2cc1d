/*
 * Checks Ed25519 key pair creation: KeyPairFromSeed must reproduce the RFC 8032 public keys and
 * lay out the 64-byte private key as seed then public key, and GenerateKeyPair must give distinct
 * pairs that rebuild exactly from their own seeds.
 */
#include "crypto/key_pair.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::crypto {
namespace {

// Parses exactly N bytes from 2N hex digits with std::stoi; the input is never checked, so each
// table string must be the right length.
template <size_t N>
std::array<uint8_t, N> fromHex(std::string_view hex) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

struct SeedCase {
  std::string seed;
  std::string publicKey;
};

// RFC 8032 section 7.1, tests 1 to 3.
TEST(KeyPairFromSeed, MatchesRfc8032Vectors) {
  const SeedCase cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& c : cases) {
    const auto seed = fromHex<32>(c.seed);
    auto pair = KeyPairFromSeed(seed);
    ASSERT_TRUE(pair.has_value()) << pair.error().message();
    EXPECT_EQ(pair->publicKey, fromHex<32>(c.publicKey)) << c.seed;
    // The private key is the seed followed by the public key.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), pair->privateKey.begin()));
    EXPECT_TRUE(
        std::equal(pair->publicKey.begin(), pair->publicKey.end(), pair->privateKey.begin() + 32));
  }
}

// Two calls must give different private keys, and each pair must be rebuilt exactly from its seed.
TEST(GenerateKeyPair, GivesAConsistentFreshPairEachTime) {
  auto first = GenerateKeyPair();
  auto second = GenerateKeyPair();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(first->privateKey, second->privateKey);

  for (const KeyPair& pair : {*first, *second}) {
    std::array<uint8_t, 32> seed{};
    // The seed is the first 32 bytes of the private key, as the RFC test above pins.
    std::copy_n(pair.privateKey.begin(), 32, seed.begin());
    auto again = KeyPairFromSeed(seed);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, pair);
  }
}

}  // namespace
}  // namespace ostrel::crypto
