#include "provider/http_client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

namespace ostrel::provider {
namespace {

// Idle handles kept for reuse; more requests at once simply make more, and
// the extra ones are dropped when they come back.
constexpr std::size_t kMaxIdleHandles = 4;
// How long one wait inside a transfer may last before the loop looks at the
// context again, should a wake-up ever be lost.
constexpr int kPollIntervalMs = 1000;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};
struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlEasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// libcurl's process-wide state is set up once, on first use, and kept for the
// life of the process.
const Status& GlobalInit() {
  static const Status status = []() -> Status {
    CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return Failf("failed to initialise libcurl: {}", curl_easy_strerror(rc));
    return Ok();
  }();
  return status;
}

// What the callbacks of one transfer share with the caller.
struct Exchange {
  CURL* easy = nullptr;
  BodyOf readBodyOf = BodyOf::kSuccess;
  // The head of the final answer is complete (reset by every status line, so
  // an interim 1xx answer does not count).
  bool headDone = false;
  bool bodyDecided = false;
  bool keepBody = false;
  // The body was cut off on purpose: not wanted, or too long.
  bool stoppedUnwanted = false;
  bool overflow = false;
  bool outOfMemory = false;
  std::string body{};
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->headDone = false;
  } else if (line == "\r\n" || line == "\n") {
    ex->headDone = true;
  }
  return size * count;
}

// Called from inside libcurl: nothing may be thrown through it.
size_t OnBodyData(char* data, size_t size, size_t count, void* user) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (!ex->bodyDecided) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    ex->keepBody = (status == 200) == (ex->readBodyOf == BodyOf::kSuccess);
    ex->bodyDecided = true;
  }
  if (!ex->keepBody) {
    ex->stoppedUnwanted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    const size_t room = kMaxResponseBody - ex->body.size();
    if (length > room) {
      ex->body.append(data, room);
      ex->overflow = true;
      return CURL_WRITEFUNC_ERROR;
    }
    ex->body.append(data, length);
  } catch (...) {
    ex->outOfMemory = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

Error CurlError(CURLcode rc, const char* detail) {
  std::string text = detail[0] != '\0' ? std::string(detail) : curl_easy_strerror(rc);
  // libcurl ends some of its messages with a newline.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return Error(std::move(text),
               rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric);
}

// Drives the transfer of `easy` (already added to `multi`) until it ends or
// `ctx` is done. Cancellation interrupts the wait for the sockets at once.
Result<CURLcode> RunTransfer(CURLM* multi, CURL* easy, const Context& ctx) {
  CancelRegistration wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    }
    if (ctx.Done()) return Fail(ctx.Err().value_or(CancelledError()));
    mc = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
    if (mc != CURLM_OK) return Fail(Error(curl_multi_strerror(mc)));
  }
}

long ToMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, LONG_MAX));
}

}  // namespace

struct HttpClient::Handles {
  std::unique_ptr<CURLM, CurlMultiFree> multi;
  std::unique_ptr<CURL, CurlEasyFree> easy;
};

Result<std::string> EscapeQueryComponent(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return Failf("text too long to escape");
  if (auto init = GlobalInit(); !init) return Fail(init.error());
  std::unique_ptr<char, CurlFree> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) return Failf("failed to escape {:?}", text);
  return std::string(escaped.get());
}

HttpClient::HttpClient(Duration timeLimit) : timeLimit_(timeLimit) {
  (void)GlobalInit();
}

HttpClient::~HttpClient() = default;

Status HttpClient::CheckUrl(std::string_view url) {
  if (auto init = GlobalInit(); !init) return init;
  std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  if (!parsed) return Failf("out of memory");
  const std::string text(url);
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return Failf("parse {:?}: {}", text, curl_url_strerror(rc));
  return Ok();
}

Result<HttpClient::HandlesPtr> HttpClient::Take() {
  {
    std::lock_guard lock(idleMu_);
    if (!idle_.empty()) {
      HandlesPtr handles = std::move(idle_.back());
      idle_.pop_back();
      return handles;
    }
  }
  auto handles = std::make_unique<Handles>();
  handles->multi.reset(curl_multi_init());
  handles->easy.reset(curl_easy_init());
  if (!handles->multi || !handles->easy) return Failf("failed to create an HTTP handle");
  return handles;
}

void HttpClient::GiveBack(HandlesPtr handles) {
  std::lock_guard lock(idleMu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handles));
}

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& request) {
  const std::string url(request.url);
  auto failed = [&](Error cause) {
    return Fail(Wrapf(std::move(cause), "{} {:?}", request.method, url));
  };

  if (auto init = GlobalInit(); !init) return failed(init.error());
  if (ctx->Done()) return failed(ctx->Err().value_or(CancelledError()));
  auto handles = Take();
  if (!handles) return failed(handles.error());
  CURL* easy = (*handles)->easy.get();
  CURLM* multi = (*handles)->multi.get();
  curl_easy_reset(easy);

  Exchange ex{.easy = easy, .readBodyOf = request.readBodyOf};
  char detail[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlListFree> headers;
  auto addHeader = [&](const char* line) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
    return grown != nullptr;
  };

  CURLcode setup = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (setup == CURLE_OK) setup = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, ToMillis(timeLimit_));
  set(CURLOPT_ERRORBUFFER, detail);
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &OnBodyData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    // The whole body goes at once; waiting for "100 Continue" only costs time.
    if (!addHeader("Expect:")) setup = CURLE_OUT_OF_MEMORY;
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (!request.contentType.empty()) {
    const std::string line = fmt::format("Content-Type: {}", request.contentType);
    if (!addHeader(line.c_str())) setup = CURLE_OUT_OF_MEMORY;
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (setup != CURLE_OK) {
    GiveBack(std::move(*handles));
    return failed(CurlError(setup, detail));
  }

  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    GiveBack(std::move(*handles));
    return failed(Error(curl_multi_strerror(mc)));
  }
  // Either the transfer's own result, or why it was given up unfinished.
  Result<CURLcode> result = RunTransfer(multi, easy, *ctx);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Removing an unfinished transfer aborts it and closes its connection.
  curl_multi_remove_handle(multi, easy);
  GiveBack(std::move(*handles));

  std::optional<Error> cause;
  if (!result) {
    cause = std::move(result.error());
  } else if (*result == CURLE_WRITE_ERROR && ex.stoppedUnwanted) {
    // Cut off on purpose: the answer itself is complete enough.
  } else if (*result == CURLE_WRITE_ERROR && ex.overflow) {
    cause = Errorf("response body exceeds {} bytes", kMaxResponseBody);
  } else if (*result == CURLE_WRITE_ERROR && ex.outOfMemory) {
    cause = Errorf("out of memory reading the response body");
  } else if (*result != CURLE_OK) {
    cause = CurlError(*result, detail);
  } else if (!ex.headDone) {
    cause = Errorf("no answer");
  }

  if (!ex.headDone) return failed(std::move(cause).value_or(Errorf("no answer")));
  return HttpResponse{.status = status, .body = std::move(ex.body), .bodyError = std::move(cause)};
}

}  // namespace ostrel::provider
