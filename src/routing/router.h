#pragma once

// The route table: destination address to the peer that serves it, by
// longest-prefix match over a copy-on-write binary trie (see trie_node.h).
//
// Readers load the published root and walk it inside an epoch guard, without
// a lock and without allocating; a lookup takes at most 128 steps. Writers
// take `writeMu_`, build a new tree that shares every node off the changed
// path, publish its root with one atomic store, and then retire the nodes the
// new tree no longer holds. A reader thus sees one whole version of the table.
//
// Matching follows from the keys: IPv4 ranges sit below the IPv4-mapped
// prefix, so 0.0.0.0/0 matches only IPv4 destinations, while ::/0 (at the
// root) also matches IPv4 destinations that no IPv4 range covers. An IPv4
// range and the IPv6 range over its mapped form ("10.0.0.0/8" and
// "::ffff:10.0.0.0/104") are the same node: adding one replaces the other,
// and removing either removes the route.
//
// Thread-safe. Not copyable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/prefix.h"
#include "types/route_entry.h"
#include "types/router.h"

namespace ostrel::routing {

namespace detail {
struct Node;
}

class Router final : public types::Router {
 public:
  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Status AddRoute(const net::IpNet& cidr, std::string_view peerId) override;
  void ClearRoutes() override;
  Result<std::shared_ptr<const types::RouteEntry>> FindRoute(
      std::span<const std::uint8_t> destination) const override;
  // Ordered by prefix length, then IPv4 before IPv6, then by address.
  std::vector<types::RouteEntry> ListRoutes() const override;
  // Copies the path to the range, drops its entry and prunes the nodes left
  // with neither entry nor children.
  Status RemoveRoute(const net::IpNet& cidr) override;

 private:
  // Publishes `root` and returns the root it replaced.
  detail::Node* publishLocked(detail::Node* root);

  std::mutex writeMu_;                        // serialises writers; readers never take it
  std::atomic<detail::Node*> root_{nullptr};  // null: empty table
};

}  // namespace ostrel::routing
