/*
 * Tests the token manager against a clock that is moved by hand. It covers the token layout, the
 * timestamp window, binding to the node ID, refusal of any flipped byte, the order of the length
 * and ID checks, peer replacement and concurrent use. The fixture registers two fresh key pairs
 * under their node IDs, with each public key serving as the PSK. Its helpers turn results into
 * strings that the tests can compare.
 */
#include "auth/manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hex.h"
#include "crypto/identity.h"
#include "crypto/key_pair.h"

namespace ostrel::auth {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::Hex;

// 1'700'000'000 is 0x6553f100, so tokens made at this time begin with 000000006553f100.
constexpr int64_t kStart = 1'700'000'000;

// A manager on a clock that the test moves by hand.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest()
      : manager_([clock = clock_] { return WallClock::time_point(std::chrono::seconds(*clock)); }) {
    *clock_ = kStart;
    for (const char* name : {"alice", "bob"}) {
      auto pair = crypto::GenerateKeyPair();
      EXPECT_TRUE(pair.has_value());
      const std::string id = crypto::PublicKeyToNodeID(pair->publicKey);
      ids_.push_back(id);
      EXPECT_TRUE(manager_.AddPeer(id, pair->publicKey).has_value()) << name;
    }
  }

  Bytes token(const std::string& id) {
    auto t = manager_.GenerateToken(id);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    // On failure it records the error and returns an empty vector, so the test goes on instead of
    // dereferencing a missing value.
    if (!t) return {};
    return {t->bytes().begin(), t->bytes().end()};
  }

  // The error text of a refused token, or "accepted".
  std::string check(const std::string& id, const Bytes& t) {
    auto r = manager_.Authenticate(id, t);
    if (!r) return r.error().message();
    // A false value without an error gets its own text, so it can never pass for acceptance or for
    // a refusal.
    return *r ? "accepted" : "false without error";
  }

  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(0);
  Manager manager_;
  std::vector<std::string> ids_;
  const std::string& alice() const { return ids_[0]; }
  const std::string& bob() const { return ids_[1]; }
};

TEST_F(ManagerTest, TokenCarriesTimestampAndFreshNonceAndIsAccepted) {
  const Bytes first = token(alice());
  const Bytes second = token(alice());
  ASSERT_EQ(first.size(), kTokenSize);
  // Seconds since the epoch, big-endian, at the front.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), Hex("000000006553f100"));
  // Bytes 8 to 40 are the nonce: two tokens made in the same second must still differ there.
  EXPECT_NE(Bytes(first.begin() + 8, first.begin() + 40),
            Bytes(second.begin() + 8, second.begin() + 40));
  EXPECT_EQ(check(alice(), first), "accepted");
  EXPECT_EQ(check(alice(), second), "accepted");
}

// A token built by hand (HMAC computed independently) pins the layout and the
// HMAC input: node ID bytes, then timestamp, then nonce.
TEST(Manager, AcceptsIndependentlyBuiltToken) {
  Manager manager([] { return WallClock::time_point(std::chrono::seconds(kStart + 5)); });
  const std::string id = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";
  auto key = crypto::NodeIDToPublicKey(id);
  ASSERT_TRUE(key.has_value());
  ASSERT_TRUE(manager.AddPeer(id, *key).has_value());
  const Bytes t = Hex(
      "000000006553f100000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f046ac526dd"
      "7951bd150cf3d3d6e3e5bdbed53367cb047ca5e08b5f62dc5b64a0");
  auto ok = manager.Authenticate(id, t);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(*ok);
}

TEST_F(ManagerTest, TimestampWindowIs300SecondsEitherWay) {
  const Bytes t = token(alice());
  const struct {
    int64_t shift;
    bool accepted;
  } cases[] = {{-301, false}, {-300, true}, {-299, true}, {0, true},
               {299, true},   {300, true},  {301, false}, {-86400, false}};
  for (const auto& c : cases) {
    *clock_ = kStart + c.shift;
    EXPECT_EQ(check(alice(), t), c.accepted ? "accepted" : "token expired or invalid timestamp")
        << "clock moved by " << c.shift << " s";
  }
}

