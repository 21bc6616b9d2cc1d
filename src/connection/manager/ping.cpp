// Round trips measured with ping and pong control messages. A ping carries
// the sender's wall-clock time; the receiver echoes those 8 bytes in a pong on
// the same stream, and the sender's pong handler turns the difference into an
// RTT sample of the stream's session. The samples steer which data stream and
// which direct session carry the peer's traffic, so every pong also
// recomputes the peer's best data stream.
//
//   ping: 1 | stamp(8, signed ns since the Unix epoch, BE)
//   pong: 2 | the ping's 8 stamp bytes, unchanged
//
// Bytes after the ninth are ignored.

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/byte_order.h"
#include "base/duration.h"
#include "connection/manager/manager.h"

namespace ostrel::connection {
namespace {

constexpr std::uint8_t kMsgPing = 1;
constexpr std::uint8_t kMsgPong = 2;
constexpr std::size_t kPingMessageSize = 9;
constexpr Duration kHighRTT = std::chrono::milliseconds(500);

std::int64_t UnixNanos(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Queues a 9-byte message of `type` carrying `stamp`; on failure the buffer
// goes straight back to the pool.
Status QueueStamped(buffer::BytePool& pool, StreamContext& stream, std::uint8_t type,
                    std::uint64_t stamp) {
  buffer::Buffer message = pool.Get(kPingMessageSize);
  auto bytes = message.bytes();
  bytes[0] = type;
  StoreBE64(bytes.subspan(1, 8), stamp);
  return stream.Write(message);
}

// Removes the peer's pending-ping queue however Ping returns.
class PingChannelCleanup {
 public:
  PingChannelCleanup(xmap::Map<std::string, std::shared_ptr<Chan<Duration>>>& channels,
                     const std::string& peer)
      : channels_(channels), peer_(peer) {}
  ~PingChannelCleanup() { channels_.Delete(peer_); }
  PingChannelCleanup(const PingChannelCleanup&) = delete;
  PingChannelCleanup& operator=(const PingChannelCleanup&) = delete;

 private:
  xmap::Map<std::string, std::shared_ptr<Chan<Duration>>>& channels_;
  const std::string& peer_;
};

}  // namespace

Status Manager::sendPingToStream(const std::shared_ptr<StreamContext>& stream) {
  if (!stream)
    return Fail(Wrap(Error("stream is closed", ErrorKind::kClosed), "failed to send ping"));
  const auto stamp = static_cast<std::uint64_t>(UnixNanos(wallNow()));
  if (auto queued = QueueStamped(*bufPool_, *stream, kMsgPing, stamp); !queued) {
    return Fail(Wrap(std::move(queued.error()), "failed to send ping"));
  }
  return Ok();
}

Status Manager::sendPongToStream(const std::shared_ptr<StreamContext>& stream,
                                 std::uint64_t stamp) {
  if (!stream)
    return Fail(Wrap(Error("stream is closed", ErrorKind::kClosed), "failed to send pong"));
  if (auto queued = QueueStamped(*bufPool_, *stream, kMsgPong, stamp); !queued) {
    return Fail(Wrap(std::move(queued.error()), "failed to send pong"));
  }
  return Ok();
}

void Manager::handlePing(const std::shared_ptr<StreamContext>& stream,
                         std::span<const std::uint8_t> msg) {
  if (msg.size() < kPingMessageSize) {
    log_.Warnf("Invalid ping message size: {}, expected {}, peer_id={}", msg.size(),
               kPingMessageSize, stream->PeerID());
    return;
  }
  // A lost pong costs one sample; the next periodic ping replaces it.
  (void)sendPongToStream(stream, LoadBE64(msg.subspan(1, 8)));
}

void Manager::handlePong(const std::shared_ptr<StreamContext>& stream,
                         std::span<const std::uint8_t> msg) {
  if (msg.size() < kPingMessageSize) {
    log_.Warnf("Invalid pong message size: {}, expected {}, peer_id={}", msg.size(),
               kPingMessageSize, stream->PeerID());
    return;
  }
  const auto stamp = static_cast<std::int64_t>(LoadBE64(msg.subspan(1, 8)));
  const WallClock::time_point now = wallNow();
  const Duration rtt(UnixNanos(now) - stamp);
  const std::string& peer = stream->PeerID();

  if (auto session = stream->GetSession(); session && session->IsActive()) {
    session->UpdateRTTAt(rtt, now);
    streamManager_->UpdateBestDataStreamAt(peer, now);
  }
  if (rtt > kHighRTT) {
    log_.Debugf("High RTT detected: peer_id={}, stream_id={}, rtt={}", peer, stream->StreamID(),
                FormatDuration(rtt));
  }
  // A waiting Ping takes the first pong; later ones find the queue full.
  if (auto waiting = pingChannels_.Load(peer)) (void)(*waiting)->TrySend(rtt);
}

Result<Duration> Manager::Ping(const std::string& peerId, Duration timeout) {
  std::shared_ptr<Session> session;
  if (auto best = streamManager_->GetBestDataStream(peerId); best && best->IsActive()) {
    if (auto carrier = best->GetSession(); carrier && carrier->IsActive()) {
      session = std::move(carrier);
    }
  }
  if (!session) session = getOrCreateSession(peerId);
  if (!session || !session->IsActive()) return Failf("no active session for peer {}", peerId);

  auto control = streamManager_->GetOrCreateStream(peerId, session, kStreamKindControl);
  if (!control) return Fail(Wrap(std::move(control.error()), "failed to get control stream"));
  const std::shared_ptr<StreamContext> stream = std::move(*control);
  log_.Debugf("Ping selected control stream: peer_id={}, {}", peerId,
              DescribeStreamContext(stream.get()));

  // Replaces the queue of a Ping still waiting for this peer: only one
  // waiter per peer is served.
  auto waiting = std::make_shared<Chan<Duration>>(1);
  pingChannels_.Store(peerId, waiting);
  PingChannelCleanup cleanup(pingChannels_, peerId);

  if (auto sent = sendPingToStream(stream); !sent) {
    return Fail(Wrap(std::move(sent.error()), "failed to send ping"));
  }

  auto rtt = waiting->RecvUntil(Clock::now() + timeout);
  if (!rtt) return Failf("ping timeout after {}", FormatDuration(timeout));

  log_.Infof("Ping success: peer_id={}, rtt={}, protocol={}", peerId, FormatDuration(*rtt),
             session->Protocol());
  log_.Debugf("Ping success route detail: peer_id={}, rtt={}, session={{{}}}, stream={{{}}}",
              peerId, FormatDuration(*rtt), DescribeSession(session.get()),
              DescribeStreamContext(stream.get()));
  return *rtt;
}

void Manager::PingStreams() {
  // Snapshot first: pinging may wait for room in a stream's queue, which is
  // no place to hold the session table's iteration.
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> peers;
  peerSessions_.Range([&](const std::string& peerId, const std::shared_ptr<Session>& session) {
    if (session && session->IsActive()) peers.emplace_back(peerId, session);
    return true;
  });

  for (const auto& [peerId, session] : peers) {
    // Every control stream of the peer, on any of its sessions, so that each
    // session carrying one keeps a fresh round trip.
    int pinged = 0;
    streamManager_->IterateControlStreams(peerId, [&](const std::shared_ptr<StreamContext>& s) {
      if (!s->IsActive()) return true;
      ++pinged;
      if (auto sent = sendPingToStream(s); !sent) {
        log_.Warnf(
            "Failed to send periodic ping on control stream: peer_id={}, stream_id={}, "
            "error={}",
            peerId, s->StreamID(), sent.error().message());
      }
      return true;
    });
    if (pinged > 0) continue;

    log_.Debugf("No active control streams found for periodic ping, creating one: peer_id={}",
                peerId);
    auto created = streamManager_->GetOrCreateStream(peerId, session, kStreamKindControl);
    if (!created) {
      log_.Warnf("Failed to create control stream for periodic ping: peer_id={}, error={}", peerId,
                 created.error().message());
      continue;
    }
    if (auto sent = sendPingToStream(*created); !sent) {
      log_.Warnf(
          "Failed to send periodic ping (new control stream): peer_id={}, stream_id={}, "
          "error={}",
          peerId, (*created)->StreamID(), sent.error().message());
    }
  }
}

}  // namespace ostrel::connection
