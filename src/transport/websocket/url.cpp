#include "transport/websocket/url.h"

#include <cctype>

#include "base/net/endpoint.h"

namespace ostrel::transport::websocket {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string WebSocketUrl::HostPort() const {
  return net::JoinHostPort(host, std::to_string(port));
}

std::string WebSocketUrl::HostHeader() const {
  const std::uint16_t defaultPort = secure ? 443 : 80;
  // At the default port the header is the bare host, bracketed when it holds a ':'. Example: a wss
  // URL with host "::1" gives "[::1]" on port 443 and "[::1]:8443" on port 8443.
  if (port == defaultPort) return host.find(':') == std::string::npos ? host : "[" + host + "]";
  return HostPort();
}

Result<WebSocketUrl> ParseWebSocketUrl(std::string_view url) {
  auto invalid = [url](std::string_view why) {
    return Fail(Error(fmt::format("invalid WebSocket URL \"{}\": {}", url, why),
                      ErrorKind::kInvalidArgument));
  };
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  const std::string scheme = Lower(url.substr(0, sep));
  WebSocketUrl out;
  if (scheme == "wss") {
    out.secure = true;
  } else if (scheme != "ws") {
    return invalid(fmt::format("scheme {} is neither ws nor wss", scheme));
  }

  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut first so '#' text never reaches the authority or the target.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  const std::size_t targetAt = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, targetAt);
  if (targetAt != std::string_view::npos) {
    // A query without a path still needs the root path in front of it.
    const std::string_view target = rest.substr(targetAt);
    out.target = target.front() == '?' ? fmt::format("/{}", target) : std::string(target);
  }
  if (authority.find('@') != std::string_view::npos)
    return invalid("user information is not supported");

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host may be followed only by ":port"; "[::1]x" is refused.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("unexpected text after ']'");
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return invalid("an IPv6 host must be in brackets");
  }
  if (host.empty()) return invalid("missing host");
  out.host = std::string(host);
  // An empty port, whether absent or written as "host:", takes the scheme's default.
  if (port.empty()) {
    out.port = out.secure ? 443 : 80;
  } else {
    auto parsed = net::ParsePort(port, authority);
    // ParsePort's own message becomes the reason.
    if (!parsed) return invalid(parsed.error().message());
    out.port = *parsed;
  }
  return out;
}

}  // namespace ostrel::transport::websocket
