/*
 * Runs the Go yamux peer as a child process and faces it with one Session of ours over loopback
 * TCP. Start picks who listens according to our role, creates the Session, and may open a control
 * stream marked 'C'. The constructor starts AcceptLoop, which serves each stream the peer opens on
 * its own thread, and those threads record failures under mu_. Command exchanges one line on the
 * control stream. FinishCleanly waits for the handlers, closes the session, gathers the peer's
 * output and exit status, and reports everything as one gtest result.
 */
#include "interop/yamux/go_yamux_peer.h"

#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/net/tcp.h"
#include "interop/yamux/exchange.h"

#ifndef OSTREL_YAMUX_PEER
#error "OSTREL_YAMUX_PEER must name the built Go peer"
#endif

namespace ostrel::yamux::interop {

namespace {

using namespace std::chrono_literals;

// Bounds the peer's port line, the dial and the accept during Start.
constexpr auto kStartTimeout = 20s;
constexpr auto kCommandTimeout = 60s;
constexpr auto kExitTimeout = 20s;

}  // namespace

Config NodeConfig() {
  Config config;
  config.accept_backlog = 256;
  config.ping_backlog = 32;
  config.enable_keepalive = true;
  config.keepalive_interval = 10s;
  config.measure_rtt_interval = 30s;
  config.connection_write_timeout = 90s;
  config.max_incoming_streams = 1000;
  config.initial_stream_window = 256 * 1024;
  config.max_stream_window = 4 * 1024 * 1024;
  config.read_buffer_size = 4096;
  config.max_message_size = 64 * 1024;
  config.write_coalesce_delay = 100us;
  return config;
}

std::string RoleName(Role role) {
  // Used as the gtest parameter name; every role other than kClient reads as "OurServer".
  return role == Role::kClient ? "OurClient" : "OurServer";
}

Result<std::unique_ptr<GoYamuxPeer>> GoYamuxPeer::Start(PeerSetup setup) {
  std::vector<std::string> args = setup.go_flags;
  std::unique_ptr<net::TcpConn> conn;
  std::optional<ostrel::testing::PeerProcess> process;
  if (setup.our_role == Role::kClient) {
    args.insert(args.end(), {"-listen", "127.0.0.1:0", "-role", "server"});
    auto started = ostrel::testing::PeerProcess::Start(OSTREL_YAMUX_PEER, args);
    if (!started) return Fail(started.error());
    process.emplace(std::move(*started));
    auto line = process->ReadLine(kStartTimeout);
    if (!line) return Fail(Wrap(line.error(), "waiting for the peer's port"));
    if (!line->starts_with("PORT ")) return Failf("peer said {:?} instead of its port", *line);
    auto dialled = net::DialTCP("127.0.0.1:" + line->substr(5), kStartTimeout);
    if (!dialled) return Fail(dialled.error());
    conn = std::move(*dialled);
  } else {
    // We listen first so the address exists before the peer is told to dial it.
    auto listener = net::ListenTCP("127.0.0.1:0");
    if (!listener) return Fail(listener.error());
    args.insert(args.end(), {"-connect", (*listener)->Addr().String(), "-role", "client"});
    auto started = ostrel::testing::PeerProcess::Start(OSTREL_YAMUX_PEER, args);
    if (!started) return Fail(started.error());
    process.emplace(std::move(*started));
    (void)(*listener)->SetDeadline(Clock::now() + kStartTimeout);
    auto accepted = (*listener)->AcceptTCP();
    if (!accepted) return Fail(Wrap(accepted.error(), "waiting for the peer to dial"));
    conn = std::move(*accepted);
  }
  auto session =
      Session::Create(std::shared_ptr<net::Conn>(std::move(conn)), setup.our_role, setup.config);
  if (!session) return Fail(Wrap(session.error(), "our session"));
  // The constructor is private, so the object is built with new. From here on the accept thread
  // runs, and an early return destroys the peer, which closes the session and joins it.
  std::unique_ptr<GoYamuxPeer> peer(new GoYamuxPeer(std::move(*process), std::move(*session)));
  if (setup.control) {
    auto control = peer->session_->OpenStream(Background());
    if (!control) return Fail(Wrap(control.error(), "control stream"));
    const std::array<std::uint8_t, 1> mode{kModeControl};
    if (auto n = (*control)->Write(mode); !n) return Fail(Wrap(n.error(), "control stream"));
    peer->control_ = std::move(*control);
  }
  return peer;
}

GoYamuxPeer::GoYamuxPeer(ostrel::testing::PeerProcess process, std::shared_ptr<Session> session)
    : process_(std::move(process)), session_(std::move(session)) {
  // The thread uses `this` and is joined in the destructor.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Closing the session makes AcceptStream fail so AcceptLoop returns. The acceptor is joined before
// handlers_ is swapped out, so no thread can be added after the swap.
GoYamuxPeer::~GoYamuxPeer() {
  (void)session_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    // Threads are swapped out under the lock and joined outside it, because handlers call
    // RecordFailure, which also takes mu_.
    handlers.swap(handlers_);
  }
  for (auto& t : handlers)
    t.join();
}

void GoYamuxPeer::AcceptLoop() {
  while (true) {
    auto stream = session_->AcceptStream(Background());
    if (!stream) {
      // kClosed is the normal end once the session closes; every other accept error is recorded.
      if (!stream.error().Is(ErrorKind::kClosed)) {
        RecordFailure("accept: " + stream.error().message());
      }
      return;
    }
    // Counting and storing the thread under mu_, before it starts, means both the destructor's
    // swap and FinishCleanly's wait see every handler.
    std::lock_guard lock(mu_);
    running_handlers_.Add();
    handlers_.emplace_back([this, s = std::move(*stream)]() mutable {
      Serve(std::move(s));
      running_handlers_.Done();
    });
  }
}

void GoYamuxPeer::Serve(std::shared_ptr<Stream> stream) {
  std::array<std::uint8_t, 1> mode{};
  if (auto ok = ReadFull(*stream, mode); !ok) {
    // A read that fails because our session was already closed is not counted as a failure.
    if (!session_->IsClosed()) RecordFailure("mode byte: " + ok.error().message());
    return;
  }
  switch (mode[0]) {
    case kModeExchange:
      if (auto ok = AnswerExchange(*stream); !ok) {
        RecordFailure(fmt::format("answering stream {}: {}", stream->StreamID(), ok.error()));
      }
      break;
    case kModeFlood: {
      std::vector<std::uint8_t> some(kFloodBytesBeforeReset);
      (void)stream->SetReadDeadline(Clock::now() + kCommandTimeout);
      if (auto ok = ReadFull(*stream, some); !ok) {
        RecordFailure(fmt::format("flood stream {}: {}", stream->StreamID(), ok.error()));
      }
      if (auto ok = stream->Reset(); !ok) {
        RecordFailure(fmt::format("resetting flood stream: {}", ok.error()));
      }
      break;
    }
    default:
      RecordFailure(fmt::format("stream {}: unexpected mode {}", stream->StreamID(), mode[0]));
  }
  (void)stream->Close();
}

void GoYamuxPeer::RecordFailure(std::string text) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(text));
}

