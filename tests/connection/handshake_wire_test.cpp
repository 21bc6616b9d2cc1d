/*
 * Checks the handshake wire format in both directions. A request is a big-endian 32-bit peer-ID
 * length, the peer ID, a 32-bit token length and the token. A response is one code byte, followed
 * by a salt only for a salted acceptance of an offered link. The request table feeds the same
 * bytes both to the in-memory parser and to a connection that hands out one byte per read, so both
 * paths must give identical results and error texts. Writer tests record the bytes sent and parse
 * them back, and the link-offer tests append a salt to a plain token and find it again.
 */
#include "connection/handshake_wire.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "buffer/byte_pool.h"
#include "connection/test_conns.h"

namespace ostrel::connection {
namespace {

using testing::ConnRecord;
using testing::ScriptedConn;

// Encodes v as four big-endian bytes; for example 6 gives {0,0,0,6}, the length prefix the writer
// test expects for "node-a".
std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> out(4);
  StoreBE32(out.data(), v);
  return out;
}

// A request with an N-byte node ID and a T-byte token, cut to `keep` bytes.
std::vector<uint8_t> request(uint32_t n, uint32_t t, std::size_t keep = SIZE_MAX) {
  // Peer-ID bytes are all 'A' and token bytes all 0x5a, which is what expectRequest compares
  // against. request(44, 72) is 4 + 44 + 4 + 72 = 124 bytes, so the cut points below fall on known
  // borders: 4 ends the ID length, 48 ends the ID, 52 ends the token length.
  std::vector<uint8_t> out = be32(n);
  out.insert(out.end(), n, 'A');
  auto tl = be32(t);
  out.insert(out.end(), tl.begin(), tl.end());
  out.insert(out.end(), t, 0x5a);
  // A keep at or past the full size leaves the request whole; the default SIZE_MAX never cuts.
  if (keep < out.size()) out.resize(keep);
  return out;
}

// One row of the request table: on success the parsed ID and token must have exactly these
// lengths, and on failure only the error text is compared.
struct RequestCase {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string error;  // empty: read succeeds
  std::size_t peerIdSize = 0;
  std::size_t tokenSize = 0;
};

// The accepted ranges are a peer ID of 1..255 bytes and a token of 1..1024 bytes, and both ends
// are refused with the same "too long" wording, even for zero. A cut exactly on a field border
// reads as "EOF", while a cut inside a field reads as "unexpected EOF".
std::vector<RequestCase> requestCases() {
  return {
      {"Minimal", request(1, 1), "", 1, 1},
      {"PlainToken", request(44, 72), "", 44, 72},
      {"LongestPeerId", request(255, 72), "", 255, 72},
      {"LongestToken", request(44, 1024), "", 44, 1024},
      {"ZeroPeerIdLength", be32(0), "peer ID too long: 0"},
      {"PeerIdTooLong", request(256, 72), "peer ID too long: 256"},
      // A huge claimed length is refused before anything is allocated or read.
      {"PeerIdLengthHuge", be32(0xffffffff), "peer ID too long: 4294967295"},
      {"ZeroTokenLength", request(44, 0), "token too long: 0"},
      {"TokenTooLong", request(44, 1025), "token too long: 1025"},
      {"TokenLengthHuge",
       [] {
         // Builds a 3-byte ID and an empty token, then overwrites the token length at offset 4 + 3
         // = 7 with 0x80000000, so no token bytes follow the huge length.
         auto r = request(3, 0);
         StoreBE32(r.data() + 7, 0x80000000u);
         return r;
       }(),
       "token too long: 2147483648"},
      {"Empty", {}, "failed to read peer ID length: EOF"},
      {"CutInPeerIdLength", request(44, 72, 3), "failed to read peer ID length: unexpected EOF"},
      {"NoPeerId", request(44, 72, 4), "failed to read peer ID: EOF"},
      {"CutInPeerId", request(44, 72, 20), "failed to read peer ID: unexpected EOF"},
      {"NoTokenLength", request(44, 72, 48), "failed to read token length: EOF"},
      {"CutInTokenLength", request(44, 72, 50), "failed to read token length: unexpected EOF"},
      {"NoToken", request(44, 72, 52), "failed to read token: EOF"},
      {"CutInToken", request(44, 72, 123), "failed to read token: unexpected EOF"},
  };
}

// Parameterised over requestCases(); each row runs once per reading path.
class RequestReaderTest : public ::testing::TestWithParam<RequestCase> {};

// The shared check for both paths: an expected error must match its text exactly; otherwise the ID
// must be peerIdSize copies of 'A' and the token tokenSize copies of 0x5a.
void expectRequest(const Result<HandshakeRequest>& got, const RequestCase& c) {
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->peerId, std::string(c.peerIdSize, 'A'));
  EXPECT_EQ(got->token, std::vector<uint8_t>(c.tokenSize, 0x5a));
}

