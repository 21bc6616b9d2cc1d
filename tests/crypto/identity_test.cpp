/*
 * Checks the node identity layer: decoding node IDs from base58 or base64 into 32-byte Ed25519
 * public keys and back, converting Ed25519 keys to X25519, and deriving session and link keys from
 * one side's private key and the other's public key. Fixed keys come from RFC 8032 seeds through
 * KeyPairFromSeed, fresh ones from GenerateKeyPair. Derived values are checked against answers
 * worked out independently and by symmetry: both ends of a pair must reach the same key.
 */
#include "crypto/identity.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/hex.h"
#include "crypto/key_pair.h"

namespace ostrel::crypto {
namespace {

using testing::Hex;
using testing::HexArray;

// RFC 8032 section 7.1, tests 1 and 2.
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSeed2 =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublic2 =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Records a failure and falls back to an empty KeyPair, so the test still runs and reports later
// mismatches instead of stopping here.
KeyPair fromSeed(std::string_view seedHex) {
  auto pair = KeyPairFromSeed(HexArray<32>(seedHex));
  EXPECT_TRUE(pair.has_value());
  return pair.value_or(KeyPair{});
}

// Same fallback as fromSeed, for random pairs.
KeyPair generated() {
  auto pair = GenerateKeyPair();
  EXPECT_TRUE(pair.has_value());
  return pair.value_or(KeyPair{});
}

// Copies a span into a vector so it compares with what Hex returns.
std::vector<uint8_t> bytesOf(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// One node ID and its outcome: a success case has an empty error, a failure case has an empty
// publicKey.
struct NodeIDCase {
  std::string name;
  std::string nodeId;
  std::string publicKey;  // hex; empty when an error is expected
  std::string error;
};

// Base58 is tried first and its result is size-checked without trying base64; base64 is tried only
// when base58 decoding itself fails.
TEST(NodeIDToPublicKey, DecodesBase58ThenFallsBackToBase64) {
  const NodeIDCase cases[] = {
      {"base58", "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z", std::string(kPublic1), ""},
      {"padded base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", std::string(kPublic1), ""},
      {"base58 of 31 bytes", "4HTgfBSd4PWTFfJysdjbVH2McdvrAij53RoFSW2zRGt", "",
       "invalid public key size: expected 32, got 31"},
      {"base58 of 33 bytes", "26yTjp7oTkXHGSpNfoZCKyXEJXt1ZCyFkr1xM8pumXxjWG", "",
       "invalid public key size: expected 32, got 33"},
      // A leading '1' is a zero byte, so this is 32 bytes, the first zero.
      {"leading one", "14HTgfBSd4PWTFfJysdjbVH2McdvrAij53RoFSW2zRGt",
       "00d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f70751", ""},
      // Valid base64 too, but base58 decoding succeeded so it is never tried.
      {"base58 wins over base64", "abcd", "", "invalid public key size: expected 32, got 3"},
      {"base64 of 31 bytes", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUQ==", "",
       "invalid public key size: expected 32, got 31"},
      {"non-base58 base64 of 3 bytes", "0OIl", "", "invalid public key size: expected 32, got 3"},
      {"empty", "", "", "invalid public key size: expected 32, got 0"},
      {"unpadded base64", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "",
       "failed to decode node ID (tried base58 and base64): illegal base64 data at input byte 43"},
      {"neither", "abc!", "",
       "failed to decode node ID (tried base58 and base64): illegal base64 data at input byte 3"},
  };
  // A success case must decode to exactly the listed bytes; a failure case must give exactly the
  // listed message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NodeIDToPublicKey(c.nodeId);
    if (c.error.empty()) {
      // The error text is printed when an expected success fails.
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_EQ(bytesOf(*key), Hex(c.publicKey));
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
}

TEST(NodeIDToPublicKey, RoundTripsGeneratedKeys) {
  // Twenty random keys, each encoded and decoded back, must give the same 32 bytes.
  for (int i = 0; i < 20; ++i) {
    const KeyPair pair = generated();
    const std::string nodeId = PublicKeyToNodeID(pair.publicKey);
    auto key = NodeIDToPublicKey(nodeId);
    ASSERT_TRUE(key.has_value()) << nodeId;
    EXPECT_EQ(*key, pair.publicKey) << nodeId;
  }
  // The encoder matches the fixed base58 form that the decoding table expects for the same key.
  EXPECT_EQ(PublicKeyToNodeID(HexArray<32>(kPublic1)),
            "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z");
}

// Expected values computed independently: SHA-512 of the seed, clamped; and
// u = (1 + y) / (1 - y) mod 2^255 - 19 of the public key.
TEST(Ed25519ToX25519, MatchesIndependentConversion) {
  // One RFC 8032 key pair, with the expected X25519 scalar and u-coordinate as hex.
  const struct {
    std::string_view seed, publicKey, scalar, u;
  } cases[] = {
      {kSeed1, kPublic1, "307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f",
       "d85e07ec22b0ad881537c2f44d662d1a143cf830c57aca4305d85c7a90f6b62e"},
      {kSeed2, kPublic2, "68bd9ed75882d52815a97585caf4790a7f6c6b3b7f821c5e259a24b02e502e51",
       "25c704c594b88afc00a76b69d1ed2b984d7e22550f3ed0802d04fbcd07d38d47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const KeyPair pair = fromSeed(c.seed);
    // Makes sure the seed gives the RFC public key before its conversion is checked.
    ASSERT_EQ(bytesOf(pair.publicKey), Hex(c.publicKey));
    auto scalar = Ed25519PrivateToX25519(pair.privateKey);
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(bytesOf(*scalar), Hex(c.scalar));
    auto u = Ed25519PublicToX25519(pair.publicKey);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(bytesOf(*u), Hex(c.u));

    // The converted pair is an X25519 key pair: scalar times the base point is u.
    std::array<uint8_t, 32> fromBase{};
    // A return of 0 means libsodium accepted the scalar and wrote the point.
    ASSERT_EQ(crypto_scalarmult_base(fromBase.data(), scalar->data()), 0);
    EXPECT_EQ(fromBase, *u);
  }
}

TEST(Ed25519ToX25519, RefusesWrongLengthsAndNonPoints) {
  // One byte short and one byte over for each key kind, so an exact length is required.
  const std::vector<uint8_t> bytes63(63, 1), bytes65(65, 1), bytes31(31, 1), bytes33(33, 1);
  // A private key must be exactly 64 bytes.
  for (const auto& key : {bytes63, bytes65}) {
    auto r = Ed25519PrivateToX25519(key);
    ASSERT_FALSE(r.has_value()) << key.size();
    EXPECT_EQ(r.error().message(), "invalid Ed25519 private key length: expected 64 bytes");
  }
  // A public key must be exactly 32 bytes.
  for (const auto& key : {bytes31, bytes33}) {
    auto r = Ed25519PublicToX25519(key);
    ASSERT_FALSE(r.has_value()) << key.size();
    EXPECT_EQ(r.error().message(), "invalid Ed25519 public key length: expected 32 bytes");
  }

  // y = 2 has no x on the curve; y = 1 is the neutral element (small order).
  std::array<uint8_t, 32> notOnCurve{2}, neutral{1};
  // Only the prefix is pinned, because the rest of the message comes from the point decoder.
  for (const auto& key : {notOnCurve, neutral}) {
    auto r = Ed25519PublicToX25519(key);
    ASSERT_FALSE(r.has_value()) << int{key[0]};
    EXPECT_TRUE(r.error().message().starts_with("failed to decode Ed25519 public key: "))
        << r.error().message();
  }
}

// RFC 7748 section 6.1: the X25519 function the key agreement runs on.
TEST(X25519, MatchesRfc7748DiffieHellmanVector) {
  const auto alicePrivate =
      HexArray<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto alicePublic =
      HexArray<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bobPrivate =
      HexArray<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto bobPublic =
      HexArray<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared =
      HexArray<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Initializes libsodium before its scalar multiplication is called.
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, 32> out{};
  ASSERT_EQ(crypto_scalarmult_base(out.data(), alicePrivate.data()), 0);
  EXPECT_EQ(out, alicePublic);
  ASSERT_EQ(crypto_scalarmult_base(out.data(), bobPrivate.data()), 0);
  EXPECT_EQ(out, bobPublic);
  // Each side multiplies its private scalar by the other's public point, and both must give the
  // RFC shared secret.
  ASSERT_EQ(crypto_scalarmult(out.data(), alicePrivate.data(), bobPublic.data()), 0);
  EXPECT_EQ(out, shared);
  ASSERT_EQ(crypto_scalarmult(out.data(), bobPrivate.data(), alicePublic.data()), 0);
  EXPECT_EQ(out, shared);
}

// Expected keys computed independently (X25519 of the converted keys, then
// HKDF-SHA256 with info "kelvadex4-stream-v1"), pinning the wire-visible
// derivation: a change of info, salt or conversion breaks interoperation.
TEST(DeriveSharedKey, MatchesKnownAnswerAndIsSymmetric) {
  // Both pairs come from fixed seeds, so the derived key is the same on every run.
  const KeyPair one = fromSeed(kSeed1), two = fromSeed(kSeed2);
  const auto want = Hex("20032d5536aedf13221a90894790de04267111780605acaea5fa5ed7f08a937e");
  // Each direction takes one side's private key and the other side's public key.
  auto ab = DeriveSharedKey(one.privateKey, two.publicKey);
  auto ba = DeriveSharedKey(two.privateKey, one.publicKey);
  ASSERT_TRUE(ab.has_value()) << ab.error().message();
  ASSERT_TRUE(ba.has_value()) << ba.error().message();
  EXPECT_EQ(bytesOf(*ab), want);
  EXPECT_EQ(bytesOf(*ba), want);
}

TEST(DeriveSharedKey, GeneratedNodesAgreeAndThirdPartiesDoNot) {
  // Three random nodes: a and b are the honest pair, c is a third party.
  const KeyPair a = generated(), b = generated(), c = generated();
  auto ab = DeriveSharedKey(a.privateKey, b.publicKey);
  auto ba = DeriveSharedKey(b.privateKey, a.publicKey);
  auto ac = DeriveSharedKey(a.privateKey, c.publicKey);
  auto cb = DeriveSharedKey(c.privateKey, b.publicKey);
  // All four derivations must succeed before the keys are compared.
  ASSERT_TRUE(ab && ba && ac && cb);
  EXPECT_EQ(*ab, *ba);
  // A different peer gives a different key, even with the same private key on one side.
  EXPECT_NE(*ab, *ac);
  // A node claiming a's ID without a's private key lands on another key.
  EXPECT_NE(*ab, *cb);
}

// The peer key here has its first byte set to 1 and the rest zero, which the conversion refuses;
// the error must say it was the peer key that failed.
TEST(DeriveSharedKey, RefusesPeerKeyThatIsNotAPoint) {
  const KeyPair a = generated();
  const std::array<uint8_t, 32> neutral{1};
  auto key = DeriveSharedKey(a.privateKey, neutral);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with(
      "failed to convert peer public key: failed to decode Ed25519 public key: "))
      << key.error().message();
}

// DeriveLinkKey takes a 64-byte salt as well; the result must match a fixed answer and come out
// the same in both directions.
TEST(DeriveLinkKey, IsSymmetricAndDependsOnTheSalt) {
  const KeyPair one = fromSeed(kSeed1), two = fromSeed(kSeed2);
  // The salt bytes run 0, 1, ... 63, so each position holds a distinct value.
  std::array<uint8_t, 64> salt{};
  for (size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<uint8_t>(i);

  auto ab = DeriveLinkKey(one.privateKey, two.publicKey, salt);
  auto ba = DeriveLinkKey(two.privateKey, one.publicKey, salt);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(bytesOf(*ab), Hex("571118a77602062b7a97d906dce640efe19c52a928ca2fdef2f90c1790c8a8f0"));
  EXPECT_EQ(*ab, *ba);

  // Each half of the salt matters, and a salted key never equals the session key.
  std::set<SymmetricKey> keys{*ab};
  // Flips the first and last byte of each 32-byte half; the set insert fails on any key seen
  // before, so the original and all four variants must differ.
  for (size_t flip : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
    auto changed = salt;
    changed[flip] ^= 0x01;
    auto key = DeriveLinkKey(one.privateKey, two.publicKey, changed);
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(keys.insert(*key).second) << "byte " << flip;
  }
  // The unsalted session key must differ from every salted link key.
  auto session = DeriveSharedKey(one.privateKey, two.publicKey);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(keys.insert(*session).second);
}

}  // namespace
}  // namespace ostrel::crypto
