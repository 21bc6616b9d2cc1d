/*
 * Builds Resolution values and works out where one outbound IP packet goes. Resolve reads the
 * version nibble, copies an IPv4 destination into the last four bytes of the caller's IPv4-mapped
 * scratch key or points straight at the IPv6 destination inside the packet, and then checks for
 * broadcast or multicast. It then either answers from the broadcast switch or asks the router's
 * FindRoute. The directed broadcast address is one packed atomic word: SetBroadcastAddress writes
 * it and each IPv4 resolve reads it. Failure text is built only when error() is called.
 */
#include "core/forwarding/destination.h"

#include <algorithm>
#include <utility>

#include "core/forwarding/packet_forwarder.h"

namespace ostrel::core {
namespace {

// Every packet must hold 20 bytes before its version is even read; IPv6 gets a second check
// against 40.
constexpr std::size_t kIPv4HeaderSize = 20;
constexpr std::size_t kIPv6HeaderSize = 40;
constexpr std::size_t kIPv4DestinationOffset = 16;
constexpr std::size_t kIPv6DestinationOffset = 24;
constexpr std::uint64_t kAddressPresent = std::uint64_t{1} << 32;

std::uint64_t PackAddress(std::span<const std::uint8_t, 4> address) {
  return kAddressPresent | (std::uint64_t{address[0]} << 24) | (std::uint64_t{address[1]} << 16) |
         (std::uint64_t{address[2]} << 8) | std::uint64_t{address[3]};
}

}  // namespace

Resolution Resolution::Peer(std::shared_ptr<const types::RouteEntry> route) {
  Resolution r;
  r.route_ = std::move(route);
  return r;
}

Resolution Resolution::BroadcastAll() {
  return Resolution();
}

Resolution Resolution::Failed(ResolveFailure failure, int version) {
  Resolution r;
  r.failure_ = failure;
  r.version_ = version;
  return r;
}

// The router's own error is kept so that error() returns it instead of the generic text.
Resolution Resolution::NoRoute(Error error) {
  Resolution r;
  r.failure_ = ResolveFailure::kNoRoute;
  r.routeError_ = std::move(error);
  return r;
}

std::string_view Resolution::destination() const {
  if (!ok()) return {};
  // A successful resolution with no route is a broadcast.
  if (route_ == nullptr) return kBroadcastAll;
  return route_->peerId;
}

Error Resolution::error() const {
  switch (failure_) {
    case ResolveFailure::kNone: return Error("no error");
    case ResolveFailure::kTooShort: return Error("packet too short");
    case ResolveFailure::kIpv6TooShort: return Error("ipv6 packet too short");
    case ResolveFailure::kUnsupportedVersion:
      return Errorf("unsupported protocol version: {}", version_);
    case ResolveFailure::kBroadcastDisabled: return Error("broadcast forwarding disabled");
    case ResolveFailure::kNoRoute: return routeError_.value_or(Error("no route found"));
  }
  // Reached only for a value outside the enumerators.
  return Error("no error");
}

DestinationResolver::DestinationResolver(std::shared_ptr<const types::Router> router,
                                         std::optional<bool> enableBroadcast)
    : router_(std::move(router)), enableBroadcast_(enableBroadcast) {}

void DestinationResolver::SetBroadcastAddress(std::optional<std::array<std::uint8_t, 4>> address) {
  // Release pairs with the acquire load in isIPv4BroadcastOrMulticast; nullopt stores 0, which no
  // packed address equals.
  broadcastAddress_.store(address ? PackAddress(*address) : 0, std::memory_order_release);
}

bool DestinationResolver::isIPv4BroadcastOrMulticast(
    std::span<const std::uint8_t, 4> destination) const {
  if (std::all_of(destination.begin(), destination.end(), [](std::uint8_t b) { return b == 255; }))
    return true;
  // First octet 224 to 239 is the IPv4 multicast range.
  if (destination[0] >= 224 && destination[0] <= 239) return true;
  std::uint64_t directed = broadcastAddress_.load(std::memory_order_acquire);
  return directed != 0 && directed == PackAddress(destination);
}

Resolution DestinationResolver::Resolve(std::span<const std::uint8_t> packet,
                                        ScratchAddress& scratch) const {
  if (packet.size() < kIPv4HeaderSize) return Resolution::Failed(ResolveFailure::kTooShort);
  // The version is the high nibble of the first byte: 0x45 gives 4 and 0x60 gives 6.
  int version = packet[0] >> 4;
  bool broadcast = false;
  std::span<const std::uint8_t> key;
  if (version == 4) {
    auto destination = packet.subspan<kIPv4DestinationOffset, 4>();
    // Bytes 16 to 19 overwrite scratch[12..15]; the first twelve bytes are never written, which is
    // why scratch must start as kEmptyScratchAddress.
    std::copy(destination.begin(), destination.end(), scratch.end() - 4);
    broadcast = isIPv4BroadcastOrMulticast(destination);
    key = scratch;
  } else if (version == 6) {
    if (packet.size() < kIPv6HeaderSize) return Resolution::Failed(ResolveFailure::kIpv6TooShort);
    // The IPv6 key is bytes 24 to 39 of the packet itself, so nothing is copied.
    key = packet.subspan(kIPv6DestinationOffset, 16);
    // A first byte of 0xff is the IPv6 multicast prefix.
    broadcast = key[0] == 0xff;
  } else {
    return Resolution::Failed(ResolveFailure::kUnsupportedVersion, version);
  }
  // With no tun section (nullopt), broadcasts fall through to an ordinary route lookup. True sends
  // to every peer; false drops the packet.
  if (broadcast && enableBroadcast_) {
    if (*enableBroadcast_) return Resolution::BroadcastAll();
    return Resolution::Failed(ResolveFailure::kBroadcastDisabled);
  }
  return lookup(key);
}

Resolution DestinationResolver::lookup(std::span<const std::uint8_t> key) const {
  auto route = router_->FindRoute(key);
  if (!route) return Resolution::NoRoute(std::move(route.error()));
  return Resolution::Peer(std::move(*route));
}

}  // namespace ostrel::core
