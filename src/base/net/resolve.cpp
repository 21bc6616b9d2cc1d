/*
 * Resolves "host:port" text to endpoints. Port and host are checked first, a literal address
 * returns at once, and only a host name reaches getaddrinfo, whose answers are given the parsed
 * port and have duplicates removed.
 */
#include "base/net/resolve.h"

#include <algorithm>
#include <memory>
#include <string>

#include <netdb.h>
#include <sys/socket.h>

namespace ostrel::net {

Result<std::vector<Endpoint>> ResolveEndpoints(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  auto port = ParsePort(hp->port, address);
  if (!port) return Fail(port.error());
  if (hp->host.empty()) {
    return Fail(
        Error(fmt::format("address {}: missing host", address), ErrorKind::kInvalidArgument));
  }
  if (auto ip = IpAddress::Parse(hp->host)) return std::vector<Endpoint>{Endpoint(*ip, *port)};
  // An embedded NUL would cut the name short at c_str(), so the text is refused instead of a
  // shorter name being looked up.
  if (hp->host.find('\0') != std::string::npos) {
    return Fail(
        Error(fmt::format("lookup {}: invalid host name", hp->host), ErrorKind::kInvalidArgument));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one answer per address, not one per socket type
  addrinfo* raw = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &raw);
  // The list is owned before rc is checked; when raw stays null, unique_ptr calls no deleter.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(raw, &::freeaddrinfo);
  if (rc == EAI_SYSTEM)
    return Fail(Wrapf(Error::FromErrno(errno, "getaddrinfo"), "lookup {}", hp->host));
  if (rc == EAI_NONAME || rc == EAI_NODATA) {
    return Fail(Error(fmt::format("lookup {}: no such host", hp->host), ErrorKind::kNotFound));
  }
  if (rc != 0) return Failf("lookup {}: {}", hp->host, ::gai_strerror(rc));

  std::vector<Endpoint> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    auto ep = Endpoint::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Answers whose address Endpoint cannot read are skipped; the port is set here because
    // getaddrinfo was asked for no service.
    if (!ep) continue;
    Endpoint withPort(ep->ip(), *port);
    if (std::find(out.begin(), out.end(), withPort) == out.end())
      out.push_back(std::move(withPort));
  }
  // Empty when every answer was skipped.
  if (out.empty()) {
    return Fail(Error(fmt::format("lookup {}: no such host", hp->host), ErrorKind::kNotFound));
  }
  return out;
}

}  // namespace ostrel::net