TEST_F(ManagerTest, RefusesTokenPresentedForAnotherNode) {
  const Bytes t = token(alice());
  // A known ID with a different key fails the HMAC, while an unknown ID already fails at the PSK
  // lookup.
  EXPECT_EQ(check(bob(), t), "HMAC verification failed");
  EXPECT_EQ(check("carol", t), "failed to get PSK: PSK not found for peer carol");

  // The node ID is inside the HMAC: with the same key material under both IDs
  // the token still only fits the ID it was made for.
  auto alicePsk = crypto::NodeIDToPublicKey(alice());
  ASSERT_TRUE(alicePsk.has_value());
  // The alias gets the key bytes derived from alice's ID, so only the ID fed into the HMAC
  // differs.
  ASSERT_TRUE(manager_.AddPeer("alias", *alicePsk).has_value());
  EXPECT_EQ(check("alias", t), "HMAC verification failed");
}

TEST_F(ManagerTest, RefusesEveryTamperedByte) {
  const Bytes good = token(alice());
  for (size_t i = 0; i < kTokenSize; ++i) {
    Bytes t = good;
    t[i] ^= 0x01;
    // The low bit of timestamp bytes 6 and 7 is worth 256 s and 1 s, inside
    // the window, so only the HMAC can catch those; higher bytes leave it.
    const std::string want =
        i < 6 ? "token expired or invalid timestamp" : "HMAC verification failed";
    EXPECT_EQ(check(alice(), t), want) << "byte " << i;
  }
}

TEST_F(ManagerTest, ChecksLengthsAndIDsInOrder) {
  const Bytes good = token(alice());
  Bytes longer = good;
  longer.resize(100, 0xee);  // an extension after the token is not looked at

  // The order pinned here: empty ID first, then fewer than 8 bytes whatever the node, then the PSK
  // lookup, then fewer than kTokenSize (72) bytes. Longer input is accepted.
  const struct {
    std::string name, nodeId;
    Bytes token;
    std::string want;
  } cases[] = {
      {"empty ID", "", good, "peer ID cannot be empty"},
      {"7 bytes, unknown node", "carol", Bytes(7, 0), "token too short"},
      {"7 bytes, known node", alice(), Bytes(good.begin(), good.begin() + 7), "token too short"},
      {"40 bytes, unknown node", "carol", Bytes(good.begin(), good.begin() + 40),
       "failed to get PSK: PSK not found for peer carol"},
      {"40 bytes, known node", alice(), Bytes(good.begin(), good.begin() + 40),
       "invalid token length"},
      {"71 bytes", alice(), Bytes(good.begin(), good.begin() + 71), "invalid token length"},
      {"72 bytes", alice(), good, "accepted"},
      {"100 bytes", alice(), longer, "accepted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.nodeId, c.token), c.want) << c.name;
  }
}

TEST_F(ManagerTest, GenerateTokenNeedsAKnownNode) {
  // GenerateToken refuses a missing ID and an unregistered node with the same texts as
  // Authenticate.
  auto empty = manager_.GenerateToken("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "peer ID cannot be empty");
  auto unknown = manager_.GenerateToken("carol");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "failed to get PSK: PSK not found for peer carol");
}

TEST_F(ManagerTest, FailedAddPeerChangesNothingAndReplacementTakesEffect) {
  const Bytes t = token(alice());
  auto noId = manager_.AddPeer("", Bytes{1});
  ASSERT_FALSE(noId.has_value());
  EXPECT_EQ(noId.error().message(), "peer ID cannot be empty");
  auto noKey = manager_.AddPeer(alice(), Bytes{});
  ASSERT_FALSE(noKey.has_value());
  EXPECT_EQ(noKey.error().message(), "PSK cannot be empty");
  // Neither refused AddPeer touched alice's key, while the successful one below replaces it and
  // voids tokens made under the old key.
  EXPECT_EQ(check(alice(), t), "accepted");

  ASSERT_TRUE(manager_.AddPeer(alice(), Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(check(alice(), t), "HMAC verification failed");
  EXPECT_EQ(check(alice(), token(alice())), "accepted");
}

// Handshakes make and check tokens on many threads at once.
TEST_F(ManagerTest, ConcurrentTokensAllCheckOut) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Even threads act as alice and odd ones as bob. A token must pass under its own ID and be
      // refused under the other, and a refusal that comes back as a false value rather than an
      // error also counts as a failure.
      const std::string& self = ids_[static_cast<size_t>(i % 2)];
      const std::string& other = ids_[static_cast<size_t>((i + 1) % 2)];
      for (int n = 0; n < 300; ++n) {
        auto t = manager_.GenerateToken(self);
        if (!t) {
          failures.fetch_add(1);
          continue;
        }
        auto good = manager_.Authenticate(self, t->bytes());
        auto crossed = manager_.Authenticate(other, t->bytes());
        if (!good || crossed) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ostrel::auth