TEST_P(RequestReaderTest, FromMemory) {
  expectRequest(ParseHandshakeRequest(GetParam().bytes), GetParam());
}

// One byte per read: every field must be waited for until it is whole.
TEST_P(RequestReaderTest, FromConnectionOneByteAtATime) {
  // The second argument 1 hands the bytes out one per read, so every length and body is split
  // across many reads.
  ScriptedConn conn(GetParam().bytes, 1);
  expectRequest(ReadHandshakeRequest(conn), GetParam());
}

// Each instance is named after its row, so a failure points at the case.
INSTANTIATE_TEST_SUITE_P(Cases, RequestReaderTest, ::testing::ValuesIn(requestCases()),
                         [](const auto& info) { return info.param.name; });

// The expected bytes are length 6, "node-a", length 5 and the five token bytes, 19 in all. They
// are compared with everything the connection recorded and then parsed back to the same ID and
// token.
TEST(HandshakeRequestWriterTest, WritesWhatTheReaderReadsInOneWrite) {
  auto pool = buffer::NewBytePool();
  const std::vector<uint8_t> token = {1, 2, 3, 4, 5};
  auto record = std::make_shared<ConnRecord>();
  // The record is shared with conn, so the written bytes can still be inspected after the write
  // returns.
  ScriptedConn conn({}, 1, record);
  ASSERT_TRUE(WriteHandshakeRequest(conn, *pool, "node-a", token));

  const std::vector<uint8_t> want = {0, 0, 0, 6, 'n', 'o', 'd', 'e', '-', 'a',
                                     0, 0, 0, 5, 1,   2,   3,   4,   5};
  EXPECT_EQ(record->Written(), want);
  auto back = ParseHandshakeRequest(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->peerId, "node-a");
  EXPECT_EQ(back->token, token);
}

// An empty peer ID is refused with its own message. With failWrites set, the writer passes on the
// connection's error, and that error keeps its closed-connection kind.
TEST(HandshakeRequestWriterTest, EmptyPeerIdAndWriteErrors) {
  auto pool = buffer::NewBytePool();
  ScriptedConn conn({}, 1);
  auto empty = WriteHandshakeRequest(conn, *pool, "", std::vector<uint8_t>{1});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "peer ID is empty");

  // From here on, every write on conn fails.
  conn.failWrites = true;
  auto failed = WriteHandshakeRequest(conn, *pool, "node-a", std::vector<uint8_t>{1});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "use of closed network connection");
  EXPECT_TRUE(failed.error().Is(ErrorKind::kClosed));
}

// Builds a salt whose bytes count up from first; saltOf(100) gives 100, 101, 102 and so on, so
// salts with different starts differ.
LinkSalt saltOf(uint8_t first) {
  LinkSalt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i)
    salt[i] = static_cast<uint8_t>(first + i);
  return salt;
}

// Builds a response of one code byte followed by the salt, cut to keep bytes.
std::vector<uint8_t> withSalt(uint8_t code, const LinkSalt& salt, std::size_t keep = 33) {
  // Sized up front: g++ 12 at -O2 misreads an insert after a one-element
  // initializer as an out-of-bounds copy.
  std::vector<uint8_t> out(1 + salt.size());
  out[0] = code;
  std::copy(salt.begin(), salt.end(), out.begin() + 1);
  // A keep of 20 leaves the code byte and 19 salt bytes; a keep larger than 1 + salt.size() would
  // pad with zero bytes.
  out.resize(keep);
  return out;
}

// offered tells the reader whether this side offered a link; withSalt says an accepted response
// must carry acceptorSalt.
struct ResponseCase {
  std::string name;
  std::vector<uint8_t> bytes;
  bool offered;
  std::string error;  // empty: accepted
  bool withSalt = false;
};

