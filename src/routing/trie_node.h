#pragma once

// The nodes of the route table's binary trie and the 128-bit keys that walk
// it. Internal to the route table.
//
// Every address is a 128-bit key: IPv6 as it is, IPv4 in IPv4-mapped form, so
// that an IPv4 range of length n sits at depth 96 + n below the mapped prefix
// and a 4-byte address and its mapped 16-byte form walk the same path. A node
// at depth d stands for the first d bits of the path leading to it.
//
// A node reachable from a published root is never changed again: writers
// copy the nodes along the path they change and share the rest, so one node
// may hang in several versions of the tree at once. Children are therefore
// plain non-owning pointers; the table owns the nodes of its current tree and
// hands every node that a new tree no longer holds to the epoch reclaimer.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/epoch.h"
#include "base/net/prefix.h"
#include "types/route_entry.h"

namespace ostrel::routing::detail {

using Key = std::array<std::uint8_t, 16>;

constexpr int kMaxDepth = 128;
constexpr int kMappedDepth = 96;

struct Node final : Retirable {
  // A fresh node to change: a copy of `from` (same children, same entry), or
  // an empty node when there is none.
  static std::unique_ptr<Node> CopyOf(const Node* from) {
    auto node = std::make_unique<Node>();
    if (from != nullptr) {
      node->children = from->children;
      node->entry = from->entry;
    }
    return node;
  }

  bool Empty() const {
    return entry == nullptr && children[0] == nullptr && children[1] == nullptr;
  }

  std::array<Node*, 2> children{};
  std::shared_ptr<const types::RouteEntry> entry;
};

inline int KeyBit(const Key& key, int i) {
  return (key[static_cast<std::size_t>(i >> 3)] >> (7 - (i & 7))) & 1;
}

// The key of a destination: false for lengths other than 4 and 16.
inline bool DestinationKey(std::span<const std::uint8_t> ip, Key& key) {
  if (ip.size() == 16) {
    for (std::size_t i = 0; i < 16; ++i)
      key[i] = ip[i];
    return true;
  }
  if (ip.size() != 4) return false;
  key = Key{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, ip[0], ip[1], ip[2], ip[3]};
  return true;
}

// The depth at which a range lives; its key is cidr.Bytes16().
inline int RangeDepth(const net::IpNet& cidr) {
  return cidr.Is4() ? kMappedDepth + cidr.bits() : cidr.bits();
}

}  // namespace ostrel::routing::detail
