// The frame codec on its own: header sizes at every length boundary both
// ways, the refusals of headers no peer may send, masking in pieces, and the
// rules for sequences of frames (fragments, control frames between them,
// masking by role, the message size cap).

#include "transport/websocket/frame.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/websocket/ws_test_util.h"

namespace ostrel::transport::websocket {
namespace {

using testing::Bytes;
using testing::EncodeFrame;
using testing::kMask;

TEST(FrameHeaderTest, LengthsRoundTripInTheirShortestForm) {
  struct Case {
    std::uint64_t length;
    std::size_t size;  // unmasked header size
  };
  // The lengths sit on each side of the 125/126 and 65535/65536 points where the length field
  // grows from 7 to 16 to 64 bits. The last is the largest 64-bit length with the top bit clear. A
  // mask adds 4 bytes to each size.
  for (const Case& c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10},
                        Case{kMaxMessageSize, 10}, Case{(1ull << 63) - 1, 10}}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "length " << c.length << " masked " << masked);
      // fin false with a continuation opcode would be refused by MessageTracker as a first frame.
      // ParseFrameHeader judges one header on its own, not sequences.
      FrameHeader h{
          .fin = false, .opcode = Opcode::kContinuation, .mask = std::nullopt, .length = c.length};
      if (masked) h.mask = kMask;
      std::array<std::uint8_t, kMaxFrameHeaderSize> out;
      const std::size_t size = SerializeFrameHeader(h, out);
      EXPECT_EQ(size, c.size + (masked ? 4 : 0));
      // Every strict prefix is incomplete, the whole header parses back.
      for (std::size_t cut = 0; cut < size; ++cut) {
        // The result is nested. An outer error means the header is refused, and an empty inner
        // optional means more bytes are needed. cut 0 is included, so an empty span counts as
        // incomplete, not as an error.
        auto partial = ParseFrameHeader(std::span(out).first(cut));
        ASSERT_TRUE(partial) << partial.error().message();
        EXPECT_FALSE(partial->has_value()) << "cut at " << cut;
      }
      auto parsed = ParseFrameHeader(std::span(out).first(size));
      ASSERT_TRUE(parsed && *parsed);
      EXPECT_EQ((*parsed)->size, size);
      // `size` is the number of header bytes consumed, which tells a caller where the payload
      // starts. Comparing the whole header shows that the mask and length come back unchanged.
      EXPECT_EQ((*parsed)->header, h);
    }
  }
}

TEST(FrameHeaderTest, ReadsWhatAnotherEncoderWrote) {
  // Built by the test's own encoder, including the non-minimal length forms
  // that some peers use.
  const Bytes payload(300, 0xAB);
  // A payload of 300 needs the 16-bit length form, so with the mask the header is 2 + 2 + 4 = 8
  // bytes.
  Bytes wire = EncodeFrame(0x2, payload, true, kMask);
  auto parsed = ParseFrameHeader(wire);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->header.opcode, Opcode::kBinary);
  EXPECT_EQ((*parsed)->header.length, 300u);
  EXPECT_EQ((*parsed)->header.mask, kMask);
  EXPECT_EQ((*parsed)->size, 8u);

  const Bytes longForm = {0x82, 127, 0, 0, 0, 0, 0, 0, 0, 5};
  // The long form here spells a length of 5 that fits the shortest form. The parser still accepts
  // it and reads 5.
  auto lf = ParseFrameHeader(longForm);
  ASSERT_TRUE(lf && *lf);
  EXPECT_EQ((*lf)->header.length, 5u);
}

TEST(FrameHeaderTest, RefusesHeadersNoPeerMaySend) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {"rsv1", {0xC2, 0x00}, "reserved bits set"},
      {"rsv3", {0x92, 0x00}, "reserved bits set"},
      {"opcode 3", {0x83, 0x00}, "unknown opcode 3"},
      {"opcode 11", {0x8B, 0x00}, "unknown opcode 11"},
      {"fragmented ping", {0x09, 0x00}, "fragmented control frame"},
      {"close of 126 bytes", {0x88, 0x7E, 0x00, 0x7E}, "control frame too long"},
      {"pong announced with a 64-bit length", {0x8A, 0x7F}, "control frame too long"},
      {"length top bit", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}, "top bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseFrameHeader(c.bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(c.error), std::string::npos)
        << parsed.error().message();
    // Every refusal starts with the shared "websocket protocol error: " prefix; rfind at position
    // 0 checks it as a prefix.
    EXPECT_EQ(parsed.error().message().rfind("websocket protocol error: ", 0), 0u);
  }
}

