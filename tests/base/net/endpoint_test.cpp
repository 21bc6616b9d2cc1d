/*
 * Checks how IP addresses and host:port endpoints are parsed, formatted, compared and converted to
 * and from socket addresses. Most tests are tables: each row is parsed, then either the failure
 * and its error kind are checked, or the canonical String() form, the family and the field values
 * are. SplitHostPort and JoinHostPort are checked against exact error messages and as inverses of
 * each other. Endpoint rows round-trip through text and through sockaddr_storage, including the
 * IPv4-mapped form used on dual-stack sockets. The resolver tests expect literals to come back
 * unchanged and malformed text to be rejected with kInvalidArgument.
 */
#include "base/net/endpoint.h"

#include <cstring>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "base/net/resolve.h"

namespace ostrel::net {
namespace {

// One row of the IpAddress table. is6 is only checked when formatted is non-empty, so failing rows
// leave it at its default.
struct IpCase {
  std::string text;
  std::string formatted;  // empty: the parse must fail
  bool is6 = false;
};

TEST(IpAddressTest, ParsesAndFormatsCanonically) {
  // The IPv6 rows fix the zero-compression rules. In 2001:db8:0:0:1:0:0:1 two runs of two zeros
  // tie, so the first one is compressed. In 0:0:1:0:0:0:0:0 the later run of five beats the
  // earlier run of two, giving 0:0:1::. The last row holds a NUL byte inside its 8-character
  // string, and the parse must reject it rather than stop reading at it.
  const IpCase cases[] = {
      {"1.2.3.4", "1.2.3.4", false},
      {"255.255.255.255", "255.255.255.255", false},
      {"::1", "::1", true},
      {"::", "::", true},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},  // lower case, first of equal runs
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", true},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", true},  // one zero group stays
      {"0:0:1:0:0:0:0:0", "0:0:1::", true},                    // the longest run, not the first
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},
      {"fe80::1%eth0", "fe80::1%eth0", true},
      {"fe80::1%7", "fe80::1%7", true},
      {"::ffff:10.1.2.3", "10.1.2.3", false},  // IPv4-mapped is IPv4
      {"::2:3", "::2:3", true},                // not an embedded IPv4 address
      {"", ""},
      {"1.2.3", ""},
      {"1.2.3.256", ""},
      {"01.2.3.4", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4%eth0", ""},
      {"::1%", ""},
      {"12345::", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"[::1]", ""},
      {"localhost", ""},
      {std::string("1.2.3.4\0", 8), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddress::Parse(c.text);
    if (c.formatted.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, and only then does ip
      // hold a value, so String() shows what was wrongly accepted.
      ASSERT_FALSE(ip) << ip->String();
      EXPECT_EQ(ip.error().kind(), ErrorKind::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(ip) << ip.error().message();
    EXPECT_EQ(ip->String(), c.formatted);
    EXPECT_EQ(ip->Is6(), c.is6);
    EXPECT_EQ(ip->bytes().size(), c.is6 ? 16u : 4u);
  }
}

TEST(IpAddressTest, ClassifiesLoopbackAndUnspecified) {
  EXPECT_TRUE(IpAddress::Parse("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("::2")->IsLoopback());
  EXPECT_FALSE(IpAddress::Parse("128.0.0.1")->IsLoopback());
  EXPECT_TRUE(IpAddress::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IpAddress::Parse("::")->IsUnspecified());
  EXPECT_FALSE(IpAddress::Parse("0.0.0.1")->IsUnspecified());
}

// When error is non-empty, host and port are not checked.
struct SplitCase {
  std::string text;
  std::string host;
  std::string port;
  std::string error;  // non-empty: the expected failure text
};

TEST(SplitHostPortTest, SplitsAtTheLastColonHonouringBrackets) {
  // The port is taken after the last colon. An unbracketed host that still contains a colon is
  // rejected as "too many colons", so ::1:80 fails while [::1]:80 gives host ::1. Empty host or
  // port parts pass at this level ("host:" and "[]:1"); Endpoint::Parse below reads an empty port
  // as 0 and rejects an empty host.
  const SplitCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"localhost:http", "localhost", "http", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[]:1", "", "1", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"ab]:80", "", "", "address ab]:80: unexpected ']' in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = SplitHostPort(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp);
      // The whole message is compared, including the "address <text>: " prefix that repeats the
      // input.
      EXPECT_EQ(hp.error().message(), c.error);
      EXPECT_EQ(hp.error().kind(), ErrorKind::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

// Only a host containing a colon is bracketed, so the zone form fe80::1%eth0 gets brackets and the
// empty host does not. The loop checks that SplitHostPort gives back the exact host, the empty one
// included.
TEST(SplitHostPortTest, JoinBracketsOnlyHostsWithColons) {
  EXPECT_EQ(JoinHostPort("1.2.3.4", "80"), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("example.org", "443"), "example.org:443");
  // Split undoes Join for each form.
  for (const char* host : {"1.2.3.4", "::1", "fe80::1%eth0", "name", ""}) {
    auto hp = SplitHostPort(JoinHostPort(host, "9"));
    ASSERT_TRUE(hp) << host;
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, "9");
  }
}

// port is only checked when formatted is non-empty.
struct EndpointCase {
  std::string text;
  std::string formatted;  // empty: the parse must fail
  std::uint16_t port = 0;
};

TEST(EndpointTest, ParsesLiteralEndpointsAndFormatsThem) {
  // The port must be plain decimal in 0..65535: a sign, a space, a service name or 65536 all fail,
  // while an empty port formats as 0. The host must be an IP literal: localhost and an empty host
  // fail here, unlike in ResolveEndpoints below.
  const EndpointCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", 80},
      {"[::1]:80", "[::1]:80", 80},
      {"[2001:DB8::1]:65535", "[2001:db8::1]:65535", 65535},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443", 443},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:5", 5},
      {"1.2.3.4:", "1.2.3.4:0", 0},
      {"1.2.3.4:0", "1.2.3.4:0", 0},
      {":80", ""},
      {"localhost:80", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"1.2.3.4:+1", ""},
      {"1.2.3.4:http", ""},
      {"1.2.3.4:8 0", ""},
      {"::1:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = Endpoint::Parse(c.text);
    if (c.formatted.empty()) {
      ASSERT_FALSE(ep) << ep->String();
      EXPECT_EQ(ep.error().kind(), ErrorKind::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->String(), c.formatted);
    EXPECT_EQ(ep->port(), c.port);
    // The text form parses back to the same endpoint.
    auto again = Endpoint::Parse(ep->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ep);
  }
}

// The inner failure follows the "address <text>: " prefix: a bad port gives "invalid port", and a
// non-literal host passes on IpAddress's own message.
TEST(EndpointTest, ErrorsNameTheWholeAddress) {
  EXPECT_EQ(Endpoint::Parse("1.2.3.4:99999").error().message(),
            "address 1.2.3.4:99999: invalid port");
  EXPECT_EQ(Endpoint::Parse("host:1").error().message(),
            "address host:1: invalid IP address: host");
}

// Equality and std::hash both treat the mapped and plain IPv4 forms as the same peer. Of the four
// endpoints inserted, the first two collapse into one, leaving 3.
TEST(EndpointTest, MappedAndPlainIpv4AreOnePeer) {
  auto mapped = *Endpoint::Parse("[::ffff:192.0.2.1]:9");
  auto plain = *Endpoint::Parse("192.0.2.1:9");
  EXPECT_EQ(mapped, plain);
  std::unordered_set<Endpoint> set{mapped, plain, *Endpoint::Parse("192.0.2.1:10"),
                                   *Endpoint::Parse("[::1]:9")};
  EXPECT_EQ(set.size(), 3u);
}

TEST(EndpointTest, SockaddrRoundTrips) {
  for (const char* text : {"1.2.3.4:80", "[::1]:8080", "[fe80::1%3]:1", "[2001:db8::5]:0"}) {
    SCOPED_TRACE(text);
    auto ep = *Endpoint::Parse(text);
    sockaddr_storage ss{};
    socklen_t len = ep.ToSockaddr(ss);
    // family() must yield the AF_ constant that ToSockaddr wrote, since the two are compared
    // directly.
    EXPECT_EQ(ss.ss_family, ep.family());
    auto back = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << back.error().message();
    // A numeric zone may come back as the interface's name; compare the rest.
    EXPECT_EQ(back->port(), ep.port());
    EXPECT_TRUE(std::ranges::equal(back->ip().bytes(), ep.ip().bytes()));
    if (ep.ip().zone().empty()) {
      EXPECT_EQ(*back, ep);
    }
  }
}

// The port is stored in network byte order (htons), while the numeric zone %5 becomes
// sin6_scope_id as a plain integer. For IPv6 the returned length is sizeof(sockaddr_in6).
TEST(EndpointTest, SockaddrCarriesPortAndScopeInNetworkForm) {
  auto ep = *Endpoint::Parse("[fe80::1%5]:4660");
  sockaddr_storage ss{};
  ASSERT_EQ(ep.ToSockaddr(ss), sizeof(sockaddr_in6));
  sockaddr_in6 in6{};
  std::memcpy(&in6, &ss, sizeof in6);
  EXPECT_EQ(in6.sin6_port, htons(4660));
  EXPECT_EQ(in6.sin6_scope_id, 5u);
}

// The two-argument ToSockaddr targets a given socket family and returns a Result. An IPv4 endpoint
// can be written for an AF_INET6 socket in ::ffff: mapped form, and FromSockaddr turns it back
// into IPv4. An IPv6 address has no AF_INET form, so that request fails with kInvalidArgument.
TEST(EndpointTest, Ipv4GoesMappedToDualStackSocketsAndComesBackIpv4) {
  auto ep = *Endpoint::Parse("10.0.0.7:53");
  sockaddr_storage ss{};
  auto len = ep.ToSockaddr(AF_INET6, ss);
  ASSERT_TRUE(len);
  ASSERT_EQ(ss.ss_family, AF_INET6);
  sockaddr_in6 in6{};
  std::memcpy(&in6, &ss, sizeof in6);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr));
  auto back = Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), *len);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ip().Is4());
  EXPECT_EQ(back->String(), "10.0.0.7:53");

  auto v6 = *Endpoint::Parse("[2001:db8::1]:53");
  auto refused = v6.ToSockaddr(AF_INET, ss);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kInvalidArgument);
}

