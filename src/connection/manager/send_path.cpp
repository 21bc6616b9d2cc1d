// The packet path out: every IP packet the packet loops read from the TUN
// interface goes to the peer's best data stream, framed in place and written
// without a copy. Only when the peer has no best stream yet (a fresh session
// without a round trip or received data) does a call fall back to the peer's
// session and open or reuse a data stream on it; that fallback can fire for
// every packet, so its debug lines pass a per-peer rate limiter.
//
// Nothing here allocates while the best stream carries the packet: the packet
// summaries and every other log text are built only when a line is written.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/manager/manager.h"
#include "connection/packet_summary.h"

namespace ostrel::connection {
namespace {

constexpr const char* kSelectedByBest = "best_cache";
constexpr const char* kSelectedByFallback = "session_fallback";
// Packets a batch's log lines describe.
constexpr int kBatchSampleLimit = 3;

// A text built on first use and kept for the other lines of the same call.
template <typename Build>
class LazyText {
 public:
  explicit LazyText(Build build) : build_(std::move(build)) {}
  const std::string& operator()() {
    if (!text_) text_ = build_();
    return *text_;
  }

 private:
  Build build_;
  std::optional<std::string> text_;
};

std::string SessionFingerprint(const Session& session) {
  return fmt::format("session_id={} protocol={}", session.ID(), session.Protocol());
}

std::string StreamFingerprint(const std::string& sessionFingerprint, const StreamContext& stream,
                              const char* action) {
  return fmt::format("{} stream_id={} action={}", sessionFingerprint, stream.StreamID(), action);
}

// Whether `stream` was already registered in `before`.
bool WasRegistered(const StreamTable& before, const std::shared_ptr<StreamContext>& stream) {
  for (const auto& [id, existing] : before) {
    if (existing == stream) return true;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<StreamContext>> Manager::fallbackDataStream(
    const std::string& peerId, std::string_view op, std::string_view keyPrefix,
    const std::function<std::string()>& packets) {
  std::shared_ptr<Session> session = getOrCreateSession(peerId);
  if (!session || !session->IsActive()) {
    return Failf("no active session available for peer {}", peerId);
  }
  LazyText packetText(packets);
  const bool debug = log_.Enabled(logger::Level::kDebug);
  const WallClock::time_point now = debug ? wallNow() : WallClock::time_point{};
  const std::string sessionPrint = debug ? SessionFingerprint(*session) : std::string();
  auto shouldLog = [&](std::string_view stage, const std::string& fingerprint) {
    return debug &&
           ShouldLogFallbackEvent(&fallbackLogs_, fmt::format("{}:{}:{}", keyPrefix, stage, peerId),
                                  fingerprint, now, kFallbackLogInterval);
  };
  if (shouldLog("missing", sessionPrint)) {
    log_.Debugf("{} best stream missing: peer_id={}, {}", op, peerId, packetText());
  }
  if (shouldLog("session", sessionPrint)) {
    log_.Debugf("{} using fallback session: peer_id={}, {}, {}", op, peerId, packetText(),
                DescribeSession(session.get()));
  }

  const StreamTable before = streamManager_->StreamsOf(peerId, kStreamKindData);
  auto created = streamManager_->GetOrCreateStream(peerId, session, kStreamKindData);
  if (!created) {
    return Fail(
        Wrapf(std::move(created.error()), "failed to create data stream for peer {}", peerId));
  }
  std::shared_ptr<StreamContext> stream = std::move(*created);
  const char* action = WasRegistered(before, stream) ? "reused" : "created";
  if (debug && shouldLog("stream", StreamFingerprint(sessionPrint, *stream, action))) {
    log_.Debugf("{} {} fallback data stream: peer_id={}, selected_by={}, {}, {}", op, action,
                peerId, kSelectedByFallback, packetText(), DescribeStreamContext(stream.get()));
  }
  return stream;
}

Status Manager::SendZeroCopy(const std::string& peerId, buffer::Buffer& buffer, std::int64_t offset,
                             std::int64_t length) {
  auto summary = [&] { return SummarizePacket(buffer.whole(), offset, length); };
  const char* selectedBy = kSelectedByBest;
  std::shared_ptr<StreamContext> stream = streamManager_->GetBestDataStream(peerId);
  if (!stream) {
    auto fallback = fallbackDataStream(peerId, "SendZeroCopy", "sendzerocopy",
                                       [&] { return fmt::format("packet={{{}}}", summary()); });
    if (!fallback) return Fail(std::move(fallback.error()));
    stream = std::move(*fallback);
    selectedBy = kSelectedByFallback;
  }

  if (auto written = stream->WriteDirectDataFromBuffer(buffer, offset, length); !written) {
    log_.Warnf(
        "SendZeroCopy failed on selected stream: peer_id={}, selected_by={}, "
        "packet={{{}}}, {}, error={}",
        peerId, selectedBy, summary(), DescribeStreamContext(stream.get()),
        written.error().message());
    return Fail(Wrap(std::move(written.error()), "failed to send data to stream"));
  }
  return Ok();
}

Status Manager::SendBatch(const std::string& peerId, std::span<buffer::Buffer* const> buffers,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::int64_t> lengths) {
  auto samples = [&] {
    std::vector<std::span<const std::uint8_t>> whole;
    whole.reserve(buffers.size());
    for (const buffer::Buffer* b : buffers)
      whole.emplace_back(b != nullptr ? b->whole() : std::span<std::uint8_t>());
    return SummarizePacketBatch(whole, offsets, lengths, kBatchSampleLimit);
  };
  const std::size_t packets = buffers.size();
  const char* selectedBy = kSelectedByBest;
  std::shared_ptr<StreamContext> stream = streamManager_->GetBestDataStream(peerId);
  if (!stream) {
    auto fallback = fallbackDataStream(peerId, "SendBatch", "sendbatch", [&] {
      return fmt::format("packets={}, samples=[{}]", packets, samples());
    });
    if (!fallback) return Fail(std::move(fallback.error()));
    stream = std::move(*fallback);
    selectedBy = kSelectedByFallback;
  }

  if (auto written = stream->WriteDirectDataBatch(buffers, offsets, lengths); !written) {
    log_.Warnf(
        "SendBatch failed on selected stream: peer_id={}, selected_by={}, packets={}, "
        "samples=[{}], {}, error={}",
        peerId, selectedBy, packets, samples(), DescribeStreamContext(stream.get()),
        written.error().message());
    return Fail(Wrap(std::move(written.error()), "failed to send batch data to stream"));
  }
  return Ok();
}

}  // namespace ostrel::connection