TEST(MaskTest, MatchesTheRfcExampleWholeAndInPieces) {
  // RFC 6455 section 5.7: "Hello" masked with 37 fa 21 3d.
  const Bytes masked = {0x7f, 0x9f, 0x4d, 0x51, 0x58};
  Bytes whole = masked;
  // Offset 0 means the first byte is XORed with the first mask byte.
  ApplyMask(whole, kMask, 0);
  EXPECT_EQ(whole, testing::ToBytes("Hello"));

  // A long payload unmasked in uneven pieces equals one pass over it.
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31);
  Bytes once = data;
  ApplyMask(once, kMask, 0);
  Bytes pieces = data;
  std::size_t at = 0;
  // 1 + 3 + 8 + 13 + 64 + 911 = 1000, so the pieces cover the buffer exactly. Each piece passes
  // its absolute offset `at`, and that is what lets piecewise masking line up with one pass.
  for (std::size_t step : {1, 3, 8, 13, 64, 911}) {
    ApplyMask(std::span(pieces).subspan(at, step), kMask, at);
    at += step;
  }
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(pieces, once);
  // This checks the rule itself: byte i is XORed with mask byte i % 4.
  for (std::size_t i = 0; i < data.size(); ++i)
    ASSERT_EQ(once[i], data[i] ^ kMask[i % 4]) << i;
}

// One header fed to the tracker, with what it must yield. A nullptr error means OnFrame must
// succeed and return `result`. Continuations report the type of the message they continue, and
// control frames report their own opcode.
struct Step {
  bool fin;
  Opcode opcode;
  std::uint64_t length;
  bool masked;
  const char* error;  // nullptr: accepted
  Opcode result = Opcode::kBinary;
};

TEST(MessageTrackerTest, FrameSequences) {
  struct Case {
    const char* name;
    bool expectMasked;
    std::vector<Step> steps;
  };
  constexpr auto C = Opcode::kContinuation;
  constexpr auto B = Opcode::kBinary;
  constexpr auto T = Opcode::kText;
  constexpr auto P = Opcode::kPing;
  // Control frames between fragments leave the open message alone. The cap applies to the sum of a
  // message's fragments, so (cap - 1) + 2 goes over by one. A finished message starts a fresh
  // count, so two messages each exactly at the cap both pass.
  const Case cases[] = {
      {"fragments with control frames between them",
       true,
       {{false, B, 10, true, nullptr, B},
        {true, P, 3, true, nullptr, P},
        {false, C, 0, true, nullptr, B},
        {true, Opcode::kPong, 0, true, nullptr, Opcode::kPong},
        {true, C, 5, true, nullptr, B},
        {true, T, 1, true, nullptr, T}}},
      {"text fragments keep their type",
       false,
       {{false, T, 1, false, nullptr, T}, {true, C, 1, false, nullptr, T}}},
      {"continuation without a message", false, {{true, C, 1, false, "continuation frame"}}},
      {"continuation after the final fragment",
       false,
       {{true, B, 1, false, nullptr, B}, {true, C, 1, false, "continuation frame"}}},
      {"new message inside a fragmented one",
       false,
       {{false, B, 1, false, nullptr, B}, {true, B, 1, false, "new message inside"}}},
      {"unmasked frame from a client", true, {{true, B, 1, false, "client frame not masked"}}},
      {"unmasked ping from a client", true, {{true, P, 0, false, "client frame not masked"}}},
      {"masked frame from a server", false, {{true, B, 1, true, "server frame masked"}}},
      {"one frame over the cap", false, {{true, B, kMaxMessageSize + 1, false, "larger than"}}},
      {"exactly the cap", false, {{true, B, kMaxMessageSize, false, nullptr, B}}},
      {"fragments adding up over the cap",
       false,
       {{false, B, kMaxMessageSize - 1, false, nullptr, B}, {true, C, 2, false, "larger than"}}},
      {"the cap counts per message",
       false,
       {{true, B, kMaxMessageSize, false, nullptr, B},
        {true, B, kMaxMessageSize, false, nullptr, B}}},
      {"huge length", false, {{true, B, (1ull << 63) - 1, false, "larger than"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker for each case, because state carries from frame to frame. The constructor
    // flag says whether every frame must be masked (true, frames from a client) or must not be
    // (false, frames from a server).
    MessageTracker tracker(c.expectMasked);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      FrameHeader h{.fin = s.fin, .opcode = s.opcode, .mask = std::nullopt, .length = s.length};
      if (s.masked) h.mask = kMask;
      auto result = tracker.OnFrame(h);
      if (s.error == nullptr) {
        ASSERT_TRUE(result) << "step " << i << ": " << result.error().message();
        EXPECT_EQ(*result, s.result) << "step " << i;
      } else {
        ASSERT_FALSE(result) << "step " << i;
        EXPECT_NE(result.error().message().find(s.error), std::string::npos)
            << result.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::transport::websocket
