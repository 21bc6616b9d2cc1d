/*
 * Produces deterministic byte streams from a 32-bit seed, sends them through connections and
 * checks them at the other end. WritePattern emits Pattern output in varying chunk sizes.
 * ReadPattern regenerates the same stream, compares every byte and then requires the end of the
 * stream. RunExchange sends the header and AnswerExchange parses it; each then calls WriteAndRead
 * with the seeds swapped, so each direction carries its own pattern. RunExchanges runs many
 * exchanges on one session in parallel and keeps the first error.
 */
#include "interop/yamux/exchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/byte_order.h"

namespace ostrel::yamux::interop {

namespace {

// Generous bound for one stream's whole exchange: a stuck window fails the
// test instead of hanging it.
constexpr auto kStreamDeadline = std::chrono::seconds(60);

// Varied so that frames straddle window edges and header reads.
std::size_t ChunkSize(std::size_t i) {
  // Ranges over 1..90000, which matches WritePattern's buffer. For example, i=0 gives 1, i=1 gives
  // 7920, and i=12 gives 95028 % 90000 + 1 = 5029.
  return 1 + (i * 7919) % 90000;
}

}  // namespace

namespace {

// Where a run of wrong bytes came from: a lost or repeated frame shows up as
// bytes from elsewhere in the same pattern.
std::string LocateInPattern(std::uint32_t seed, std::size_t length,
                            std::span<const std::uint8_t> wrong) {
  // At most 16 wrong bytes are searched for; with fewer than 8 the result is empty and the error
  // message carries no location suffix.
  const auto probe = wrong.first(std::min<std::size_t>(wrong.size(), 16));
  if (probe.size() < 8) return "";
  // Regenerates the whole pattern, but only on the failure path.
  const auto all = PatternBytes(seed, length);
  auto found = std::search(all.begin(), all.end(), probe.begin(), probe.end());
  if (found == all.end()) return " (the bytes received there are not from this pattern)";
  // Reports the first place in the pattern where the probe occurs.
  return fmt::format(" (the bytes received there are the pattern's from byte {})",
                     found - all.begin());
}

}  // namespace

// Pattern state carries across calls: used_ starts at 8, so the first byte generates a word, and
// Fill(3) followed by Fill(5) yields the same bytes as Fill(8). This is what lets writer and
// reader use unrelated chunk sizes.
void Pattern::Fill(std::span<std::uint8_t> out) {
  for (auto& byte : out) {
    if (used_ == 8) {
      state_ += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      z ^= z >> 31;
      // Least significant byte first: word_[0] holds the low 8 bits of z.
      for (int i = 0; i < 8; ++i)
        word_[i] = static_cast<std::uint8_t>(z >> (8 * i));
      used_ = 0;
    }
    byte = word_[used_++];
  }
}

std::vector<std::uint8_t> PatternBytes(std::uint32_t seed, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  Pattern(seed).Fill(bytes);
  return bytes;
}

Status WritePattern(net::Conn& conn, std::uint32_t seed, std::size_t length) {
  Pattern pattern(seed);
  // Sized to ChunkSize's maximum, so every chunk fits.
  std::vector<std::uint8_t> buf(90000);
  std::size_t done = 0;
  // Each chunk is capped by what remains, and a length of 0 writes nothing.
  for (std::size_t i = 0; done < length; ++i) {
    const std::size_t n = std::min(ChunkSize(i), length - done);
    const std::span<std::uint8_t> chunk(buf.data(), n);
    pattern.Fill(chunk);
    if (auto written = conn.Write(chunk); !written) {
      return Fail(Wrapf(written.error(), "write at {} of {}", done, length));
    }
    done += n;
  }
  return Ok();
}

// Repeats reads until the span is full, because a single Read may return fewer bytes. An error
// message names how many bytes had arrived by then.
Status ReadFull(net::Conn& conn, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = conn.Read(out.subspan(got));
    if (!n) return Fail(Wrapf(n.error(), "read at {} of {}", got, out.size()));
    got += *n;
  }
  return Ok();
}

Status ReadPattern(net::Conn& conn, std::uint32_t seed, std::size_t length) {
  Pattern pattern(seed);
  std::vector<std::uint8_t> buf(64 * 1024);
  std::vector<std::uint8_t> want(buf.size());
  std::size_t got = 0;
  while (got < length) {
    // Never asks for more than remains, so no byte past `length` is consumed here; the
    // end-of-stream probe below depends on that.
    auto n = conn.Read(std::span(buf).first(std::min(buf.size(), length - got)));
    if (!n) return Fail(Wrapf(n.error(), "read at {} of {}", got, length));
    // Generates exactly as many expected bytes as were read, keeping the pattern in step with got.
    pattern.Fill(std::span(want).first(*n));
    auto [at, _] = std::mismatch(buf.begin(), buf.begin() + std::ptrdiff_t(*n), want.begin());
    if (at != buf.begin() + std::ptrdiff_t(*n)) {
      // An offset within this read; the reported position adds got. For example, got=65536 with
      // offset 3 is reported as byte 65539.
      const std::size_t offset = std::size_t(at - buf.begin());
      return Fail(Error(
          fmt::format("byte {} of {} differs{}", got + offset, length,
                      LocateInPattern(seed, length, std::span(buf).subspan(offset, *n - offset)))));
    }
    got += *n;
  }
  // After `length` bytes a one-byte read must fail with end-of-stream. Any data counts as surplus,
  // and any other error is reported as such.
  auto extra = conn.Read(std::span(buf).first(1));
  if (extra) return Failf("{} bytes beyond the {} expected", *extra, length);
  if (!extra.error().Is(ErrorKind::kEndOfStream)) {
    return Fail(Wrapf(extra.error(), "after {} bytes expected the end of the stream", length));
  }
  return Ok();
}

