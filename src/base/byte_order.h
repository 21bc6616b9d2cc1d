#pragma once

// Loading and storing fixed-width integers in big-endian (network) and
// little-endian byte order. Works on any byte address (no alignment
// assumption), in constant expressions too, and compiles to a plain load or
// store plus a byte swap where needed.
//
// The pointer forms expect enough bytes at `p`. The span forms check the size
// and abort on a short span: a wire parser must never read past its buffer,
// and a crash names the bug where a silent over-read would not.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <type_traits>

namespace ostrel {
namespace byte_order_detail {

template <std::unsigned_integral T>
constexpr T LoadBig(const std::uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <std::unsigned_integral T>
constexpr T LoadLittle(const std::uint8_t* p) {
  T v = 0;
  for (size_t i = sizeof(T); i > 0; --i)
    v = static_cast<T>((v << 8) | p[i - 1]);
  return v;
}

template <std::unsigned_integral T>
constexpr void StoreBig(std::uint8_t* p, T v) {
  for (size_t i = sizeof(T); i > 0; --i) {
    p[i - 1] = static_cast<std::uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}

template <std::unsigned_integral T>
constexpr void StoreLittle(std::uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    p[i] = static_cast<std::uint8_t>(v);
    v = static_cast<T>(v >> 8);
  }
}

constexpr void CheckSize(size_t have, size_t need) {
  if (have < need) {
    if (!std::is_constant_evaluated()) std::fputs("byte order: span too short\n", stderr);
    std::abort();
  }
}

}  // namespace byte_order_detail

// clang-format off
constexpr std::uint16_t LoadBE16(const std::uint8_t* p) { return byte_order_detail::LoadBig<std::uint16_t>(p); }
constexpr std::uint32_t LoadBE32(const std::uint8_t* p) { return byte_order_detail::LoadBig<std::uint32_t>(p); }
constexpr std::uint64_t LoadBE64(const std::uint8_t* p) { return byte_order_detail::LoadBig<std::uint64_t>(p); }
constexpr std::uint16_t LoadLE16(const std::uint8_t* p) { return byte_order_detail::LoadLittle<std::uint16_t>(p); }
constexpr std::uint32_t LoadLE32(const std::uint8_t* p) { return byte_order_detail::LoadLittle<std::uint32_t>(p); }
constexpr std::uint64_t LoadLE64(const std::uint8_t* p) { return byte_order_detail::LoadLittle<std::uint64_t>(p); }

constexpr void StoreBE16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::StoreBig(p, v); }
constexpr void StoreBE32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::StoreBig(p, v); }
constexpr void StoreBE64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::StoreBig(p, v); }
constexpr void StoreLE16(std::uint8_t* p, std::uint16_t v) { byte_order_detail::StoreLittle(p, v); }
constexpr void StoreLE32(std::uint8_t* p, std::uint32_t v) { byte_order_detail::StoreLittle(p, v); }
constexpr void StoreLE64(std::uint8_t* p, std::uint64_t v) { byte_order_detail::StoreLittle(p, v); }

constexpr std::uint16_t LoadBE16(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 2); return LoadBE16(s.data()); }
constexpr std::uint32_t LoadBE32(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 4); return LoadBE32(s.data()); }
constexpr std::uint64_t LoadBE64(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 8); return LoadBE64(s.data()); }
constexpr std::uint16_t LoadLE16(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 2); return LoadLE16(s.data()); }
constexpr std::uint32_t LoadLE32(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 4); return LoadLE32(s.data()); }
constexpr std::uint64_t LoadLE64(std::span<const std::uint8_t> s) { byte_order_detail::CheckSize(s.size(), 8); return LoadLE64(s.data()); }

constexpr void StoreBE16(std::span<std::uint8_t> s, std::uint16_t v) { byte_order_detail::CheckSize(s.size(), 2); StoreBE16(s.data(), v); }
constexpr void StoreBE32(std::span<std::uint8_t> s, std::uint32_t v) { byte_order_detail::CheckSize(s.size(), 4); StoreBE32(s.data(), v); }
constexpr void StoreBE64(std::span<std::uint8_t> s, std::uint64_t v) { byte_order_detail::CheckSize(s.size(), 8); StoreBE64(s.data(), v); }
constexpr void StoreLE16(std::span<std::uint8_t> s, std::uint16_t v) { byte_order_detail::CheckSize(s.size(), 2); StoreLE16(s.data(), v); }
constexpr void StoreLE32(std::span<std::uint8_t> s, std::uint32_t v) { byte_order_detail::CheckSize(s.size(), 4); StoreLE32(s.data(), v); }
constexpr void StoreLE64(std::span<std::uint8_t> s, std::uint64_t v) { byte_order_detail::CheckSize(s.size(), 8); StoreLE64(s.data(), v); }
// clang-format on

}  // namespace ostrel
