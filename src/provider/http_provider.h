#pragma once

// The node's client for the discovery service: it asks the service where a
// peer can be reached (GET <base>/provider/get?id=<id>) and tells it where
// this node can be reached (POST <base>/provider/report). <base> is the
// configured base URL without one trailing "/".
//
// Every request is bound to the controller's context, so cancelling it aborts
// a request in flight, and to the configured time limit. Failures are only
// returned, never logged: the callers decide what a failure means.
//
// Thread-safety: no mutable state of its own; any number of threads may call
// it at once and share the one HTTP client.

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/model.h"
#include "logger/logger.h"
#include "provider/http_client.h"
#include "types/provider_service.h"

namespace ostrel::provider {

// The per-request time limit of `config`: `timeout` seconds, 10 when not set.
Duration RequestTimeLimit(const config::ProviderConfig& config);

class HTTPProvider final : public types::ProviderService {
 public:
  // Use NewHTTPProvider.
  HTTPProvider(ContextPtr ctx, config::ProviderConfig config);

  // Errors: "provider base URL not configured", "failed to create request to
  // provider: <why>", "failed to query provider: <why>", "provider returned
  // status code: <status>", "failed to read response body: <why>", "failed to
  // unmarshal response: <why>", "provider returned error code: <code>,
  // message: <message>".
  Result<std::optional<config::PeerInfo>> GetPeer(const std::string& peerId) override;

  // Sends `info` alone; `peerId` is not used. Succeeds at once, sending
  // nothing, when no base URL is configured. Errors: "failed to marshal peer
  // config: <why>", "failed to create request to provider: <why>", "failed
  // to report peer: <why>", "provider returned status code: <status>, body:
  // <body>".
  Status ReportPeer(const std::string& peerId, const config::PeerInfo& info) override;

 private:
  const config::ProviderConfig config_;
  const std::string base_;
  const ContextPtr ctx_;
  HttpClient client_;
  logger::Logger log_;
};

// A provider bound to `ctx` (Background() when null) with `config`'s base URL
// and time limit.
std::shared_ptr<HTTPProvider> NewHTTPProvider(ContextPtr ctx, config::ProviderConfig config);

}  // namespace ostrel::provider
