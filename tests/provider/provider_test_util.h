/*
 * Builds the provider tests' shared fixtures: an enabled provider configuration for a given base
 * URL, with a timeout that defaults to 5, and a peer record with only its id set.
 */
#pragma once

// Configuration and records shared by the provider's tests.

#include <string>
#include <utility>

#include "config/model.h"

namespace ostrel::provider::testing {

inline config::ProviderConfig ConfigFor(std::string baseUrl, int timeout = 5) {
  config::ProviderConfig config;
  config.enabled = true;
  config.baseUrl = std::move(baseUrl);
  config.timeout = timeout;
  return config;
}

inline config::PeerInfo PeerWithId(std::string id) {
  config::PeerInfo info;
  info.id = std::move(id);
  return info;
}

}  // namespace ostrel::provider::testing
