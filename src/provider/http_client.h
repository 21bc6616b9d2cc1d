#pragma once

// A small HTTP client over libcurl for the discovery service's two requests.
// Every exchange is bounded twice: by the client's total time limit and by a
// cancellation context, whose cancellation wakes the transfer at once and
// aborts it. Redirects are not followed and only http and https are spoken;
// TLS peers are verified against the system's trust store (libcurl's
// default).
//
// Thread-safety: Do may be called from any number of threads at once. The
// client keeps a few idle libcurl handles between requests so that
// connections to the service are reused; a request takes one for itself and
// hands it back when done, so no libcurl handle is ever used by two threads.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace ostrel::provider {

// Largest body an answer may have; a longer one is not read past this.
inline constexpr std::size_t kMaxResponseBody = 1 << 20;

// Which answers have their body read: the others are cut off after the head,
// since nobody looks at what they carry.
enum class BodyOf {
  kSuccess,  // 200 only
  kFailure,  // everything but 200
};

struct HttpRequest {
  std::string_view method;  // "GET" or "POST"
  std::string_view url;
  // Sent only with POST.
  std::string_view body{};
  // Content-Type header; empty: none.
  std::string_view contentType{};
  BodyOf readBodyOf = BodyOf::kSuccess;
};

// The answer whose head arrived. `body` holds what was read of it; when
// reading the body failed (time limit, cancellation, a broken connection, a
// body over kMaxResponseBody) `bodyError` says why and `body` holds the part
// read before.
struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<Error> bodyError;
};

// The percent-encoded form of `text` as one query component: every byte
// other than A-Z a-z 0-9 - . _ ~ becomes %XX.
Result<std::string> EscapeQueryComponent(std::string_view text);

class HttpClient {
 public:
  explicit HttpClient(Duration timeLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Whether `url` can be sent at all (syntax and scheme).
  static Status CheckUrl(std::string_view url);

  // Sends `request` and waits for the answer's head (and the wanted body).
  // Errors, for failures before the head arrived, read `GET "<url>": <why>`:
  // kind kTimeout when the time limit passed, the context's own error when it
  // was cancelled.
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& request);

  Duration timeLimit() const { return timeLimit_; }

 private:
  struct Handles;
  using HandlesPtr = std::unique_ptr<Handles>;

  Result<HandlesPtr> Take();
  void GiveBack(HandlesPtr handles);

  const Duration timeLimit_;

  std::mutex idleMu_;
  std::vector<HandlesPtr> idle_;  // guarded by idleMu_
};

}  // namespace ostrel::provider
