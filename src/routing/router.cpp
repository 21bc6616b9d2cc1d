#include "routing/router.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/epoch.h"
#include "base/net/endpoint.h"
#include "routing/trie_node.h"

namespace ostrel::routing {
namespace {

using detail::Key;
using detail::KeyBit;
using detail::Node;

// The destination as the "no route" error names it: IPv4 dotted (also from
// the mapped form), IPv6 as RFC 5952 text, anything else as hex after "?".
std::string destinationText(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) return net::IpAddress::V4({ip[0], ip[1], ip[2], ip[3]}).String();
  if (ip.size() == 16) {
    std::array<std::uint8_t, 16> bytes{};
    std::copy(ip.begin(), ip.end(), bytes.begin());
    return net::IpAddress::V6(bytes).String();
  }
  return fmt::format("?{:02x}", fmt::join(ip, ""));
}

void retireNodes(const std::vector<Node*>& nodes) {
  for (Node* node : nodes)
    Retire(std::unique_ptr<Retirable>(node));
}

// Every node of a tree, parents before children.
std::vector<Node*> collectTree(Node* root) {
  std::vector<Node*> nodes;
  if (root != nullptr) nodes.push_back(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    for (Node* child : nodes[i]->children) {
      if (child != nullptr) nodes.push_back(child);
    }
  }
  return nodes;
}

}  // namespace

Router::Router() {
  EnsureEpochReclaimer();
}

Router::~Router() {
  // Nodes of the current tree belong to this table alone; nodes of older
  // trees were retired when they were replaced.
  for (Node* node : collectTree(root_.load(std::memory_order_acquire)))
    std::unique_ptr<Node> owned(node);
}

Node* Router::publishLocked(Node* root) {
  return root_.exchange(root, std::memory_order_acq_rel);
}

Status Router::AddRoute(const net::IpNet& cidr, std::string_view peerId) {
  if (peerId.empty()) return Fail(Error("peer ID cannot be empty", ErrorKind::kInvalidArgument));
  auto entry = std::make_shared<const types::RouteEntry>(
      types::RouteEntry{.cidr = cidr, .peerId = std::string(peerId), .metric = 0});
  const Key key = cidr.Bytes16();
  const int depth = detail::RangeDepth(cidr);
  // The old root and the old nodes along the path: the new tree holds copies.
  std::vector<Node*> replaced;
  replaced.reserve(static_cast<std::size_t>(depth) + 1);
  {
    std::lock_guard lock(writeMu_);
    Node* old = root_.load(std::memory_order_acquire);
    if (old != nullptr) replaced.push_back(old);
    auto root = Node::CopyOf(old);
    Node* cur = root.get();
    for (int i = 0; i < depth; ++i) {
      Node*& slot = cur->children[static_cast<std::size_t>(KeyBit(key, i))];
      if (slot != nullptr) replaced.push_back(slot);
      slot = Node::CopyOf(slot).release();
      cur = slot;
    }
    cur->entry = std::move(entry);
    publishLocked(root.release());
  }
  retireNodes(replaced);
  return Ok();
}

void Router::ClearRoutes() {
  Node* old = nullptr;
  {
    std::lock_guard lock(writeMu_);
    old = publishLocked(nullptr);
  }
  // No later tree shares a node with the old one, so it can be walked
  // without the lock; collectTree reads every child before anything is
  // retired.
  retireNodes(collectTree(old));
}

Result<std::shared_ptr<const types::RouteEntry>> Router::FindRoute(
    std::span<const std::uint8_t> destination) const {
  if (destination.empty()) {
    return Fail(Error("destination IP cannot be nil", ErrorKind::kInvalidArgument));
  }
  Key key;
  if (detail::DestinationKey(destination, key)) {
    EpochGuard guard;
    const Node* node = root_.load(std::memory_order_acquire);
    if (node != nullptr) {
      // The root's entry is the range of length 0.
      const std::shared_ptr<const types::RouteEntry>* best = &node->entry;
      for (int i = 0; i < detail::kMaxDepth; ++i) {
        node = node->children[static_cast<std::size_t>(KeyBit(key, i))];
        if (node == nullptr) break;
        if (node->entry != nullptr) best = &node->entry;
      }
      // Copied while the guard still keeps the node alive.
      if (*best != nullptr) return *best;
    }
  }
  return Fail(Error(fmt::format("no route found for {}", destinationText(destination)),
                    ErrorKind::kNotFound));
}

std::vector<types::RouteEntry> Router::ListRoutes() const {
  std::vector<types::RouteEntry> routes;
  {
    EpochGuard guard;
    for (const Node* node : collectTree(root_.load(std::memory_order_acquire))) {
      if (node->entry != nullptr) routes.push_back(*node->entry);
    }
  }
  auto order = [](const types::RouteEntry& r) {
    return std::make_tuple(r.cidr.bits(), r.cidr.Is6(), r.cidr.Bytes16());
  };
  std::ranges::sort(routes, [&](const auto& a, const auto& b) { return order(a) < order(b); });
  return routes;
}

Status Router::RemoveRoute(const net::IpNet& cidr) {
  const Key key = cidr.Bytes16();
  const int depth = detail::RangeDepth(cidr);
  // The old nodes from the root down to the range's node; all are replaced.
  std::vector<Node*> path;
  path.reserve(static_cast<std::size_t>(depth) + 1);
  {
    std::lock_guard lock(writeMu_);
    for (Node* cur = root_.load(std::memory_order_acquire); cur != nullptr;) {
      path.push_back(cur);
      if (std::cmp_equal(path.size(), depth + 1)) break;
      cur = cur->children[static_cast<std::size_t>(KeyBit(key, static_cast<int>(path.size()) - 1))];
    }
    if (std::cmp_not_equal(path.size(), depth + 1) || path.back()->entry == nullptr) {
      return Fail(Error(fmt::format("route not found: {}", cidr.String()), ErrorKind::kNotFound));
    }
    // Bottom-up: each copy takes the copy below it, or none when that one was
    // left empty and pruned.
    std::unique_ptr<Node> below;
    for (int i = depth; i >= 0; --i) {
      auto copy = Node::CopyOf(path[static_cast<std::size_t>(i)]);
      if (i == depth) {
        copy->entry = nullptr;
      } else {
        copy->children[static_cast<std::size_t>(KeyBit(key, i))] = below.release();
      }
      if (copy->Empty()) copy.reset();
      below = std::move(copy);
    }
    publishLocked(below.release());
  }
  retireNodes(path);
  return Ok();
}

}  // namespace ostrel::routing
