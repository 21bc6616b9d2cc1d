#pragma once

// A deliberately slow route table for tests: a list of routes scanned from
// start to end, each compared bit by bit. It follows the same addressing as
// the trie (IPv4 as IPv4-mapped IPv6) but shares none of its code.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/net/prefix.h"
#include "types/route_entry.h"

namespace ostrel::types {

// Readable failure messages for gtest.
inline void PrintTo(const RouteEntry& e, std::ostream* os) {
  *os << e.cidr.String() << "=" << e.peerId;
}

}  // namespace ostrel::types

namespace ostrel::routing::testing {

class ReferenceRouter {
 public:
  // Replaces a route that covers the same 128-bit range.
  void Add(const net::IpNet& cidr, const std::string& peer) {
    Route r{key(cidr), depth(cidr), types::RouteEntry{cidr, peer, 0}};
    for (auto& existing : routes_) {
      if (sameRange(existing, r)) {
        existing = r;
        return;
      }
    }
    routes_.push_back(r);
  }

  bool Remove(const net::IpNet& cidr) {
    Route r{key(cidr), depth(cidr), {}};
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (sameRange(*it, r)) {
        routes_.erase(it);
        return true;
      }
    }
    return false;
  }

  void Clear() { routes_.clear(); }

  std::optional<types::RouteEntry> Find(std::span<const std::uint8_t> ip) const {
    Key k{};
    if (ip.size() == 4) {
      k[10] = 0xff;
      k[11] = 0xff;
      for (int i = 0; i < 4; ++i)
        k[12 + i] = ip[i];
    } else if (ip.size() == 16) {
      for (int i = 0; i < 16; ++i)
        k[i] = ip[i];
    } else {
      return std::nullopt;
    }
    const Route* best = nullptr;
    for (const auto& r : routes_) {
      if (firstBitsEqual(r.key, k, r.depth) && (best == nullptr || r.depth > best->depth)) {
        best = &r;
      }
    }
    if (best == nullptr) return std::nullopt;
    return best->entry;
  }

  std::vector<types::RouteEntry> All() const {
    std::vector<types::RouteEntry> out;
    for (const auto& r : routes_)
      out.push_back(r.entry);
    return out;
  }

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Route {
    Key key;
    int depth;
    types::RouteEntry entry;
  };

  static Key key(const net::IpNet& cidr) {
    auto b = cidr.ip().bytes();
    Key k{};
    if (b.size() == 4) {
      k[10] = 0xff;
      k[11] = 0xff;
      for (int i = 0; i < 4; ++i)
        k[12 + i] = b[i];
    } else {
      for (int i = 0; i < 16; ++i)
        k[i] = b[i];
    }
    return k;
  }

  static int depth(const net::IpNet& cidr) {
    // Counted from the mask, as a kernel would see the range.
    int ones = 0;
    for (auto byte : cidr.mask())
      for (int bit = 7; bit >= 0; --bit)
        ones += (byte >> bit) & 1;
    return cidr.mask().size() == 4 ? 96 + ones : ones;
  }

  static bool firstBitsEqual(const Key& a, const Key& b, int n) {
    for (int i = 0; i < n; ++i) {
      int shift = 7 - i % 8;
      if (((a[i / 8] >> shift) & 1) != ((b[i / 8] >> shift) & 1)) return false;
    }
    return true;
  }

  static bool sameRange(const Route& a, const Route& b) {
    return a.depth == b.depth && firstBitsEqual(a.key, b.key, a.depth);
  }

  std::vector<Route> routes_;
};

}  // namespace ostrel::routing::testing
