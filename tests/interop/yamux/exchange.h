#pragma once

// The byte patterns the interop tests send through streams, and the 'X'
// exchange both sides run: the opener sends a mode byte, a header (seed and
// length, 32-bit big-endian each) and `length` bytes of Pattern(seed), then
// half-closes; the answering side sends `length` bytes of Pattern(~seed) at
// the same time and closes once it has read everything. Every byte and the
// end of each direction is checked, so a lost, repeated or reordered frame
// shows up as a failed exchange rather than as a hang.
//
// The Go peer (peer/main.go) generates the same patterns; the two copies of
// the generator must stay identical.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace ostrel::yamux::interop {

inline constexpr std::uint8_t kModeControl = 'C';
inline constexpr std::uint8_t kModeExchange = 'X';
inline constexpr std::uint8_t kModeEcho = 'E';
inline constexpr std::uint8_t kModeResetWatch = 'R';
inline constexpr std::uint8_t kModeFlood = 'F';

// splitmix64 outputs, least significant byte first.
class Pattern {
 public:
  explicit Pattern(std::uint32_t seed) : state_(seed) {}
  void Fill(std::span<std::uint8_t> out);

 private:
  std::uint64_t state_;
  std::uint8_t word_[8] = {};
  int used_ = 8;
};

std::vector<std::uint8_t> PatternBytes(std::uint32_t seed, std::size_t length);

// Writes `length` bytes of Pattern(seed) in writes of varying sizes.
Status WritePattern(net::Conn& conn, std::uint32_t seed, std::size_t length);
// Reads `length` bytes of Pattern(seed), then expects the end of the stream.
Status ReadPattern(net::Conn& conn, std::uint32_t seed, std::size_t length);
// Reads until the end of the stream.
Result<std::vector<std::uint8_t>> ReadToEnd(net::Conn& conn);
Status ReadFull(net::Conn& conn, std::span<std::uint8_t> out);

// The opener's side of one exchange on a fresh stream.
Status RunExchange(Stream& stream, std::uint32_t seed, std::size_t length);
// The answering side, after the mode byte was read.
Status AnswerExchange(Stream& stream);

// Opens `count` streams at once and runs an exchange on each (seeds
// seed_base, seed_base + 1, ...); the first failure, if any.
Status RunExchanges(Session& session, int count, std::size_t length, std::uint32_t seed_base);

}  // namespace ostrel::yamux::interop
