#pragma once

// Which peer an outbound packet goes to: the IP destination looked up in the
// route table, or every connected peer for broadcasts and multicasts.
//
// Resolve runs once per packet on the read loop, so it copies nothing and
// allocates nothing when a route is found or a broadcast is recognised; an
// Error (with its text) is made only when the caller asks for it. The
// directed broadcast address may be changed from any thread while packets
// are resolved; it is one atomic word.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "types/route_entry.h"
#include "types/router.h"

namespace ostrel::core {

// An IPv4 destination in IPv4-mapped form (::ffff:a.b.c.d), the key the route
// table is asked with; the last four bytes are overwritten per packet.
using ScratchAddress = std::array<std::uint8_t, 16>;
inline constexpr ScratchAddress kEmptyScratchAddress = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

enum class ResolveFailure : std::uint8_t {
  kNone,
  kTooShort,            // "packet too short"
  kIpv6TooShort,        // "ipv6 packet too short"
  kUnsupportedVersion,  // "unsupported protocol version: <n>"
  kBroadcastDisabled,   // "broadcast forwarding disabled"
  kNoRoute,             // the route table's own error
};

class Resolution {
 public:
  static Resolution Peer(std::shared_ptr<const types::RouteEntry> route);
  static Resolution BroadcastAll();
  static Resolution Failed(ResolveFailure failure, int version = 0);
  static Resolution NoRoute(Error error);

  bool ok() const { return failure_ == ResolveFailure::kNone; }
  bool broadcast() const { return ok() && route_ == nullptr; }
  ResolveFailure failure() const { return failure_; }
  // The peer ID, or "BROADCAST_ALL"; empty when resolution failed. Valid for
  // as long as this Resolution lives.
  std::string_view destination() const;
  // The peer ID of a resolved unicast packet.
  const std::string& peerId() const { return route_->peerId; }
  // Why resolution failed; only meaningful when !ok().
  Error error() const;

 private:
  Resolution() = default;

  ResolveFailure failure_ = ResolveFailure::kNone;
  int version_ = 0;
  std::shared_ptr<const types::RouteEntry> route_;  // null for a broadcast
  std::optional<Error> routeError_;
};

class DestinationResolver {
 public:
  // `enableBroadcast` is the tun section's flag; nullopt when the
  // configuration has no tun section, in which case broadcasts are looked up
  // in the route table like any other destination.
  DestinationResolver(std::shared_ptr<const types::Router> router,
                      std::optional<bool> enableBroadcast);

  // The directed broadcast address of the interface's prefix, or none.
  void SetBroadcastAddress(std::optional<std::array<std::uint8_t, 4>> address);

  // The destination of the IP packet `packet`. An IPv4 destination is copied
  // into the last four bytes of `scratch`, which must start as
  // kEmptyScratchAddress.
  Resolution Resolve(std::span<const std::uint8_t> packet, ScratchAddress& scratch) const;

 private:
  bool isIPv4BroadcastOrMulticast(std::span<const std::uint8_t, 4> destination) const;
  Resolution lookup(std::span<const std::uint8_t> key) const;

  const std::shared_ptr<const types::Router> router_;
  const std::optional<bool> enableBroadcast_;
  // Bit 32 set: an address is present in the low 32 bits (big-endian order).
  std::atomic<std::uint64_t> broadcastAddress_{0};
};

}  // namespace ostrel::core
