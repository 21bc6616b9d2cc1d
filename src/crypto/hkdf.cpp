/*
 * Builds HMAC-SHA256 over several parts on libsodium's streaming state, then builds HKDF-SHA256 on
 * top of it. HkdfExtract turns a salt and input key material into a 32-byte pseudorandom key.
 * HkdfExpand chains HMAC blocks from that key to fill the output. Hkdf runs both steps and wipes
 * the intermediate key, and the HMAC state and the last block are wiped as well.
 */
#include "crypto/hkdf.h"

#include <algorithm>

#include <sodium.h>

namespace ostrel::crypto {

std::array<uint8_t, kSha256Size> HmacSha256(std::span<const uint8_t> key,
                                            std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  for (std::span<const uint8_t> part : parts) {
    crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  }
  std::array<uint8_t, kSha256Size> mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  // Clears the keyed state, which carries material derived from the key.
  sodium_memzero(&state, sizeof state);
  return mac;
}

std::array<uint8_t, kSha256Size> HkdfExtract(std::span<const uint8_t> salt,
                                             std::span<const uint8_t> ikm) {
  // An absent salt is a string of hash-length zeros.
  static constexpr std::array<uint8_t, kSha256Size> kZeroSalt{};
  // HMAC pads a short key with zeros anyway, so this matches the HKDF rule for an absent salt.
  return HmacSha256(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt, {ikm});
}

Status HkdfExpand(std::span<const uint8_t, kSha256Size> prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out) {
  // The output is zeroed before the length check, so a refused request leaves out zeroed.
  std::fill(out.begin(), out.end(), uint8_t{0});
  if (out.size() > kHkdfMaxOutput) {
    return Failf("HKDF output too long: {} bytes, at most {}", out.size(), kHkdfMaxOutput);
  }
  std::array<uint8_t, kSha256Size> block{};
  size_t previous = 0;  // T(0) is empty
  size_t written = 0;
  // The counter runs from 1 and stops by 255 because of the length limit, so the byte never wraps.
  // For example, 40 bytes take all of T(1) and the first 8 bytes of T(2).
  for (uint8_t counter = 1; written < out.size(); ++counter) {
    const uint8_t counterByte[1] = {counter};
    // Each T(i) is HMAC(prk, T(i-1) || info || i). previous is 0 in the first round, so T(0) is
    // empty.
    block = HmacSha256(prk, {std::span<const uint8_t>(block.data(), previous), info,
                             std::span<const uint8_t>(counterByte)});
    previous = block.size();
    const size_t n = std::min(block.size(), out.size() - written);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += n;
  }
  sodium_memzero(block.data(), block.size());
  return Ok();
}

Status Hkdf(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
            std::span<const uint8_t> info, std::span<uint8_t> out) {
  auto prk = HkdfExtract(salt, ikm);
  Status status = HkdfExpand(prk, info, out);
  // The pseudorandom key is wiped whether the expand step succeeded or failed.
  sodium_memzero(prk.data(), prk.size());
  return status;
}

}  // namespace ostrel::crypto