// Code 0 accepts without a salt whether or not an offer was made. Code 2 is a salted acceptance
// only after an offer, and otherwise it is a rejection like 1 or 3. A missing code byte or a
// missing salt reads as EOF, and a partial salt as unexpected EOF.
TEST(HandshakeResponseReaderTest, Table) {
  const LinkSalt salt = saltOf(100);
  const std::vector<ResponseCase> cases = {
      {"PlainAccept", {0}, false, ""},
      {"PlainAcceptOfOffer", {0}, true, ""},
      {"SaltedAccept", withSalt(2, salt), true, "", true},
      // Without an offer 2 is just another non-zero byte.
      {"SaltedAnswerNotOffered", withSalt(2, salt), false, "handshake rejected by server"},
      {"Reject", {1}, true, "handshake rejected by server"},
      {"RejectPlain", {1}, false, "handshake rejected by server"},
      {"OtherByte", {3}, true, "handshake rejected by server"},
      {"Nothing", {}, true, "failed to read handshake response: EOF"},
      {"SaltMissing", {2}, true, "failed to read handshake response: EOF"},
      {"SaltCut", withSalt(2, salt, 20), true, "failed to read handshake response: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte per read, so the salt has to be gathered across reads.
    ScriptedConn conn(c.bytes, 1);
    auto got = ReadHandshakeResponse(conn, c.offered);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->acceptorSalt.has_value(), c.withSalt);
    if (c.withSalt) {
      EXPECT_EQ(*got->acceptorSalt, salt);
    }
  }
}

// Each writer's exact bytes: 1 for a rejection, 0 for a plain acceptance, and 2 followed by the
// salt for a salted one, the same forms the response reader accepts.
TEST(HandshakeResponseWriterTest, AnswersOnTheWire) {
  const LinkSalt salt = saltOf(7);
  struct Case {
    std::string name;
    std::function<Status(net::Conn&)> write;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {"Reject", [](net::Conn& c) { return WriteHandshakeRejection(c); }, {1}},
      {"Plain", [](net::Conn& c) { return WriteHandshakeAcceptance(c, std::nullopt); }, {0}},
      {"Salted", [&](net::Conn& c) { return WriteHandshakeAcceptance(c, salt); },
       withSalt(2, salt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = std::make_shared<ConnRecord>();
    ScriptedConn conn({}, 1, record);
    ASSERT_TRUE(c.write(conn));
    EXPECT_EQ(record->Written(), c.want);
  }
}

// AppendLinkOffer turns a kPlainTokenSize token into kOfferTokenSize bytes. The token stays as a
// prefix, the magic sits at bytes 72..75, and FindLinkOffer recovers the same salt. Only that
// exact size with the magic intact yields a salt: the plain token, one byte short, one byte long
// and a changed magic all yield none.
TEST(LinkOfferTest, OnlyAnExact108ByteTokenWithTheMagicCarriesAnOffer) {
  auto pool = buffer::NewBytePool();
  const std::vector<uint8_t> token(kPlainTokenSize, 0x11);
  const LinkSalt salt = saltOf(40);
  buffer::Buffer offered = AppendLinkOffer(*pool, token, salt);
  const std::vector<uint8_t> bytes(offered.bytes().begin(), offered.bytes().end());
  ASSERT_EQ(bytes.size(), kOfferTokenSize);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), bytes.begin()));
  EXPECT_EQ(std::string(bytes.begin() + 72, bytes.begin() + 76), "OSN1");

  auto found = FindLinkOffer(bytes);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, salt);

  auto wrongMagic = bytes;
  // Alters only the last magic byte; the size stays exact.
  wrongMagic[75] = '2';
  auto longer = bytes;
  longer.push_back(0);
  const std::vector<std::vector<uint8_t>> without = {
      token, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), longer, wrongMagic};
  for (const auto& t : without)
    EXPECT_FALSE(FindLinkOffer(t).has_value()) << t.size();
}

// Two fresh salts must differ; a generator returning a fixed value would fail here.
TEST(LinkOfferTest, SaltsAreFresh) {
  auto a = NewLinkSalt();
  auto b = NewLinkSalt();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace ostrel::connection
