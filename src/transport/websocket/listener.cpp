#include "transport/websocket/listener.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/net/errors.h"
#include "base/wait_group.h"
#include "transport/websocket/handshake.h"
#include "transport/websocket/websocket_conn.h"

namespace ostrel::transport::websocket {
namespace {

using namespace std::chrono_literals;

// Running out of descriptors is waited out, as the kernel frees some.
bool TemporaryAcceptError(const Error& err) {
  return err.HasErrno(EMFILE) || err.HasErrno(ENFILE) || err.HasErrno(ENOBUFS) ||
         err.HasErrno(ENOMEM);
}

}  // namespace

struct Listener::State {
  State(std::unique_ptr<net::TcpListener> listener, Duration timeout)
      : tcp(std::move(listener)), handshakeTimeout(timeout) {}

  void serve(const std::shared_ptr<State>& self);
  void upgrade(std::uint64_t id, std::unique_ptr<net::TcpConn> conn);
  void offerErrorLocked(Error err) {
    if (!err_) err_ = std::move(err);
    cv.notify_all();
  }

  const std::unique_ptr<net::TcpListener> tcp;
  const Duration handshakeTimeout;
  WaitGroup threads;  // the serving thread and every handshake thread

  std::mutex mu;
  std::condition_variable cv;         // Accept's wake-up; the serving thread's back-off
  bool started = false;               // guarded by mu
  bool closed = false;                // guarded by mu
  bool acceptWaiting = false;         // guarded by mu
  std::unique_ptr<net::Conn> handed;  // guarded by mu; for the waiting Accept
  std::optional<Error> err_;          // guarded by mu; the queue of one error
  net::Deadline deadline;             // guarded by mu; bounds Accept
  std::uint64_t nextId = 0;           // guarded by mu
  std::unordered_map<std::uint64_t, net::TcpConn*> inHandshake;  // guarded by mu
};

void Listener::State::serve(const std::shared_ptr<State>& self) {
  Duration backoff = 5ms;
  for (;;) {
    auto conn = tcp->AcceptTCP();
    std::unique_lock lock(mu);
    if (closed) {
      if (conn) (*conn)->Close();
      return;
    }
    if (!conn) {
      if (!TemporaryAcceptError(conn.error())) {
        offerErrorLocked(std::move(conn.error()));
        return;
      }
      cv.wait_for(lock, backoff, [this] { return closed; });
      backoff = std::min<Duration>(backoff * 2, 1s);
      continue;
    }
    backoff = 5ms;
    const std::uint64_t id = nextId++;
    inHandshake.emplace(id, conn->get());
    threads.Add();
    lock.unlock();
    std::thread([self, id, c = std::move(*conn)]() mutable {
      self->upgrade(id, std::move(c));
      self->threads.Done();
    }).detach();
  }
}

void Listener::State::upgrade(std::uint64_t id, std::unique_ptr<net::TcpConn> conn) {
  (void)conn->SetDeadline(Clock::now() + handshakeTimeout);
  auto buffered = ServerHandshake(*conn);
  if (!buffered) {
    std::lock_guard lock(mu);
    inHandshake.erase(id);
    // Only a refused request is the accepting side's business; a connection
    // that broke, timed out or was closed by us is not.
    if (!closed && buffered.error().kind() == ErrorKind::kGeneric)
      offerErrorLocked(std::move(buffered.error()));
    conn->Close();
    return;
  }
  (void)conn->SetDeadline(std::nullopt);
  std::unique_ptr<net::Conn> ws =
      std::make_unique<WebSocketConn>(std::move(conn), Role::kServer, *buffered);
  {
    std::lock_guard lock(mu);
    inHandshake.erase(id);
    if (!closed && acceptWaiting && !handed) {
      handed = std::move(ws);
      cv.notify_all();
      return;
    }
  }
  ws->Close();
}

Listener::Listener(std::unique_ptr<net::TcpListener> tcp, Duration handshakeTimeout)
    : state_(std::make_shared<State>(std::move(tcp), handshakeTimeout)) {}

Listener::~Listener() {
  (void)Close();
}

Result<std::unique_ptr<net::Conn>> Listener::Accept() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.started && !s.closed) {
    s.started = true;
    s.threads.Add();
    std::thread([self = state_] {
      self->serve(self);
      self->threads.Done();
    }).detach();
  }
  for (;;) {
    if (s.handed) return std::move(s.handed);
    if (s.err_) {
      Error err = std::move(*s.err_);
      s.err_.reset();
      return Fail(std::move(err));
    }
    if (s.closed) return Fail(net::ClosedError());
    if (s.deadline && Clock::now() >= *s.deadline) return Fail(net::TimeoutError());
    s.acceptWaiting = true;
    if (s.deadline) {
      s.cv.wait_until(lock, *s.deadline);
    } else {
      s.cv.wait(lock);
    }
    s.acceptWaiting = false;
  }
}

Status Listener::Close() {
  State& s = *state_;
  std::unique_ptr<net::Conn> unclaimed;
  {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
      s.closed = true;
      // Closing a connection only shuts its socket down and wakes its
      // reader; it is quick, and the handshake thread cannot free the
      // connection while it is listed here.
      for (auto& [id, conn] : s.inHandshake)
        conn->Close();
      unclaimed = std::move(s.handed);
      s.cv.notify_all();
    }
  }
  if (unclaimed) unclaimed->Close();
  Status st = s.tcp->Close();
  s.threads.Wait();
  return st;
}

net::Addr Listener::Addr() const {
  return state_->tcp->Addr();
}

Status Listener::SetDeadline(net::Deadline deadline) {
  std::lock_guard lock(state_->mu);
  state_->deadline = deadline;
  state_->cv.notify_all();
  return Ok();
}

}  // namespace ostrel::transport::websocket
