/*
 * Table-driven checks of ParseAddress, where each input either parses into a lower-case protocol
 * and a host:port, or fails with an invalid-argument error whose exact message is compared. The
 * cases pin the parser's rules: "://" is required, the protocol is case-insensitive, ws and wss
 * drop their path and default to port 80 or 443, bare IPv6 hosts get brackets, and tcp keeps
 * everything after the separator.
 */
#include "transport/address.h"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::transport {
namespace {

struct AddressCase {
  std::string input;
  std::string protocol;  // empty: the parse fails
  std::string hostPort;  // or the error text
};

TEST(ParseAddress, Cases) {
  const AddressCase cases[] = {
      // The protocol is case-insensitive and comes back in lower case.
      {"TCP://192.0.2.1:4001", "tcp", "192.0.2.1:4001"},
      {"tcp://example.org:4001", "tcp", "example.org:4001"},
      {"Kcp://[2001:db8::1]:4001", "kcp", "[2001:db8::1]:4001"},
      {"tcp://[fe80::1%eth0]:4001", "tcp", "[fe80::1%eth0]:4001"},
      // WebSocket: the path is dropped and the port defaults by scheme.
      {"ws://relay.example.org/link/v1", "ws", "relay.example.org:80"},
      {"ws://relay.example.org:8080/link", "ws", "relay.example.org:8080"},
      {"WSS://relay.example.org", "wss", "relay.example.org:443"},
      {"wss://[2001:db8::2]:8443/x", "wss", "[2001:db8::2]:8443"},
      {"wss://2001:db8::2", "wss", "[2001:db8::2]:443"},
      {"ws://[2001:db8::2]/x", "ws", "[2001:db8::2]:80"},
      {"ws://host:1/a:b/c", "ws", "host:1"},
      // tcp keeps everything after "://", a slash included.
      {"tcp://host:1/x", "tcp", "host:1/x"},

      {"192.0.2.1:4001", "", "invalid address format: 192.0.2.1:4001"},
      {"tcp:/192.0.2.1:4001", "", "invalid address format: tcp:/192.0.2.1:4001"},
      {"", "", "invalid address format: "},
      {"udp://192.0.2.1:4001", "", "unsupported protocol: udp"},
      {"UDP://192.0.2.1:4001", "", "unsupported protocol: udp"},
      {"://192.0.2.1:4001", "", "unsupported protocol: "},
      {"tcp://192.0.2.1", "", "invalid address format: address 192.0.2.1: missing port in address"},
      {"kcp://2001:db8::1", "",
       "invalid address format: address 2001:db8::1: missing port in address"},
      {"tcp://[::1", "", "invalid address format: address [::1: missing port in address"},
      {"tcp://", "", "invalid address format: address : missing port in address"},
      {"tcp://:4001", "", "invalid address format: empty host in :4001"},
      {"wss://:443/x", "", "invalid address format: empty host in :443"},
      {"tcp://192.0.2.1:", "", "invalid address format: empty port in 192.0.2.1:"},
      {"ws://host:/x", "", "invalid address format: empty port in host:"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the input to every failure in this iteration, so a single loop still
    // reports which row broke.
    SCOPED_TRACE(c.input);
    auto parsed = ParseAddress(c.input);
    if (c.protocol.empty()) {
      // The streamed protocol and hostPort are evaluated only when the assertion fails, that is
      // when parsed holds a value, so they show what the bad input wrongly parsed to.
      ASSERT_FALSE(parsed) << parsed->protocol << " " << parsed->hostPort;
      EXPECT_EQ(parsed.error().message(), c.hostPort);
      // Every rejection must have the kInvalidArgument kind, whether it comes from the format or
      // from the protocol.
      EXPECT_EQ(parsed.error().kind(), ErrorKind::kInvalidArgument);
      continue;
    }
    // The error message is read only on failure, when parsed holds an error rather than a value.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->protocol, c.protocol);
    EXPECT_EQ(parsed->hostPort, c.hostPort);
  }
}

}  // namespace
}  // namespace ostrel::transport
