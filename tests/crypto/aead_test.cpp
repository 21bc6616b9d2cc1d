// Both ChaCha20-Poly1305 implementations against the RFC 8439 test vector,
// against each other, and on the failures the secure channel relies on.

#include "crypto/aead.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Factory = Result<std::unique_ptr<Aead>> (*)(std::span<const std::uint8_t>);

// Decodes lowercase hex two characters at a time. Uppercase digits are not handled, and the i + 1
// bound drops an odd trailing character.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// The raw bytes of the text, with no terminating zero.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// RFC 8439, section 2.8.2.
struct Vector {
  Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<std::uint8_t, kAeadNonceSize> nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41,
                                                    0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  Bytes ad = fromHex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = bytesOf(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // The sealed bytes are the ciphertext, as long as the plaintext, followed by the tag; the
  // refusal cases below rely on this layout.
  Bytes sealed = fromHex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
      "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
      "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

struct Impl {
  const char* name;
  Factory make;
};

// Each test runs once per implementation, and the parameter's factory builds the cipher from a
// key.
class AeadTest : public ::testing::TestWithParam<Impl> {
 protected:
  // When the factory refuses the key, this records a failure and returns null, so callers stop at
  // their ASSERT_TRUE.
  std::unique_ptr<Aead> make(std::span<const std::uint8_t> key) {
    auto aead = GetParam().make(key);
    EXPECT_TRUE(aead) << aead.error().message();
    return aead ? std::move(*aead) : nullptr;
  }
  Vector v;
};

TEST_P(AeadTest, SealsTheReferenceVector) {
  auto aead = make(v.key);
  ASSERT_TRUE(aead);
  // Seal writes the ciphertext and the tag, so the output holds the plaintext size plus the tag
  // size.
  Bytes out(v.plaintext.size() + kAeadTagSize);
  ASSERT_TRUE(aead->Seal(v.nonce, v.plaintext, v.ad, out));
  EXPECT_EQ(out, v.sealed);
}

TEST_P(AeadTest, OpensTheReferenceVector) {
  auto aead = make(v.key);
  ASSERT_TRUE(aead);
  Bytes out(v.plaintext.size());
  ASSERT_TRUE(aead->Open(v.nonce, v.sealed, v.ad, out));
  EXPECT_EQ(out, v.plaintext);
}

TEST_P(AeadTest, SealsAndOpensInPlace) {
  auto aead = make(v.key);
  ASSERT_TRUE(aead);
  Bytes buf = v.plaintext;
  buf.resize(v.plaintext.size() + kAeadTagSize);
  // Seal reads the plaintext from the front of buf and writes into all of it. Open then reads all
  // of buf and writes the plaintext back into its front, so input and output overlap in both
  // calls.
  const std::span<std::uint8_t> all(buf);
  ASSERT_TRUE(aead->Seal(v.nonce, all.first(v.plaintext.size()), v.ad, all));
  EXPECT_EQ(buf, v.sealed);
  ASSERT_TRUE(aead->Open(v.nonce, all, v.ad, all.first(v.plaintext.size())));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + long(v.plaintext.size())), v.plaintext);
}

TEST_P(AeadTest, RefusesWhatWasNotSealedWithTheSameKeyNonceAndData) {
  struct Case {
    const char* name;
    std::size_t flipByte;  // in the sealed bytes; npos leaves them alone
    std::size_t flipNonce;
    bool changeAd;
    bool changeKey;
  };
  constexpr auto none = static_cast<std::size_t>(-1);
  // Each case changes one input: byte 0 of the ciphertext, the last ciphertext byte before the
  // tag, the fourth tag byte, the last nonce byte, one extra byte of associated data, or one bit
  // of the key.
  const Case cases[] = {
      {"ciphertext", 0, none, false, false},
      {"last ciphertext byte", v.plaintext.size() - 1, none, false, false},
      {"tag", v.plaintext.size() + 3, none, false, false},
      {"nonce", none, 11, false, false},
      {"associated data", none, none, true, false},
      {"key", none, none, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes key = v.key;
    if (c.changeKey) key[5] ^= 1;
    auto aead = make(key);
    ASSERT_TRUE(aead);
    Bytes sealed = v.sealed;
    if (c.flipByte != none) sealed[c.flipByte] ^= 0x80;
    auto nonce = v.nonce;
    if (c.flipNonce != none) nonce[c.flipNonce] ^= 1;
    Bytes ad = v.ad;
    if (c.changeAd) ad.push_back(0);
    // out starts filled with 0xaa, so a failed Open that left it untouched would be caught.
    Bytes out(v.plaintext.size(), 0xaa);
    auto opened = aead->Open(nonce, sealed, ad, out);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "message authentication failed");
    // No unauthenticated plaintext is left behind for a careless caller.
    EXPECT_EQ(out, Bytes(out.size(), 0));
  }
}

