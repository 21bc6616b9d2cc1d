/*
 * Splits "<protocol>://<rest>" into a lower-cased protocol and a "host:port" string. The protocol
 * is checked against the four known names before anything else is looked at. For ws and wss, any
 * path is cut off, and when no port can be split off, 80 or 443 is appended. For tcp and kcp, that
 * case is an error.
 */
#include "transport/address.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/net/endpoint.h"

namespace ostrel::transport {
namespace {

Failure invalid(std::string text) {
  return Fail(Error(std::move(text), ErrorKind::kInvalidArgument));
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isKnownProtocol(std::string_view protocol) {
  return protocol == "tcp" || protocol == "ws" || protocol == "wss" || protocol == "kcp";
}

// "host:port" for a WebSocket address written without a port. A host already
// in brackets keeps them rather than gaining a second pair.
std::string withDefaultPort(std::string_view host, std::string_view port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return fmt::format("{}:{}", host, port);
  }
  return net::JoinHostPort(host, port);
}

}  // namespace

Result<ParsedAddress> ParseAddress(std::string_view address) {
  const std::size_t sep = address.find("://");
  if (sep == std::string_view::npos) {
    return invalid(fmt::format("invalid address format: {}", address));
  }
  ParsedAddress out;
  out.protocol = lowerCase(address.substr(0, sep));
  if (!isKnownProtocol(out.protocol)) {
    return invalid(fmt::format("unsupported protocol: {}", out.protocol));
  }
  const bool webSocket = out.protocol == "ws" || out.protocol == "wss";

  std::string_view rest = address.substr(sep + 3);
  // With no "/", find returns npos and substr keeps the whole rest. For example,
  // "relay.example.org/link" becomes "relay.example.org".
  if (webSocket) rest = rest.substr(0, rest.find('/'));

  // A failed split is read as a missing port, so the whole of `rest` is then taken as the host.
  auto split = net::SplitHostPort(rest);
  if (!split) {
    if (out.protocol == "ws") {
      out.hostPort = withDefaultPort(rest, "80");
    } else if (out.protocol == "wss") {
      out.hostPort = withDefaultPort(rest, "443");
    } else {
      return invalid(
          fmt::format("invalid address format: address {}: missing port in address", rest));
    }
    return out;
  }
  if (split->host.empty()) {
    return invalid(fmt::format("invalid address format: empty host in {}", rest));
  }
  if (split->port.empty()) {
    return invalid(fmt::format("invalid address format: empty port in {}", rest));
  }
  // The host and port are joined again rather than `rest` being kept, so that the output has the
  // form the Dial callers take.
  out.hostPort = net::JoinHostPort(split->host, split->port);
  return out;
}

}  // namespace ostrel::transport
