// URL parsing for dials and the choice of a proxy from the environment,
// both pure functions checked against tables.

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "transport/websocket/proxy.h"
#include "transport/websocket/url.h"

namespace ostrel::transport::websocket {
namespace {

TEST(WebSocketUrlTest, Parses) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* hostPort;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"ws://example.com", false, "example.com", 80, "/", "example.com:80", "example.com"},
      {"WSS://Example.com/a/b?c=d#frag", true, "Example.com", 443, "/a/b?c=d", "Example.com:443",
       "Example.com"},
      {"ws://10.0.0.1:8080/x", false, "10.0.0.1", 8080, "/x", "10.0.0.1:8080", "10.0.0.1:8080"},
      {"wss://[::1]:9443/p", true, "::1", 9443, "/p", "[::1]:9443", "[::1]:9443"},
      {"wss://[2001:db8::1]", true, "2001:db8::1", 443, "/", "[2001:db8::1]:443", "[2001:db8::1]"},
      {"ws://h:80?q", false, "h", 80, "/?q", "h:80", "h"},
      {"ws://h:", false, "h", 80, "/", "h:80", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWebSocketUrl(c.url);
    // ASSERT ends the test at the first refused URL, because the checks below dereference u;
    // SCOPED_TRACE names the URL that failed.
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->secure, c.secure);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->HostPort(), c.hostPort);
    EXPECT_EQ(u->HostHeader(), c.hostHeader);
  }
}

// Each refused URL must give kInvalidArgument and a message that starts with `invalid WebSocket
// URL "` followed by the URL itself and contains the fragment in `why`. Only that prefix and
// fragment are pinned, not the rest of the wording. The rows cover a port over 16 bits (99999), a
// letter in the port ("8o"), an unbracketed IPv6 host and user information before '@'.
TEST(WebSocketUrlTest, Refuses) {
  struct Case {
    const char* url;
    const char* why;
  };
  const Case cases[] = {
      {"example.com:80", "missing scheme"},    {"http://example.com/", "neither ws nor wss"},
      {"ws:///path", "missing host"},          {"ws://:80/", "missing host"},
      {"ws://::1:80/", "must be in brackets"}, {"ws://[::1/", "missing ']'"},
      {"ws://[::1]x/", "after ']'"},           {"ws://h:99999/", "invalid port"},
      {"ws://h:8o/", "invalid port"},          {"ws://user:pw@h/", "user information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseWebSocketUrl(c.url);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind(), ErrorKind::kInvalidArgument);
    // rfind(text, 0) can only return 0 when the message begins with text, so this is a starts-with
    // check.
    EXPECT_EQ(u.error().message().rfind(std::string("invalid WebSocket URL \"") + c.url, 0), 0u);
    EXPECT_NE(u.error().message().find(c.why), std::string::npos) << u.error().message();
  }
}

// Builds an EnvLookup over a fixed map, so these tests never read the real process environment.
// The lambda owns its moved-in copy, so the lookup stays valid after the argument is gone. Names
// match exactly and case-sensitively. An absent name yields nullopt, which is not the same as a
// name set to "", as the "empty upper falls back" row needs.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyForUrlTest, EnvironmentRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* proxy;  // host:port, or nullptr for a direct dial
  };
  const Case cases[] = {
      {"none set", {}, "ws://example.com", nullptr},
      {"http for ws", {{"HTTP_PROXY", "proxy:3128"}}, "ws://example.com", "proxy:3128"},
      {"lower case name", {{"http_proxy", "http://p2"}}, "ws://example.com", "p2:80"},
      {"upper case wins", {{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:2"}}, "ws://e.com", "up:1"},
      {"empty upper falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "low:2"}},
       "ws://e.com",
       "low:2"},
      {"http proxy is not for wss", {{"HTTP_PROXY", "p:1"}}, "wss://e.com", nullptr},
      {"https for wss", {{"HTTPS_PROXY", "p:1"}, {"HTTP_PROXY", "q:2"}}, "wss://e.com", "p:1"},
      {"localhost", {{"HTTP_PROXY", "p:1"}}, "ws://localhost:8080", nullptr},
      {"loopback v4", {{"HTTP_PROXY", "p:1"}}, "ws://127.0.0.2:8080", nullptr},
      {"loopback v6", {{"HTTP_PROXY", "p:1"}}, "ws://[::1]:8080", nullptr},
      {"no_proxy star", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "ws://e.com", nullptr},
      {"no_proxy domain and subdomain",
       {{"HTTP_PROXY", "p:1"}, {"no_proxy", "foo.com, bar.org"}},
       "ws://a.bar.org",
       nullptr},
      {"no_proxy domain itself",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "Bar.org"}},
       "ws://bar.ORG",
       nullptr},
      {"no_proxy is not a suffix of a longer name",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "bar.org"}},
       "ws://foobar.org",
       "p:1"},
      {"leading dot is subdomains only",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", ".bar.org"}},
       "ws://bar.org",
       "p:1"},
      {"leading dot matches a subdomain",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*.bar.org"}},
       "ws://x.bar.org",
       nullptr},
      {"no_proxy with the port",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "e.com:80"}},
       "ws://e.com",
       nullptr},
      {"no_proxy with another port",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "e.com:81"}},
       "ws://e.com",
       "p:1"},
      {"no_proxy IP",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.1.2.3"}},
       "ws://10.1.2.3:9",
       nullptr},
      {"no_proxy CIDR",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "ws://10.9.9.9",
       nullptr},
      {"outside the CIDR",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "ws://11.0.0.1",
       "p:1"},
      {"no_proxy IPv6",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "2001:db8::1"}},
       "ws://[2001:db8::1]:80",
       nullptr},
      {"unrelated no_proxy",
       {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "other.com"}},
       "ws://e.com",
       "p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ParseWebSocketUrl(c.url);
    ASSERT_TRUE(url);
    // The outer result fails only on a bad proxy setting; an empty optional inside means a direct
    // dial.
    auto proxy = ProxyForUrl(*url, Env(c.env));
    ASSERT_TRUE(proxy) << proxy.error().message();
    if (c.proxy == nullptr) {
      // The streamed hostPort is evaluated only when the expectation fails, that is when a proxy
      // was chosen, so the message names that proxy.
      EXPECT_FALSE(proxy->has_value()) << (*proxy)->hostPort;
    } else {
      ASSERT_TRUE(proxy->has_value());
      EXPECT_EQ((*proxy)->hostPort, c.proxy);
    }
  }
}

