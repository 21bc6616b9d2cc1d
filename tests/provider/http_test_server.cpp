#include "http_test_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace ostrel::provider::testing {
namespace {

// Bounds on what one connection may cost the test process.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 4 * 1024 * 1024;
// Set as SO_RCVTIMEO on each connection, so a client that stalls makes recv fail after 10 s.
constexpr auto kReadLimit = std::chrono::seconds(10);
// Caps how long a neverAnswer connection waits when Stop never comes.
constexpr auto kHoldLimit = std::chrono::seconds(60);

// The unsigned char cast keeps tolower defined for bytes above 127.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Statuses not listed get a generic phrase; the number itself still goes on the status line.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Reads one request; nullopt when the peer went away or broke the rules.
std::optional<RecordedRequest> ReadRequest(int fd) {
  std::string data;
  size_t headEnd = std::string::npos;
  char chunk[4096];
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each recv, so the head may pass kMaxHead by at most one chunk before being
    // refused.
    if (data.size() > kMaxHead) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    // Zero means the client closed; a negative result includes the receive timeout.
    if (n <= 0) return std::nullopt;
    data.append(chunk, static_cast<size_t>(n));
  }

  RecordedRequest request;
  std::string_view head(data.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t firstSpace = requestLine.find(' ');
  // The target is everything between the first and last space: "GET /a b HTTP/1.1" gives "/a b".
  // Equal positions mean the line had only one space.
  size_t secondSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || secondSpace == firstSpace) return std::nullopt;
  request.method = requestLine.substr(0, firstSpace);
  request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);

  size_t contentLength = 0;
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, colon)));
    std::string value(Trim(line.substr(colon + 1)));
    // Name matching ignores case; with repeated headers the last value wins.
    if (EqualFoldAscii(name, "Content-Length")) contentLength = std::stoul(value);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  if (contentLength > kMaxBody) return std::nullopt;

  // Bytes already read past the blank line are the start of the body.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < contentLength) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<size_t>(n));
  }
  // Drops anything read beyond Content-Length.
  request.body.resize(contentLength);
  return request;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed client into an error instead of SIGPIPE; the rest is then
    // dropped.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

HttpTestServer::HttpTestServer(Script script) : script_(std::move(script)) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = fmt::format("socket: {}", std::strerror(errno));
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port left at zero so the kernel picks a free one, which getsockname reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = fmt::format("listen on 127.0.0.1: {}", std::strerror(errno));
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(addr.sin_port);
  // Started last, since AcceptLoop reads listenFd_.
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  Stop();
}

std::string HttpTestServer::BaseUrl() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpTestServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void HttpTestServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor after an explicit Stop, returns here.
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    // Blocked reads on these sockets return, ending their threads; notify_all releases held
    // neverAnswer connections.
    for (int fd : openFds_)
      ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  // Wakes the blocked accept.
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before connectionThreads_ is taken, because only the accept thread adds to it.
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    threads = std::move(connectionThreads_);
  }
  for (auto& thread : threads)
    thread.join();
  ::close(listenFd_);
}

void HttpTestServer::AcceptLoop() {
  while (true) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Checking stopping_ and registering the descriptor under one lock means a connection accepted
    // while Stop runs is closed here instead of escaping shutdown.
    std::lock_guard lock(mu_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval readLimit{.tv_sec = kReadLimit.count(), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof(readLimit));
    openFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  if (auto request = ReadRequest(fd)) {
    // The script runs outside the lock; a WaitForRequests caller sees the request only after it
    // has run.
    ScriptedAnswer answer = script_(*request);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(*request));
      changed_.notify_all();
    }
    if (answer.neverAnswer) {
      std::unique_lock lock(mu_);
      // No reply is sent; the socket stays open until stopping_ is set or kHoldLimit passes, then
      // falls through to close.
      changed_.wait_for(lock, kHoldLimit, [&] { return stopping_; });
    } else {
      Answer(fd, answer);
    }
  }
  std::lock_guard lock(mu_);
  // Removing and closing under mu_ keeps Stop from shutting down a descriptor after it has been
  // closed.
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
  ::close(fd);
}

void HttpTestServer::Answer(int fd, const ScriptedAnswer& answer) {
  // An exact Content-Length with Connection: close lets the client read the body and then see the
  // end.
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                 answer.status, ReasonPhrase(answer.status), answer.body.size());
  // Sent only when scripted, so an empty contentType means no Content-Type line at all.
  if (!answer.contentType.empty()) head += fmt::format("Content-Type: {}\r\n", answer.contentType);
  head += "\r\n";
  SendAll(fd, head);
  SendAll(fd, answer.body);
}

}  // namespace ostrel::provider::testing
