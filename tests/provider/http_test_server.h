#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the provider's tests. Each
// connection carries one request: the server records its method, target,
// headers and body, asks the test's script for the answer and sends it with
// "Connection: close". A script may also hold the request unanswered, which
// lasts until the server stops (or a minute passes), so a client's time
// limit and cancellation can be watched.
//
// Thread-safety: connections are served on threads of their own; Requests()
// and WaitForRequests() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::provider::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header named `name` (any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

struct ScriptedAnswer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  // Keep the connection open without a word.
  bool neverAnswer = false;
};

class HttpTestServer {
 public:
  using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

  explicit HttpTestServer(Script script);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // False (and error() says why) when the listener could not be set up.
  bool ok() const { return listenFd_ >= 0; }
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string BaseUrl() const;

  std::vector<RecordedRequest> Requests() const;
  // True once at least `count` requests were recorded; waits at most `limit`.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;

  // Closes the listener and every connection, and joins the threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Answer(int fd, const ScriptedAnswer& answer);

  const Script script_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;     // a request arrived, or stopping began
  std::vector<RecordedRequest> requests_;       // guarded by mu_
  std::vector<int> openFds_;                    // guarded by mu_
  std::vector<std::thread> connectionThreads_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
};

}  // namespace ostrel::provider::testing
