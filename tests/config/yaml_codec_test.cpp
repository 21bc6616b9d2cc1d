/*
 * Tests the YAML encoder and decoder for Config. A config with every field changed must survive
 * EncodeConfig then DecodeConfig unchanged, even with texts that plain YAML would misread.
 * IsPlainSafe must refuse every such text and accept ordinary ones. The emitted layout, the
 * omission of empty or node-run fields, and the reading of empty, null, unknown and flow-style
 * input are also checked.
 */
#include "config/yaml_codec.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config/defaults.h"
#include "config/yaml_emitter.h"

namespace ostrel::config {
namespace {

using namespace std::chrono_literals;

// Texts that a careless writer would leave unquoted and a reader would then
// take for a number, boolean, null, date, comment, flow collection, alias...
const std::string kAwkwardTexts[] = {
    "",
    "yes",
    "No",
    "on",
    "true",
    "null",
    "~",
    "123",
    "-7",
    "1e3",
    "0x1F",
    "0o17",
    "017",
    ".5",
    ".inf",
    "-.Inf",
    ".nan",
    "1_000",
    "2001-12-14",
    "#hash",
    "a #b",
    "a: b",
    "trail:",
    "- dash",
    "-",
    "?q",
    ":colon",
    "[x]",
    "{y}",
    "*alias",
    "&anchor",
    "!tag",
    "%pct",
    "@at",
    "`tick",
    "'sq'",
    "\"dq\"",
    "|pipe",
    ">fold",
    ",comma",
    " lead",
    "trail ",
    "tab\t",
    "new\nline",
    "cr\rhere",
    "bell\x07",
    "del\x7f",
    "y",
    "N",
    "OFF",
    "+12",
    "0b101",
    "1.5e-3",
    "+.inf",
    "2001-1-2 10:00",
    "2001-12-14T21:59:43",
    "1_000.5",
    "12.",
};

// Unusual but safe without quotes: a backslash is literal in plain text, and
// a comma only matters inside flow collections.
const std::string kPlainButUnusual[] = {"back\\sl", "µs", "ünï", "a,b", "x:y", "a#b"};

// Every field is set away from the default, including negative lengths and priorities, label keys
// that need quoting, and a microsecond duration. Each awkward text is added as a STUN server, so a
// lossy quoting rule would break equality. The Loki nodeId stays empty because the encoder never
// writes it.
TEST(YamlCodec, EveryFieldSurvivesAWriteAndARead) {
  Config c = DefaultConfig();
  c.log.format = "json";
  c.log.outputs = {"stdout", "file"};
  c.log.filePath = "/var/log/ostrel.log";
  c.log.abbreviatePeerId = true;
  c.log.peerIdPrefixLength = 4;
  c.log.peerIdSuffixLength = -2;
  c.log.loki = {.enabled = true,
                .url = "http://127.0.0.1:3100/loki/api/v1/push",
                .labels = {{"app", "ostrel"}, {"app name", "x: y"}, {"123", "true"}},
                .batchSize = 100,
                .batchWait = 5,
                .nodeId = ""};
  // An empty address checks that "" is written quoted and read back as empty, not as null.
  c.tun = {.name = "vpn7", .mtu = 1420, .address = "", .enableBroadcast = true, .fd = 9};
  c.privateKey = "2xL5266VWstfDrEtOBdbcs1jJDa1lYVm1CgEqBOZwl7IJhZF4qitTuj37bFYjJ99afGxkjNb";
  c.nodeId = "123456789";
  PeerConfig peer;
  peer.id = "PeerOne";
  peer.addresses = {"tcp://192.0.2.1:51000", "ws://[2001:db8::1]:51002/ws"};
  peer.canRelay = true;
  peer.relayAddrs = {"tcp://198.51.100.7:18080"};
  peer.routes = {{"10.1.0.0/16", 0}, {"::/0", 300}};
  // A value-initialized PeerConfig checks that an all-empty list entry also round-trips.
  c.peers = {peer, PeerConfig{}};
  c.relay.enabled = true;
  c.relay.relayServers.push_back({"tcp://198.51.100.8:18080", -3});
  c.relay.maxRelayServers = 2;
  c.upnp = {.enabled = true,
            .leaseDuration = 1h + 30min,
            .enableLegacy = true,
            .disableCascade = true,
            .maxLevels = 4,
            .cascadeTimeout = 850us};
  c.pprof.enabled = true;
  c.transports.websocket.path = "/tunnel";
  c.transports.kcp.autoPort = false;
  c.provider.timeout = 30;
  c.provider.excludedInterfaces = {"docker0", "veth*"};
  for (const std::string& text : kAwkwardTexts)
    c.nat.stunServers.push_back(text);

  const std::string yaml = EncodeConfig(c);
  auto back = DecodeConfig(yaml);
  // On failure the emitted YAML is printed with the error to show where reading broke.
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << yaml;
  EXPECT_EQ(*back, c) << yaml;
}

// IsPlainSafe decides whether a text may be written without quotes. Every awkward text must be
// refused, while URLs, addresses, CIDRs, durations with µs, and long base58 strings stay plain.
TEST(YamlCodec, AwkwardTextIsQuotedAndEverydayTextIsNot) {
  for (const std::string& text : kAwkwardTexts) {
    EXPECT_FALSE(IsPlainSafe(text)) << text;
  }
  for (const std::string& text : kPlainButUnusual) {
    EXPECT_TRUE(IsPlainSafe(text)) << text;
  }
  const std::string everyday[] = {
      "info",
      "tcp://0.0.0.0:9090",
      "localhost:6060",
      "/ws",
      "https://example.org/",
      "10.0.0.0/8",
      "fd00::/8",
      "850µs",
      "1h0m0s",
      "stun.l.google.com:19302",
      "a-b_c.d",
      "v1.2.3",
      "2xL5266VWstfDrEtOBdbcs1jJDa1lYVm1CgEqBOZwl7IJhZF4qitTuj37bFYjJ99afGxkjNb",
  };
  for (const std::string& text : everyday) {
    EXPECT_TRUE(IsPlainSafe(text)) << text;
  }
}

// An empty nodeId leaves out the node_id line entirely, and the Loki nodeId never appears even
// when set.
TEST(YamlCodec, NodeIdIsLeftOutWhenEmptyAndTheLokiNodeIdNeverWritten) {
  Config c;
  c.log.loki.nodeId = "SetByTheNodeRun";
  const std::string yaml = EncodeConfig(c);
  EXPECT_EQ(yaml.find("node_id"), std::string::npos);
  EXPECT_EQ(yaml.find("SetByTheNodeRun"), std::string::npos);
  c.nodeId = "Abc";
  // When present, node_id is written just before peers, and an empty peers list is written as
  // "[]".
  EXPECT_NE(EncodeConfig(c).find("\nnode_id: Abc\npeers: []\n"), std::string::npos);
}

// Each list item's "- " is indented four spaces past its parent key, the item's fields line up two
// spaces further at column 7, and a nested list drops another four. can_relay and an empty
// relay_addrs are written even when unset.
TEST(YamlCodec, NestedListsLineUpOnTheFourSpaceGrid) {
  Config c;
  PeerConfig peer;
  peer.id = "P";
  peer.addresses = {"tcp://192.0.2.1:1"};
  peer.routes = {{"10.0.0.0/8", 7}};
  c.peers = {peer};
  const std::string yaml = EncodeConfig(c);
  EXPECT_NE(yaml.find("peers:\n"
                      "    - id: P\n"
                      "      addresses:\n"
                      "        - tcp://192.0.2.1:1\n"
                      "      can_relay: false\n"
                      "      relay_addrs: []\n"
                      "      routes:\n"
                      "        - cidr: 10.0.0.0/8\n"
                      "          metric: 7\n"
                      "relay:\n"),
            std::string::npos)
      << yaml;
}

struct DecodeCase {
  std::string name;
  std::string text;
};

// Each of these decodes to a value-initialized Config, not DefaultConfig(). Missing or null
// sections stay zero, and unknown keys at any level are skipped.
TEST(YamlCodec, EmptyAndNullValuesReadAsZero) {
  const DecodeCase cases[] = {
      {"empty document", ""},
      {"only a comment", "# nothing here\n"},
      {"null sections", "log:\ntun: ~\npeers:\nupnp: null\n"},
      {"unknown keys", "future_section:\n    x: [1, 2]\nlog:\n    future_key: 1\n"},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, Config{}) << c.name;
  }
}

// Flow mappings and sequences, single and double quotes, and a null label value (~) are all read.
// The null value becomes an empty string, and the quoted '90s' is read as a duration.
TEST(YamlCodec, FlowStyleAndQuotedValuesAreRead) {
  auto got = DecodeConfig(
      "log: {level: warn, outputs: [stdout, file], loki: {labels: {a: '1', b: ~}}}\n"
      "peers: [{id: \"X\", routes: [{cidr: 10.0.0.0/8, metric: 3}]}]\n"
      "upnp: {lease_duration: '90s', cascade_timeout: \"0\"}\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->log.level, "warn");
  EXPECT_EQ(got->log.outputs, (std::vector<std::string>{"stdout", "file"}));
  EXPECT_EQ(got->log.loki.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  ASSERT_EQ(got->peers.size(), 1u);
  EXPECT_EQ(got->peers[0].id, "X");
  EXPECT_EQ(got->peers[0].routes, (std::vector<RouteConfig>{{"10.0.0.0/8", 3}}));
  EXPECT_EQ(got->upnp.leaseDuration, 90s);
}

}  // namespace
}  // namespace ostrel::config