// Three rejections: an AF_UNIX address, an AF_INET6 family whose length is only
// sizeof(sockaddr_in) and so too short for a sockaddr_in6, and a null pointer with zero length.
TEST(EndpointTest, FromSockaddrRejectsOtherFamiliesAndShortLengths) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  EXPECT_FALSE(
      Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof(sockaddr_in)));
  EXPECT_FALSE(Endpoint::FromSockaddr(nullptr, 0));
}

// A literal comes back as exactly one endpoint, formatted as written.
TEST(ResolveTest, LiteralsResolveToThemselves) {
  auto eps = ResolveEndpoints("[::1]:7");
  ASSERT_TRUE(eps) << eps.error().message();
  ASSERT_EQ(eps->size(), 1u);
  EXPECT_EQ(eps->front().String(), "[::1]:7");
}

TEST(ResolveTest, LocalhostResolvesToLoopbackWithThePort) {
  auto eps = ResolveEndpoints("localhost:4001");
  ASSERT_TRUE(eps) << eps.error().message();
  ASSERT_FALSE(eps->empty());
  for (const auto& ep : *eps) {
    EXPECT_TRUE(ep.ip().IsLoopback()) << ep.String();
    EXPECT_EQ(ep.port(), 4001);
  }
}

// The four texts have no port, an empty host, a port above 65535, and too many colons. The
// kInvalidArgument kind keeps these apart from lookup failures.
TEST(ResolveTest, RejectsMalformedAddressesBeforeAskingTheResolver) {
  for (const char* text : {"localhost", ":80", "localhost:99999", "a:b:c"}) {
    SCOPED_TRACE(text);
    auto eps = ResolveEndpoints(text);
    ASSERT_FALSE(eps);
    EXPECT_EQ(eps.error().kind(), ErrorKind::kInvalidArgument);
  }
}

}  // namespace
}  // namespace ostrel::net
