/*
 * Implements the discovery-service client over HttpClient. Each call builds its URL from the
 * trimmed base, checks it, and sends one request under the stored context and time limit. It then
 * turns transport failures, the HTTP status, body errors and the decoded answer into wrapped
 * errors.
 */
#include "provider/http_provider.h"

#include <chrono>
#include <utility>

#include "logger/setup.h"
#include "provider/peer_json.h"

namespace ostrel::provider {
namespace {

constexpr std::chrono::seconds kDefaultTimeLimit{10};

std::string ServiceBase(const std::string& baseUrl) {
  std::string_view base = baseUrl;
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

Duration RequestTimeLimit(const config::ProviderConfig& config) {
  // A zero or negative timeout falls back to the default.
  if (config.timeout <= 0) return kDefaultTimeLimit;
  return std::chrono::seconds(config.timeout);
}

// base_ and client_ read config_ rather than the moved-from parameter, which works because config_
// is declared first and so is initialised before them. A null context becomes Background, so Do
// never gets a null ctx_.
HTTPProvider::HTTPProvider(ContextPtr ctx, config::ProviderConfig config)
    : config_(std::move(config)),
      base_(ServiceBase(config_.baseUrl)),
      ctx_(ctx ? std::move(ctx) : Background()),
      client_(RequestTimeLimit(config_)),
      log_(logger::NewLogger("provider.http")) {}

Result<std::optional<config::PeerInfo>> HTTPProvider::GetPeer(const std::string& peerId) {
  if (config_.baseUrl.empty()) return Failf("provider base URL not configured");

  // The id is percent-encoded so characters such as & or = in it cannot change the query.
  auto escapedId = EscapeQueryComponent(peerId);
  if (!escapedId) return Fail(Wrap(escapedId.error(), "failed to create request to provider"));
  const std::string url = base_ + "/provider/get?id=" + *escapedId;
  if (auto s = HttpClient::CheckUrl(url); !s) {
    return Fail(Wrap(s.error(), "failed to create request to provider"));
  }

  auto response =
      client_.Do(ctx_, HttpRequest{.method = "GET", .url = url, .readBodyOf = BodyOf::kSuccess});
  if (!response) return Fail(Wrap(response.error(), "failed to query provider"));
  // Only 200 bodies are read for this request, so a failing status has no body to report.
  if (response->status != 200) return Failf("provider returned status code: {}", response->status);
  // A 200 answer whose body was cut short is not decoded.
  if (response->bodyError) return Fail(Wrap(*response->bodyError, "failed to read response body"));

  auto answer = DecodeLookupAnswer(response->body);
  if (!answer) return Fail(Wrap(answer.error(), "failed to unmarshal response"));
  if (answer->code != 0) {
    return Failf("provider returned error code: {}, message: {}", answer->code, answer->message);
  }
  // A null data field is a successful lookup that found nothing, and the empty optional is
  // returned without a log line.
  if (answer->data) log_.Infof("Got peer config from provider: peer_id={}", answer->data->id);
  return std::move(answer->data);
}

Status HTTPProvider::ReportPeer(const std::string& /*peerId*/, const config::PeerInfo& info) {
  if (config_.baseUrl.empty()) return Ok();

  auto body = EncodePeerInfo(info);
  if (!body) return Fail(Wrap(body.error(), "failed to marshal peer config"));
  const std::string url = base_ + "/provider/report";
  if (auto s = HttpClient::CheckUrl(url); !s) {
    return Fail(Wrap(s.error(), "failed to create request to provider"));
  }

  // kFailure means a 200 answer's body is cut off unread, while a failing answer's body is kept
  // for the error text.
  auto response = client_.Do(ctx_, HttpRequest{.method = "POST",
                                               .url = url,
                                               .body = *body,
                                               .contentType = "application/json",
                                               .readBodyOf = BodyOf::kFailure});
  if (!response) return Fail(Wrap(response.error(), "failed to report peer"));
  if (response->status != 200) {
    // What was read before a failure is still the best description there is.
    return Failf("provider returned status code: {}, body: {}", response->status, response->body);
  }
  return Ok();
}

std::shared_ptr<HTTPProvider> NewHTTPProvider(ContextPtr ctx, config::ProviderConfig config) {
  return std::make_shared<HTTPProvider>(std::move(ctx), std::move(config));
}

}  // namespace ostrel::provider
