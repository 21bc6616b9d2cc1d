/*
 * Keeps the routes installed through the interface as a copy-on-write list and checks dial
 * addresses against it. Add and Clear build a new list under mu_ and swap the pointer. snapshot
 * copies the pointer under mu_, so Allow and Routes scan a list that later changes cannot alter.
 */
#include "core/address_filter.h"

#include <string>
#include <utility>

#include "base/net/endpoint.h"

namespace ostrel::core {

AddressFilter::AddressFilter(logger::Logger log)
    : log_(std::move(log)), routes_(std::make_shared<const RouteList>()) {}

void AddressFilter::Add(const net::Prefix& prefix) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<RouteList>(*routes_);
  next->push_back(prefix);
  routes_ = std::move(next);
}

std::vector<net::Prefix> AddressFilter::Routes() const {
  return *snapshot();
}

void AddressFilter::Clear() {
  std::lock_guard lock(mu_);
  routes_ = std::make_shared<const RouteList>();
}

std::shared_ptr<const AddressFilter::RouteList> AddressFilter::snapshot() const {
  std::lock_guard lock(mu_);
  return routes_;
}

bool AddressFilter::Allow(std::string_view address) const {
  std::string_view rest = address;
  // Strips any scheme, then takes the host from host:port. When splitting fails, the whole rest is
  // tried as an IP, which covers a bare address.
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  std::string host;
  if (auto split = net::SplitHostPort(rest)) {
    host = std::move(split->host);
  } else {
    host = std::string(rest);
  }
  auto ip = net::IpAddress::Parse(host);
  if (!ip) return true;

  for (const auto& prefix : *snapshot()) {
    if (prefix.Contains(*ip)) {
      log_.Warnf("Blocking connection to {} due to routing conflict (in VPN range): {}",
                 ip->String(), prefix.String());
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::core