// End-of-stream counts as success here, so an empty stream yields an empty vector.
Result<std::vector<std::uint8_t>> ReadToEnd(net::Conn& conn) {
  std::vector<std::uint8_t> all;
  std::array<std::uint8_t, 16 * 1024> buf;
  while (true) {
    auto n = conn.Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) return all;
      return Fail(Wrapf(n.error(), "read after {} bytes", all.size()));
    }
    all.insert(all.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
  }
}

namespace {

// Writes Pattern(write_seed) and half-closes on a thread of its own while
// this thread reads Pattern(read_seed) to the end of the stream.
Status WriteAndRead(Stream& stream, std::uint32_t write_seed, std::uint32_t read_seed,
                    std::size_t length) {
  // Shared with the writer thread and read only after join.
  Status written = Ok();
  std::thread writer([&] {
    written = WritePattern(stream, write_seed, length);
    // Half-closes only when every write succeeded; this is the end of stream that the other side's
    // ReadPattern waits for.
    if (written) written = stream.CloseWrite();
  });
  Status read = ReadPattern(stream, read_seed, length);
  if (!read) (void)stream.Reset();  // unblocks a writer stuck on the window
  // Joined before `written` is inspected, so the writer has stopped touching it.
  writer.join();
  // When both directions failed, the read error is reported.
  if (!read) return Fail(Wrapf(read.error(), "stream {} reading", stream.StreamID()));
  if (!written) return Fail(Wrapf(written.error(), "stream {} writing", stream.StreamID()));
  return Ok();
}

}  // namespace

// One 60 s deadline covers the whole exchange; errors from setting it are ignored.
Status RunExchange(Stream& stream, std::uint32_t seed, std::size_t length) {
  (void)stream.SetReadDeadline(Clock::now() + kStreamDeadline);
  (void)stream.SetWriteDeadline(Clock::now() + kStreamDeadline);
  // The layout is 'X', the seed as big-endian, then the length truncated to 32 bits. For example,
  // seed 5 with length 70000 gives 58 00000005 00011170.
  std::array<std::uint8_t, 9> header{kModeExchange};
  StoreBE32(header.data() + 1, seed);
  StoreBE32(header.data() + 5, static_cast<std::uint32_t>(length));
  if (auto n = stream.Write(header); !n) return Fail(Wrap(n.error(), "exchange header"));
  // The opener writes Pattern(seed) and expects Pattern(~seed) back; AnswerExchange takes the
  // mirror roles.
  return WriteAndRead(stream, seed, ~seed, length);
}

Status AnswerExchange(Stream& stream) {
  (void)stream.SetReadDeadline(Clock::now() + kStreamDeadline);
  (void)stream.SetWriteDeadline(Clock::now() + kStreamDeadline);
  std::array<std::uint8_t, 8> header;
  // Only 8 bytes, because the mode byte was already consumed by the caller.
  if (auto ok = ReadFull(stream, header); !ok) return Fail(Wrap(ok.error(), "exchange header"));
  const std::uint32_t seed = LoadBE32(header.data());
  const std::uint32_t length = LoadBE32(header.data() + 4);
  return WriteAndRead(stream, ~seed, seed, length);
}

// Threads start all at once, so every stream is open concurrently. Each uses seed_base + i, which
// wraps modulo 2^32. Streams are closed whether or not their exchange succeeded, only the first
// failure to take the lock is kept, and a count of zero or less returns Ok.
Status RunExchanges(Session& session, int count, std::size_t length, std::uint32_t seed_base) {
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, seed = seed_base + std::uint32_t(i)] {
      Status status = [&]() -> Status {
        auto stream = session.OpenStream(Background());
        if (!stream) return Fail(Wrap(stream.error(), "open"));
        Status exchanged = RunExchange(**stream, seed, length);
        (void)(*stream)->Close();
        return exchanged;
      }();
      if (!status) {
        std::lock_guard lock(mu);
        if (!first) first = Wrapf(status.error(), "exchange with seed {}", seed);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  if (first) return Fail(*first);
  return Ok();
}

}  // namespace ostrel::yamux::interop