TEST_P(AeadTest, RefusesKeysOfAnyOtherSize) {
  // 32 bytes is the only accepted key size, and the refusal message names the size that was given.
  for (std::size_t size : {0, 16, 31, 33, 64}) {
    Bytes key(size, 1);
    auto aead = GetParam().make(key);
    ASSERT_FALSE(aead);
    EXPECT_EQ(aead.error().message(), fmt::format("invalid key size: expected 32, got {}", size));
  }
}

TEST_P(AeadTest, RefusesMismatchedBuffers) {
  auto aead = make(v.key);
  ASSERT_TRUE(aead);
  // Each call is off by one byte: the seal output is one short of plaintext plus tag, the
  // ciphertext is shorter than a tag, and the plaintext output is one longer than the ciphertext
  // holds.
  Bytes out(v.plaintext.size() + kAeadTagSize - 1);
  EXPECT_FALSE(aead->Seal(v.nonce, v.plaintext, {}, out));
  Bytes shortCiphertext(kAeadTagSize - 1);
  Bytes none;
  EXPECT_FALSE(aead->Open(v.nonce, shortCiphertext, {}, none));
  Bytes plainOut(v.plaintext.size() + 1);
  EXPECT_FALSE(aead->Open(v.nonce, v.sealed, v.ad, plainOut));
}

// Names each instance after its library, so a failure shows which implementation broke.
INSTANTIATE_TEST_SUITE_P(Implementations, AeadTest,
                         ::testing::Values(Impl{"libsodium", &NewSodiumAead},
                                           Impl{"openssl", &NewOpenSslAead}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two libraries must be interchangeable on the wire, for every length the
// secure channel produces, including the empty plaintext.
TEST(AeadInterop, EachOpensWhatTheOtherSealed) {
  const Bytes key(kAeadKeySize, 0x42);
  auto sodium = NewSodiumAead(key);
  auto openssl = NewOpenSslAead(key);
  ASSERT_TRUE(sodium && openssl);
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  for (std::size_t size : {0, 1, 15, 16, 17, 63, 64, 65, 1400, 65509}) {
    SCOPED_TRACE(size);
    // The last nonce byte takes the size modulo 256, so each size in the list is sealed under its
    // own nonce.
    nonce[11] = static_cast<std::uint8_t>(size);
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i)
      plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    Bytes bySodium(size + kAeadTagSize), byOpenssl(size + kAeadTagSize);
    ASSERT_TRUE((*sodium)->Seal(nonce, plain, {}, bySodium));
    ASSERT_TRUE((*openssl)->Seal(nonce, plain, {}, byOpenssl));
    // For a given key, nonce and input the cipher is deterministic, so both libraries must produce
    // identical bytes.
    EXPECT_EQ(bySodium, byOpenssl);
    Bytes out(size);
    ASSERT_TRUE((*openssl)->Open(nonce, bySodium, {}, out));
    EXPECT_EQ(out, plain);
    // out is reused here; the second Open fills it completely, since its size equals the
    // plaintext.
    ASSERT_TRUE((*sodium)->Open(nonce, byOpenssl, {}, out));
    EXPECT_EQ(out, plain);
  }
}

}  // namespace
}  // namespace ostrel::crypto
