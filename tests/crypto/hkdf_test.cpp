/*
 * Tests HKDF-SHA256 through its three entry points, HkdfExtract, HkdfExpand and the one-shot Hkdf,
 * against the RFC 5869 vectors, then pins two edge rules: an empty salt acts as 32 zero bytes, and
 * output is capped at 255 hash blocks. Each vector goes through extract-then-expand and through
 * the one-shot call, and both must give the same bytes.
 */
#include "crypto/hkdf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hex.h"

namespace ostrel::crypto {
namespace {

using testing::ByteRun;
using testing::Hex;

// One vector: ikm, salt and info as bytes, with the expected PRK and OKM as hex, whose length sets
// how much is expanded.
struct HkdfCase {
  std::string name;
  std::vector<uint8_t> ikm, salt, info;
  std::string prk, okm;
};

// RFC 5869 appendix A, test cases 1 to 3: a short output, an output of
// several blocks (82 bytes, the last block cut), and an empty salt and info.
TEST(Hkdf, MatchesRfc5869Vectors) {
  const HkdfCase cases[] = {
      {"basic", std::vector<uint8_t>(22, 0x0b), ByteRun(0x00, 13), ByteRun(0xf0, 10),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", ByteRun(0x00, 80), ByteRun(0x60, 80), ByteRun(0xb0, 80),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c"
       "65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info",
       std::vector<uint8_t>(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prk = HkdfExtract(c.salt, c.ikm);
    EXPECT_EQ(std::vector<uint8_t>(prk.begin(), prk.end()), Hex(c.prk));

    const std::vector<uint8_t> want = Hex(c.okm);
    // The output buffer's size is the requested length; HkdfExpand fills it in place.
    std::vector<uint8_t> expanded(want.size());
    ASSERT_TRUE(HkdfExpand(prk, c.info, expanded).has_value());
    EXPECT_EQ(expanded, want);

    std::vector<uint8_t> oneShot(want.size());
    ASSERT_TRUE(Hkdf(c.salt, c.ikm, c.info, oneShot).has_value());
    EXPECT_EQ(oneShot, want);

    // A shorter read is a prefix of the longer one.
    std::vector<uint8_t> prefix(want.size() - 9);
    // Nine bytes short cuts inside a block: 42 bytes become 33, one byte past the first 32-byte
    // block, so the cut is not always on a block edge.
    ASSERT_TRUE(Hkdf(c.salt, c.ikm, c.info, prefix).has_value());
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), want.begin()));
  }
}

TEST(Hkdf, EmptySaltIsHashLengthZeros) {
  const std::vector<uint8_t> ikm(22, 0x0b);
  // An empty salt and 32 zero bytes must give the same PRK.
  EXPECT_EQ(HkdfExtract({}, ikm), HkdfExtract(std::vector<uint8_t>(32, 0), ikm));
}

TEST(Hkdf, OutputLimitIs255Blocks) {
  const std::array<uint8_t, kSha256Size> prk{};
  // The largest accepted output, 255 blocks of 32 bytes, 8160 in all.
  std::vector<uint8_t> most(kHkdfMaxOutput);
  EXPECT_TRUE(HkdfExpand(prk, {}, most).has_value());

  std::vector<uint8_t> tooMuch(kHkdfMaxOutput + 1, 0xaa);
  auto status = HkdfExpand(prk, {}, tooMuch);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "HKDF output too long: 8161 bytes, at most 8160");
  // On refusal the whole output buffer is zeroed, so the 0xaa fill must not survive.
  EXPECT_EQ(tooMuch, std::vector<uint8_t>(tooMuch.size(), 0));
}

}  // namespace
}  // namespace ostrel::crypto
