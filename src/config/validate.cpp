/*
 * Runs every loaded configuration through the log section's load defaults and a per-peer check,
 * turning each peer's routes into flat routes tagged with that peer's id.
 */
#include "config/validate.h"

#include "config/cidr.h"
#include "config/defaults.h"

namespace ostrel::config {

Result<std::vector<InternalRoute>> ValidateAndConvert(Config& config) {
  ApplyLoadDefaults(config.log);

  std::vector<InternalRoute> routes;
  for (const PeerConfig& peer : config.peers) {
    if (peer.id.empty()) return Failf("peer ID cannot be empty");
    for (const RouteConfig& route : peer.routes) {
      // The first bad route ends the check and the routes gathered so far are dropped.
      if (auto s = CheckCIDR(route.cidr); !s) {
        return Fail(
            Wrapf(std::move(s.error()), "invalid CIDR format {} for peer {}", route.cidr, peer.id));
      }
      routes.push_back({.cidr = route.cidr, .peerId = peer.id, .metric = route.metric});
    }
  }
  return routes;
}

}  // namespace ostrel::config
