// Input: byte 0 picks the engine's settings (bit 0: client role, bit 1: an
// accept backlog and incoming limit of 2, bit 2: a 1 MiB window maximum,
// bit 3: keep-alive on). The rest is a list of steps, each an opcode byte
// followed by its operands:
//   0: a raw 12-byte header from the peer (payload bytes are synthesised)
//   1: a compact header from the peer: type, flags, stream id, 2-byte
//      length (scaled by 16 when the type byte's high bit is set)
//   2: read up to (operand * 97) bytes from held stream number operand2
//   3: reserve send window on a held stream: stream, 2-byte amount
//   4: open a stream; 5: accept a stream
//   6: close, half-close or reset a held stream: stream, which
//   7: take queued control frames
//   8: advance the clock by operand * 37 ms and run the timers
//   9: start a ping; 10: go away
// The peer's frames come first from the engine's point of view: any frame
// may be refused, after which the engine is shut down as the session would
// and the steps go on against it. After every step the windows must hold:
// buffered + arriving + credit never exceeds the stream's window, which never
// exceeds the maximum, and no ring holds more storage than that maximum.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/byte_order.h"
#include "yamux/engine.h"
#include "yamux/frame.h"

namespace {

using namespace ostrel;
using namespace ostrel::yamux;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "yamux frame: %s\n", what);
  std::abort();
}

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ >= data_.size(); }
  std::uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  std::uint16_t U16() {
    const std::uint16_t hi = Byte();
    return static_cast<std::uint16_t>(hi << 8 | Byte());
  }
  bool Take(std::span<std::uint8_t> out) {
    if (data_.size() - pos_ < out.size()) return false;
    for (auto& b : out)
      b = data_[pos_++];
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void CheckStream(const StreamState& st, const Config& config) {
  const std::uint64_t used = std::uint64_t{st.recv.size()} + st.arriving + st.recvWindow;
  if (used > st.windowSize) fail("buffered bytes and credit exceed the window");
  if (st.windowSize > config.max_stream_window) fail("window above the maximum");
  if (st.recv.capacity() > config.max_stream_window) fail("ring larger than the maximum window");
}

void Feed(Engine& engine, const Header& header, TimePoint now) {
  auto in = engine.OnHeader(header, now);
  if (!in) {
    engine.Shutdown(in.error());
    return;
  }
  if (in->kind == Inbound::Kind::kPayload) {
    std::size_t room = 0;
    for (auto piece : in->room) {
      for (auto& b : piece)
        b = static_cast<std::uint8_t>(room++);
    }
    if (room != in->length) fail("payload room differs from the frame length");
    if (in->stream) CheckStream(*in->stream, engine.config());
  } else if (in->kind == Inbound::Kind::kDiscard &&
             in->length > engine.config().max_stream_window) {
    fail("skipping more than any window allows");
  }
  engine.FinishPayload(*in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(std::span(data, size));
  const std::uint8_t settings = input.Byte();
  Config config;
  config.enable_keepalive = (settings & 8) != 0;
  config.keepalive_interval = std::chrono::seconds(1);
  config.connection_write_timeout = std::chrono::seconds(2);
  config.measure_rtt_interval = std::chrono::milliseconds(500);
  config.stream_open_timeout = std::chrono::seconds(3);
  config.stream_close_timeout = std::chrono::seconds(4);
  if ((settings & 2) != 0) {
    config.accept_backlog = 2;
    config.max_incoming_streams = 2;
    config.ping_backlog = 2;
  }
  config.max_stream_window = (settings & 4) != 0 ? 1024 * 1024 : 256 * 1024;
  const Role role = (settings & 1) != 0 ? Role::kClient : Role::kServer;

  TimePoint now{};
  Engine engine(role, config, now);
  std::vector<StreamPtr> held;
  std::vector<std::uint8_t> readBuf(256 * 97);
  std::vector<Header> control(64);
  const auto pick = [&held](std::uint8_t n) -> StreamState* {
    return held.empty() ? nullptr : held[n % held.size()].get();
  };

  for (int steps = 0; steps < 4096 && !input.empty(); ++steps) {
    switch (input.Byte() % 11) {
      case 0: {
        HeaderBytes bytes;
        if (!input.Take(bytes)) break;
        Feed(engine, DecodeHeader(bytes), now);
        break;
      }
      case 1: {
        const std::uint8_t type = input.Byte();
        const std::uint8_t flags = input.Byte();
        const std::uint8_t id = input.Byte();
        std::uint32_t length = input.U16();
        if ((type & 0x80) != 0) length *= 16;
        Feed(engine, MakeHeader(static_cast<FrameType>(type % 5), flags & 0xf, id, length), now);
        break;
      }
      case 2: {
        const std::size_t n = std::size_t{input.Byte()} * 97;
        if (StreamState* st = pick(input.Byte())) {
          (void)engine.Read(*st, std::span(readBuf).first(n), now);
        }
        break;
      }
      case 3: {
        StreamState* st = pick(input.Byte());
        const std::uint16_t want = input.U16();
        if (st) {
          engine.BeginWrite(*st);
          auto n = engine.ReserveSend(*st, want);
          if (n && *n > config.max_message_size) fail("frame above the message size");
          engine.EndWrite(*st);
        }
        break;
      }
      case 4: {
        Header syn;
        if (auto opened = engine.OpenStream(now, syn)) held.push_back(*opened);
        break;
      }
      case 5: {
        Header ack;
        if (StreamPtr st = engine.PopAccepted(ack)) held.push_back(st);
        break;
      }
      case 6: {
        StreamState* st = pick(input.Byte());
        const std::uint8_t which = input.Byte() % 3;
        if (!st) break;
        if (which == 0) engine.CloseStream(*st, now);
        if (which == 1) engine.CloseWrite(*st);
        if (which == 2) engine.ResetStream(*st);
        break;
      }
      case 7: {
        const std::size_t n = engine.TakeControlFrames(control);
        if (n > control.size()) fail("more control frames than room");
        break;
      }
      case 8: {
        now += std::chrono::milliseconds(std::uint32_t{input.Byte()} * 37);
        if (auto ticked = engine.Tick(now); !ticked) engine.Shutdown(ticked.error());
        break;
      }
      case 9: (void)engine.StartPing(Engine::PingPurpose::kUser, now); break;
      case 10: (void)engine.GoAway(GoAwayCode::kNormal); break;
    }
    for (const StreamPtr& st : held)
      CheckStream(*st, config);
    if (engine.NumStreams() > 2 * 1024 + held.size()) fail("stream table grows without bound");
  }
  return 0;
}
