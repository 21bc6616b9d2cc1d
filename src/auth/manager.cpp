/*
 * Makes and checks the 72-byte link tokens. GenerateToken writes the big-endian timestamp and a
 * random nonce into a pooled buffer, then the HMAC tag that tokenTag computes over them.
 * Authenticate recomputes the same tag from the received token's first 40 bytes and compares it
 * with the token's last 32. Both work on a copy of the key material fetched from the store and
 * wipe that copy once the tag is computed.
 */
#include "auth/manager.h"

#include <algorithm>

#include <sodium.h>

#include "base/byte_order.h"
#include "crypto/hkdf.h"
#include "crypto/sodium.h"

namespace ostrel::auth {
namespace {

// The nonce starts at byte 8 and the tag at byte 40; the assertion ties 40 + 32 to the 72-byte
// size, so a layout change that breaks this fails to compile.
constexpr size_t kNonceOffset = kTokenTimestampSize;
constexpr size_t kTagOffset = kNonceOffset + kTokenNonceSize;
static_assert(kTagOffset + crypto::kSha256Size == kTokenSize);

// The tag over the node ID, the 8 timestamp bytes and the 32 nonce bytes, as
// they sit at the front of a token.
std::array<uint8_t, crypto::kSha256Size> tokenTag(std::span<const uint8_t> psk,
                                                  std::string_view nodeId,
                                                  std::span<const uint8_t> token) {
  const auto id = std::span(reinterpret_cast<const uint8_t*>(nodeId.data()), nodeId.size());
  return crypto::HmacSha256(
      psk, {id, token.first(kTokenTimestampSize), token.subspan(kNonceOffset, kTokenNonceSize)});
}

Error emptyPeerID() {
  return Error("peer ID cannot be empty", ErrorKind::kInvalidArgument);
}

}  // namespace

Manager::Manager() : Manager(WallClock::now) {}

Manager::Manager(NowFunc now) : Manager(std::make_shared<MemoryPSKStore>(), std::move(now)) {}

Manager::Manager(std::shared_ptr<PSKStore> store, NowFunc now)
    : pskStore_(std::move(store)), bufPool_(buffer::NewBytePool()), now_(std::move(now)) {}

uint64_t Manager::nowSeconds() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 rather than wrapped
  // into a huge unsigned value.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

Status Manager::AddPeer(std::string_view nodeId, std::span<const uint8_t> psk) {
  return pskStore_->Set(nodeId, psk);
}

Result<buffer::Buffer> Manager::GenerateToken(std::string_view nodeId) {
  if (nodeId.empty()) return Fail(emptyPeerID());
  auto psk = pskStore_->Get(nodeId);
  if (!psk) return Fail(Wrap(std::move(psk.error()), "failed to get PSK"));

  if (auto ready = crypto::EnsureSodium(); !ready) {
    // The double wrap yields the documented "failed to generate nonce: failed to generate random
    // nonce: <cause>".
    return Fail(Wrap(Wrap(std::move(ready.error()), "failed to generate random nonce"),
                     "failed to generate nonce"));
  }
  buffer::Buffer token = bufPool_->Get(kTokenSize);
  const std::span<uint8_t> bytes = token.bytes();
  StoreBE64(bytes.first(kTokenTimestampSize), nowSeconds());
  randombytes_buf(bytes.data() + kNonceOffset, kTokenNonceSize);
  // The tag covers the timestamp and nonce, so it must be computed only after both are written.
  const auto tag = tokenTag(*psk, nodeId, bytes);
  std::copy(tag.begin(), tag.end(), bytes.begin() + kTagOffset);
  sodium_memzero(psk->data(), psk->size());
  return token;
}

Result<bool> Manager::Authenticate(std::string_view nodeId, std::span<const uint8_t> token) {
  if (nodeId.empty()) return Fail(emptyPeerID());
  // This check comes before the key lookup, so a 20-byte token for an unknown node ID fails with
  // the key-lookup error rather than "invalid token length".
  if (token.size() < kTokenTimestampSize) return Failf("token too short");
  auto psk = pskStore_->Get(nodeId);
  if (!psk) return Fail(Wrap(std::move(psk.error()), "failed to get PSK"));
  if (token.size() < kTokenSize) return Failf("invalid token length");
  token = token.first(kTokenSize);

  const uint64_t stamp = LoadBE64(token.first(kTokenTimestampSize));
  const uint64_t now = nowSeconds();
  // The difference is taken in whichever direction avoids unsigned underflow: stamp 1000 with now
  // 1301 gives 301 and is refused, while 1300 gives 300 and passes.
  const uint64_t skew = now >= stamp ? now - stamp : stamp - now;
  if (skew > static_cast<uint64_t>(kTokenWindow.count())) {
    return Failf("token expired or invalid timestamp");
  }

  const auto expected = tokenTag(*psk, nodeId, token);
  sodium_memzero(psk->data(), psk->size());
  // sodium_memcmp takes the same time however many leading bytes match.
  if (sodium_memcmp(expected.data(), token.data() + kTagOffset, expected.size()) != 0) {
    return Failf("HMAC verification failed");
  }
  return true;
}

}  // namespace ostrel::auth
