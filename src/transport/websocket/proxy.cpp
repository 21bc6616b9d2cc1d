/*
 * Decides the proxy for a WebSocket dial from an environment lookup. It also turns a proxy value
 * into a connect address, a Basic Proxy-Authorization value and a display string without the
 * password. ProxyForUrl picks the scheme's variable, skips loopback targets and checks NO_PROXY
 * through NoProxyMatches before it parses the value with ParseProxyUrl, so a malformed value is
 * reported only when it would actually be used. NoProxyMatches lower-cases the host and each entry
 * and strips one trailing dot from each. EntryMatches then tries the wildcard, CIDR, port, IP and
 * name forms in that order. Nothing is cached; every call reads the lookup afresh.
 */
#include "transport/websocket/proxy.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/net/endpoint.h"
#include "transport/websocket/handshake.h"

namespace ostrel::transport::websocket {
namespace {

// Lowers byte by byte with std::tolower; the cast to unsigned char keeps bytes above 127 from
// being passed as negative values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// Tries the upper-case name first. A variable that is set but empty counts as unset, so an empty
// HTTPS_PROXY falls through to https_proxy, and both empty means a direct connection.
std::optional<std::string> FirstSet(const EnvLookup& env, std::string_view upper,
                                    std::string_view lower) {
  for (std::string_view name : {upper, lower}) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// "localhost" is matched by name in any case; anything else must parse as an IP address on a
// loopback range, so a name such as "localhost.example" is not exempt here.
bool IsLoopbackHost(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  auto ip = net::IpAddress::Parse(host);
  return ip && ip->IsLoopback();
}

// "a.b.c.d/n" or "v6/n" containing `ip`.
bool CidrContains(std::string_view cidr, const net::IpAddress& ip) {
  const std::size_t slash = cidr.find('/');
  auto net = net::IpAddress::Parse(cidr.substr(0, slash));
  if (!net || net->Is4() != ip.Is4()) return false;
  unsigned bits = 0;
  std::string_view len = cidr.substr(slash + 1);
  auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || end != len.data() + len.size() || bits > net->bytes().size() * 8)
    return false;
  auto a = net->bytes();
  auto b = ip.bytes();
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// `host` arrives lower-cased with no trailing dot; the entry is tried as "*", a CIDR block, an
// optional port, an IP, then a name.
bool EntryMatches(std::string_view entry, std::string_view host, std::uint16_t port) {
  if (entry == "*") return true;
  // A CIDR entry applies only when the host is itself an IP literal; names are never resolved
  // here.
  if (entry.find('/') != std::string_view::npos) {
    auto ip = net::IpAddress::Parse(host);
    return ip && CidrContains(entry, *ip);
  }
  // An entry with a port applies to that port only. "::1" alone is a host.
  std::string_view entryHost = entry;
  // When the entry names a port that differs from the dial's, the entry fails before its host is
  // looked at: "example.com:8443" exempts only dials to port 8443.
  if (auto hp = net::SplitHostPort(entry); hp && !hp->port.empty()) {
    auto entryPort = net::ParsePort(hp->port, entry);
    if (!entryPort || *entryPort != port) return false;
    // Cuts at the last ':' and drops the brackets, so "[::1]:80" leaves "::1".
    entryHost = entry.substr(0, entry.rfind(':'));
    if (entryHost.size() >= 2 && entryHost.front() == '[') {
      entryHost.remove_prefix(1);
      entryHost.remove_suffix(1);
    }
  }
  // An IP entry matches only an equal IP host, never a name.
  if (auto entryIp = net::IpAddress::Parse(entryHost)) {
    auto ip = net::IpAddress::Parse(host);
    return ip && *ip == *entryIp;
  }
  // "*.name" becomes ".name", which matches by suffix only: ".example.com" matches "a.example.com"
  // but not "example.com".
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.starts_with(".")) return host.ends_with(entryHost);
  // A bare name matches itself or a subdomain at a dot boundary: "example.com" matches
  // "api.example.com" but not "badexample.com".
  return host == entryHost || (host.size() > entryHost.size() && host.ends_with(entryHost) &&
                               host[host.size() - entryHost.size() - 1] == '.');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' without two hex digits after it fails the whole value instead of passing through. Example:
// "p%40ss" decodes to "p@ss", while "ab%4" fails because i+2 reaches the end.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// Each call of the returned function reads the live environment through getenv, so changes made
// after creation are seen.
EnvLookup ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Empty entries, such as those from ",," or a trailing comma, are skipped, and the first matching
// entry wins. Because both sides lose one trailing dot, "example.com." and "example.com" compare
// equal.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port) {
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  while (!noProxy.empty()) {
    const std::size_t comma = noProxy.find(',');
    std::string entry = Lower(Trim(noProxy.substr(0, comma)));
    if (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (!entry.empty() && EntryMatches(entry, h, port)) return true;
    if (comma == std::string_view::npos) break;
    noProxy.remove_prefix(comma + 1);
  }
  return false;
}

Result<ProxyConfig> ParseProxyUrl(std::string_view value) {
  // The value may hold a password, so the message leaves it out.
  auto invalid = [](std::string_view why) {
    return Fail(Error(fmt::format("invalid proxy address: {}", why), ErrorKind::kInvalidArgument));
  };
  std::string_view rest = Trim(value);
  // The scheme is optional; when it is given, only "http" in any case is accepted. Anything from
  // the first '/' after it is then ignored.
  if (const std::size_t sep = rest.find("://"); sep != std::string_view::npos) {
    const std::string scheme = Lower(rest.substr(0, sep));
    if (scheme != "http") return invalid(fmt::format("proxy scheme {} is not supported", scheme));
    rest.remove_prefix(sep + 3);
  }
  rest = rest.substr(0, rest.find('/'));

  ProxyConfig out;
  // The last '@' splits off the user information, so an unescaped '@' inside the password still
  // parses. The password is everything after the first ':'; with no ':' the user has an empty
  // password.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>("")
                                                    : PercentDecode(userinfo.substr(colon + 1));
    if (!user || !password) return invalid("bad escape in user information");
    const std::string credentials = *user + ":" + *password;
    // Example: "u:p@proxy" gives credentials "u:p" and the value "Basic dTpw".
    out.authorization =
        "Basic " + Base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                          credentials.size()));
    out.display = *user + "@";
  }
  if (rest.empty()) return invalid("missing host");
  // When the split succeeds, the port must be non-empty and valid. Otherwise the whole text is
  // taken as the host, with port 80.
  auto hp = net::SplitHostPort(rest);
  if (hp) {
    if (hp->host.empty()) return invalid("missing host");
    auto port = net::ParsePort(hp->port, rest);
    if (!port || hp->port.empty()) return invalid("invalid port");
    out.hostPort = net::JoinHostPort(hp->host, hp->port);
  } else {
    std::string_view host = rest;
    // A bracketed IPv6 host without a port loses its brackets here and gets them back from
    // JoinHostPort; brackets anywhere else are refused.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return invalid("malformed host");
    out.hostPort = net::JoinHostPort(host, "80");
  }
  out.display = "http://" + out.display + out.hostPort;
  return out;
}

Result<std::optional<ProxyConfig>> ProxyForUrl(const WebSocketUrl& url, const EnvLookup& env) {
  auto value = url.secure ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                          : FirstSet(env, "HTTP_PROXY", "http_proxy");
  // Loopback targets go direct even when NO_PROXY is unset.
  if (!value || IsLoopbackHost(url.host)) return std::optional<ProxyConfig>();
  if (auto noProxy = FirstSet(env, "NO_PROXY", "no_proxy");
      noProxy && NoProxyMatches(*noProxy, url.host, url.port))
    return std::optional<ProxyConfig>();
  auto proxy = ParseProxyUrl(*value);
  if (!proxy) return Fail(std::move(proxy.error()));
  return std::optional<ProxyConfig>(std::move(*proxy));
}

}  // namespace ostrel::transport::websocket
