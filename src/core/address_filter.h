#pragma once

// The ranges the node routes into its own TUN interface, and the check made
// before dialling a peer address: an address inside one of those ranges would
// send the link's own packets into the tunnel it is meant to carry, so it is
// refused.
//
// Thread-safe. Connection attempts call Allow while the controller's start
// sequence is still adding routes, without the controller's lock; the list is
// published as an immutable snapshot, so Allow holds the mutex only to copy a
// pointer.

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/net/prefix.h"
#include "logger/logger.h"

namespace ostrel::core {

class AddressFilter {
 public:
  explicit AddressFilter(logger::Logger log);

  // Records a system route that is now installed through the interface.
  void Add(const net::Prefix& prefix);
  // Every recorded route, in installation order.
  std::vector<net::Prefix> Routes() const;
  void Clear();

  // False, with a warning, when `address` ("10.8.0.5:51000",
  // "tcp://10.8.0.5:51000", "[fd00::5]:1", a bare IP) is an IP address inside
  // a recorded route. Host names are always allowed: they are not resolved
  // here.
  bool Allow(std::string_view address) const;

 private:
  using RouteList = std::vector<net::Prefix>;

  std::shared_ptr<const RouteList> snapshot() const;

  logger::Logger log_;
  mutable std::mutex mu_;
  std::shared_ptr<const RouteList> routes_;  // guarded by mu_; never changed once published
};

}  // namespace ostrel::core
