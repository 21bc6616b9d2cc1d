#pragma once

// The address a connection or listener reports: a network name ("tcp",
// "udp", "ws", a layer's own name) and its text. Transports that do not sit on
// an IP socket still report one; those that do also keep the endpoint, so
// that callers can look at the IP without parsing text again.
//
// A plain value; copy it freely.

#include <optional>
#include <string>
#include <utility>

#include "base/net/endpoint.h"

namespace ostrel::net {

class Addr {
 public:
  Addr() = default;
  Addr(std::string network, std::string text)
      : network_(std::move(network)), text_(std::move(text)) {}
  Addr(std::string network, const Endpoint& endpoint)
      : network_(std::move(network)), text_(endpoint.String()), endpoint_(endpoint) {}

  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  // The IP endpoint behind the text, when there is one.
  const std::optional<Endpoint>& endpoint() const { return endpoint_; }

  bool operator==(const Addr&) const = default;

 private:
  std::string network_;
  std::string text_;
  std::optional<Endpoint> endpoint_;
};

}  // namespace ostrel::net