// The user and password are percent-decoded (%3A gives ':', %40 gives '@') before the Basic
// credentials are built, and the path after the host is dropped. display keeps the decoded user
// but not the password. A bare host such as "proxy.local" gets port 80 and no authorization.
TEST(ProxyUrlTest, ParsesCredentialsAndKeepsThePasswordOutOfTexts) {
  auto p = ParseProxyUrl("http://al%3Ai:pa%40ss@[2001:db8::5]:8080/ignored");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->hostPort, "[2001:db8::5]:8080");
  // base64("al:i:pa@ss")
  EXPECT_EQ(p->authorization, "Basic YWw6aTpwYUBzcw==");
  EXPECT_EQ(p->display, "http://al:i@[2001:db8::5]:8080");

  auto noAuth = ParseProxyUrl("proxy.local");
  ASSERT_TRUE(noAuth);
  EXPECT_EQ(noAuth->hostPort, "proxy.local:80");
  EXPECT_FALSE(noAuth->authorization);

  // Each input has "secret" in the password position and is refused for another reason: an
  // unsupported scheme, no host, a bad port or a bad percent escape. The error text must never
  // echo the password.
  for (const char* bad : {"socks5://u:secret@h:1080", "http://u:secret@", "http://u:secret@h:x",
                          "http://u:sec%zzret@h:1"}) {
    SCOPED_TRACE(bad);
    auto r = ParseProxyUrl(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  }
  // An unsupported scheme in an environment proxy makes ProxyForUrl fail rather than fall back to
  // a direct dial.
  auto env = ProxyForUrl(*ParseWebSocketUrl("ws://e.com"), Env({{"HTTP_PROXY", "ftp://h"}}));
  ASSERT_FALSE(env);
  EXPECT_NE(env.error().message().find("proxy scheme ftp is not supported"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::transport::websocket