std::vector<std::string> GoYamuxPeer::OurFailures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

Result<std::string> GoYamuxPeer::Command(std::string_view line) {
  // Serialises the whole request and reply, and control_pending_ is only touched under this lock.
  std::lock_guard lock(command_mu_);
  if (!control_) return Failf("no control stream");
  (void)control_->SetDeadline(Clock::now() + kCommandTimeout);
  const std::string text = std::string(line) + "\n";
  if (auto n = control_->Write(
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !n) {
    return Fail(Wrapf(n.error(), "sending command {:?}", line));
  }
  std::array<std::uint8_t, 512> buf;
  while (true) {
    // Bytes after the first newline are kept for later calls, and the reply excludes the newline.
    // For example, pending "ok\nok 1\n" returns "ok" and keeps "ok 1\n".
    if (auto end = control_pending_.find('\n'); end != std::string::npos) {
      std::string reply = control_pending_.substr(0, end);
      control_pending_.erase(0, end + 1);
      return reply;
    }
    auto n = control_->Read(buf);
    if (!n) return Fail(Wrapf(n.error(), "answer to command {:?}", line));
    control_pending_.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Stops after the "DONE " line, which is stored too, or at the first failed read, then reaps the
// process with its own 20 s bound.
Result<int> GoYamuxPeer::CollectExit() {
  while (true) {
    auto line = process_.ReadLine(kExitTimeout);
    if (!line) break;
    const bool done = line->starts_with("DONE ");
    {
      std::lock_guard lock(mu_);
      peer_lines_.push_back(std::move(*line));
    }
    if (done) break;
  }
  return process_.Wait(kExitTimeout);
}

// Copies matching lines under the lock; an empty prefix returns every line.
std::vector<std::string> GoYamuxPeer::PeerLines(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& line : peer_lines_) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

::testing::AssertionResult GoYamuxPeer::FinishCleanly() {
  // Each problem starts with a newline, so they list under the failure heading.
  std::string problems;
  // The peer may report a command done before our side of its streams has
  // seen their last frames.
  if (!running_handlers_.WaitFor(kExitTimeout)) {
    problems += "\n  our stream handlers did not finish";
  }
  (void)session_->Close();
  auto status = CollectExit();
  if (!status) {
    problems += fmt::format("\n  peer did not exit: {}", status.error());
  } else if (*status != 0) {
    problems += fmt::format("\n  peer exit status {}", *status);
  }
  for (const auto& failure : OurFailures())
    problems += "\n  ours: " + failure;
  // The peer's output is attached only when something went wrong.
  if (problems.empty()) return ::testing::AssertionSuccess();
  // Taken because peer_lines_ is guarded by mu_.
  std::lock_guard lock(mu_);
  for (const auto& line : peer_lines_)
    problems += "\n  peer: " + line;
  return ::testing::AssertionFailure() << "session did not end cleanly:" << problems;
}

}  // namespace ostrel::yamux::interop
