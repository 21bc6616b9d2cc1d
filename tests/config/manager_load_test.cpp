/*
 * Tests Manager::Load end to end: a missing file, a file with an empty private key, and files that
 * fail to read, parse or validate. A missing file is generated with every default and a fresh key
 * pair, then loaded. An empty key is generated and the parsed config is written back. A file that
 * already has a key is never rewritten, and a failed load leaves both the file and any earlier
 * loaded state untouched. The fixture fixes the umask, so the modes of created directories are
 * predictable.
 */
#include <array>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base58.h"
#include "config/config_file.h"
#include "config/manager.h"
#include "config/temp_dir.h"
#include "crypto/key_pair.h"

namespace ostrel::config {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The identity of RFC 8032 test 1 (seed 9d61b1..., public key d75a98...).
constexpr char kPrivateKey[] =
    "49W385L4rePHy6PAaQUovbD2aacgN4HsKXSMeUzRg4fmwXszN91JuMFrQRj3vMDpZuRF3ZknQBuRBoWQJEfXstMw";
// The node ID that Load must derive from kPrivateKey, whatever node_id the file states.
constexpr char kNodeId[] = "FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z";

// Putting a usable key in front of the body means Load never generates one and so never rewrites
// the file.
std::string withKey(const std::string& body) {
  return std::string("private_key: ") + kPrivateKey + "\n" + body;
}

// Every written default, with the identity standing in as <KEY> and <ID>.
constexpr char kGoldenDefault[] = R"(log:
    level: info
    format: ""
    outputs:
        - stdout
    file_path: ""
    max_size: 100
    max_backups: 3
    max_age: 7
    compress: true
    color: true
    abbreviate_peer_id: false
    peer_id_prefix_length: 0
    peer_id_suffix_length: 0
    loki:
        enabled: false
        url: ""
        labels: {}
        batch_size: 0
        batch_wait: 0
tun:
    name: tun0
    mtu: 1500
    address: 172.16.0.1/32
    enable_broadcast: false
    fd: 0
private_key: <KEY>
node_id: <ID>
peers: []
relay:
    enabled: false
    listen_addrs:
        - tcp://0.0.0.0:9090
    relay_servers:
        - addr: tcp://relay.ostrel.net:18080
          priority: 0
    max_relay_servers: 0
nat:
    enabled: true
    stun_servers:
        - stun.cloudflare.com:3478
        - stun.nextcloud.com:3478
        - stun.sipgate.net:3478
        - stun.freeswitch.org:3478
        - global.stun.twilio.com:3478
        - stun.voip.blackberry.com:3478
        - stun.l.google.com:19302
        - stun.ostrel.net:13478
upnp:
    enabled: false
    lease_duration: 0s
    enable_legacy: false
    disable_cascade: false
    max_levels: 0
    cascade_timeout: 0s
pprof:
    enabled: false
    address: localhost:6060
transports:
    tcp:
        enabled: true
        port: 51000
        auto_port: true
    kcp:
        enabled: true
        port: 51001
        auto_port: true
    websocket:
        enabled: true
        port: 51002
        path: /ws
        auto_port: true
provider:
    enabled: true
    base_url: https://provider.ostrel.net/
    timeout: 10
    excluded_interfaces: []
)";

// The value of a top-level "key: value" line; empty when there is none.
std::string topLevelValue(const std::string& text, const std::string& key) {
  // The marker starts with a newline, so it matches only keys at the start of a line and never an
  // indented key such as "    level: ". A key on the very first line is not found.
  const std::string marker = "\n" + key + ": ";
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  // When the value is on the last line, find returns npos and substr takes the rest of the text.
  // For example, "x\nnode_id: Q" with key "node_id" gives "Q".
  return text.substr(at, text.find('\n', at) - at);
}

// Checks that `privateKey` is a real key pair whose public half is `nodeId`.
void expectMatchingIdentity(const std::string& privateKey, const std::string& nodeId) {
  // The text must decode to 64 bytes, and the pair is rebuilt from the first 32. Re-encoding the
  // rebuilt private key must reproduce the whole text, so the other 32 bytes must be exactly what
  // KeyPairFromSeed produces. The public half must encode to nodeId.
  auto bytes = Base58Decode(privateKey);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 64u);
  std::array<uint8_t, 32> seed{};
  std::copy_n(bytes->begin(), 32, seed.begin());
  auto pair = crypto::KeyPairFromSeed(seed);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(Base58Encode(pair->privateKey), privateKey);
  EXPECT_EQ(Base58Encode(pair->publicKey), nodeId);
}

// One failing load case: a label for the trace, the file text to write, and the exact error
// expected.
struct FailingFile {
  std::string name;
  std::string text;
  std::string error;
};

class ManagerLoad : public ::testing::Test {
 protected:
  // Fixing the umask at 022 makes newly created directories come out 0755 whatever the calling
  // environment uses. TearDown restores the old mask.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  // Loading a file with `text` fails with exactly `error`, leaves the file
  // byte for byte as it was, and loads nothing.
  void expectLoadFails(const FailingFile& c) {
    // Each case writes to the same config.yaml path, overwriting the previous case's text.
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Join("config.yaml");
    WriteText(path, c.text);
    Manager manager;
    auto status = manager.Load(path);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(ReadText(path), c.text);
    // An empty node ID shows that nothing from the failed file was loaded.
    EXPECT_EQ(manager.GetNodeID(), "");
  }

  TempDir dir_;
  mode_t oldMask_ = 0;
};

// With nothing at the path, Load creates both missing directory levels with mode 0755 and the file
// with 0600. It writes every default with a freshly generated identity and then loads that file.
TEST_F(ManagerLoad, MissingFileIsGeneratedWithEveryDefaultAndLoaded) {
  const std::string path = dir_.Join("a/b/config.yaml");
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());

  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(dir_.Join("a")), 0755);
  EXPECT_EQ(ModeOf(dir_.Join("a/b")), 0755);

  const std::string text = ReadText(path);
  const std::string key = topLevelValue(text, "private_key");
  const std::string id = topLevelValue(text, "node_id");
  expectMatchingIdentity(key, id);
  EXPECT_EQ(manager.GetNodeID(), id);

  // Swapping the generated key and ID for placeholders lets the rest of the text be compared with
  // the golden default byte for byte.
  std::string generic = text;
  generic.replace(generic.find(key), key.size(), "<KEY>");
  generic.replace(generic.find(id), id.size(), "<ID>");
  EXPECT_EQ(generic, kGoldenDefault);

  // The loaded configuration has the load defaults on top of the file.
  auto log = manager.GetLogConfig();
  ASSERT_TRUE(log.has_value());
  // The file says file_path "" but the loaded value is "ostrel.log": load defaults are applied in
  // memory after the file is written.
  EXPECT_EQ(log->filePath, "ostrel.log");
  auto key64 = manager.GetPrivateKeyBytes();
  ASSERT_TRUE(key64.has_value());
  EXPECT_EQ(Base58Encode(**key64), key);
}

TEST_F(ManagerLoad, RootLevelPathHasNoDirectoryToCreate) {
  // Only the directory part before the last separator is created, so a file
  // name with a backslash keeps it in the name.
  const std::string path = dir_.Join("sub\\config.yaml");
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());
  EXPECT_EQ(ModeOf(path), 0600);
}

// An empty private_key makes Load generate a key and rewrite the file from the parsed config. The
// comment and the unknown key vanish, known values such as the log level and peers are kept, the
// stale node_id is replaced, and the mode tightens from 0644 to 0600.
TEST_F(ManagerLoad, EmptyPrivateKeyIsGeneratedWrittenBackAndKept) {
  const std::string path = dir_.Join("config.yaml");
  WriteText(path,
            "# a comment that the rewrite drops\n"
            "log:\n"
            "    level: debug\n"
            "private_key: \"\"\n"
            "node_id: NotTheRealOne\n"
            "something_new: 5\n"
            "peers:\n"
            "    - id: PeerA\n"
            "      routes:\n"
            "        - cidr: 10.1.0.0/16\n");
  ::chmod(path.c_str(), 0644);

  Manager first;
  ASSERT_TRUE(first.Load(path).has_value());
  const std::string rewritten = ReadText(path);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(rewritten.find("comment"), std::string::npos);
  EXPECT_EQ(rewritten.find("something_new"), std::string::npos);
  EXPECT_NE(rewritten.find("    level: debug\n"), std::string::npos);
  EXPECT_NE(rewritten.find("    - id: PeerA\n"), std::string::npos);
  // Written before the load defaults are filled in.
  EXPECT_NE(rewritten.find("    file_path: \"\"\n"), std::string::npos);
  EXPECT_NE(rewritten.find("node_id: " + first.GetNodeID() + "\n"), std::string::npos);
  EXPECT_NE(first.GetNodeID(), "NotTheRealOne");

  // A second load finds the generated key, so it derives the same identity and leaves the
  // rewritten file unchanged.
  Manager second;
  ASSERT_TRUE(second.Load(path).has_value());
  EXPECT_EQ(second.GetNodeID(), first.GetNodeID());
  EXPECT_EQ(**second.GetPrivateKeyBytes(), **first.GetPrivateKeyBytes());
  EXPECT_EQ(ReadText(path), rewritten);
}

TEST_F(ManagerLoad, NodeIdComesFromThePrivateKeyNotTheFile) {
  const std::string path = dir_.Join("config.yaml");
  const std::string text = withKey("node_id: 11111111111111111111111111111111\n");
  WriteText(path, text);
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());
  EXPECT_EQ(manager.GetNodeID(), kNodeId);
  EXPECT_EQ(ReadText(path), text);  // a file with a key is never rewritten
}

// A log key that is absent or zero (max_size: 0) takes its load default, while a non-zero value
// such as max_backups: 9 is kept. The level, max_age, file_path and outputs here all come from
// defaults.
TEST_F(ManagerLoad, LogKeysLeftOutOrZeroGetLoadDefaults) {
  const std::string path = dir_.Join("config.yaml");
  WriteText(path, withKey("log:\n    max_size: 0\n    max_backups: 9\n    format: json\n"));
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());
  auto log = manager.GetLogConfig();
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->level, "info");
  EXPECT_EQ(log->maxSize, 100);
  EXPECT_EQ(log->maxBackups, 9);
  EXPECT_EQ(log->maxAge, 7);
  EXPECT_EQ(log->filePath, "ostrel.log");
  EXPECT_EQ(log->outputs, std::vector<std::string>{"stdout"});
  EXPECT_EQ(log->format, "json");
  // Sections without load defaults stay as written, here absent.
  EXPECT_EQ(manager.GetTUNConfig(), TUNConfig{});
  EXPECT_EQ(manager.GetRelayConfig(), RelayConfig{});
}

// Two entries share ID A. Lookup serves the later one, and the peer map holds two records (A and
// B).
TEST_F(ManagerLoad, SameIdTwiceServesTheLaterPeerAndKeepsAllRoutes) {
  const std::string path = dir_.Join("config.yaml");
  WriteText(path, withKey("peers:\n"
                          "    - id: A\n"
                          "      addresses: [tcp://192.0.2.1:51000]\n"
                          "      routes:\n"
                          "        - cidr: 10.1.0.0/16\n"
                          "    - id: B\n"
                          "      routes:\n"
                          "        - cidr: fd00:1::/64\n"
                          "          metric: 20\n"
                          "    - id: A\n"
                          "      addresses: [kcp://192.0.2.2:51001]\n"
                          "      can_relay: true\n"
                          "      routes:\n"
                          "        - cidr: 10.2.0.0/16\n"
                          "          metric: 5\n"));
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());

  auto a = manager.GetPeerConfig("A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->addresses, std::vector<std::string>{"kcp://192.0.2.2:51001"});
  EXPECT_TRUE((*a)->canRelay);
  EXPECT_EQ(manager.GetAllPeerConfigs().size(), 2u);

  // Routes are collected from every entry in file order, including the first A's route even though
  // that record was replaced. A route without a metric gets 0.
  const std::vector<InternalRoute> want = {
      {"10.1.0.0/16", "A", 0}, {"fd00:1::/64", "B", 20}, {"10.2.0.0/16", "A", 5}};
  EXPECT_EQ(manager.GetRoutes(), want);
}

// Files that parse but do not load; none of them is ever rewritten.
TEST_F(ManagerLoad, InvalidContentFailsWithItsMessageAndLeavesTheFile) {
  // This encodes 32 bytes, so the key decodes to half the required 64.
  const std::string shortKey = Base58Encode(std::vector<uint8_t>(32, 7));
  const FailingFile cases[] = {
      {"short key", "private_key: " + shortKey + "\n",
       "invalid private key size: expected 64, got 32"},
      {"key outside alphabet", "private_key: 0OIl\n",
       "failed to decode private key (base58): invalid base58 character '0'"},
      {"peer without id", withKey("peers:\n    - addresses: [tcp://192.0.2.1:1]\n"),
       "failed to validate config: peer ID cannot be empty"},
      {"prefix too long",
       withKey("peers:\n    - id: A\n      routes:\n        - cidr: 10.0.0.0/33\n"),
       "failed to validate config: invalid CIDR format 10.0.0.0/33 for peer A: "
       "invalid CIDR address: 10.0.0.0/33"},
      {"ipv6 prefix too long",
       withKey("peers:\n    - id: B\n      routes:\n        - cidr: fd00::/129\n"),
       "failed to validate config: invalid CIDR format fd00::/129 for peer B: "
       "invalid CIDR address: fd00::/129"},
  };
  for (const auto& c : cases)
    expectLoadFails(c);
}

// Files that do not parse: the message says where and why, and the file is
// left byte for byte, even though it has no private key to complete.
TEST_F(ManagerLoad, UnparsableFileFailsWithPositionAndIsNeverRewritten) {
  // Positions are 1-based and point at the offending value. For example, "    lease_duration: " is
  // 4 + 15 + 1 = 20 characters, so the value starts at column 21. None of these files has a key,
  // and still none is rewritten.
  const FailingFile cases[] = {
      {"bare number duration", "upnp:\n    lease_duration: 90\n",
       "failed to parse config file: line 2, column 21: upnp.lease_duration: "
       "time: missing unit in duration \"90\""},
      {"bare zero duration", "upnp:\n    cascade_timeout: 0\n",
       "failed to parse config file: line 2, column 22: upnp.cascade_timeout: "
       "cannot read the bare number \"0\" as a duration"},
      {"unknown duration unit", "upnp:\n    lease_duration: 3d\n",
       "failed to parse config file: line 2, column 21: upnp.lease_duration: "
       "time: unknown unit \"d\" in duration \"3d\""},
      {"text for an integer", "log:\n    max_size: big\n",
       "failed to parse config file: line 2, column 15: log.max_size: "
       "cannot read \"big\" as an integer"},
      {"integer out of range", "tun:\n    mtu: 99999999999\n",
       "failed to parse config file: line 2, column 10: tun.mtu: "
       "cannot read \"99999999999\" as an integer"},
      {"text for a boolean", "nat:\n    enabled: maybe\n",
       "failed to parse config file: line 2, column 14: nat.enabled: "
       "cannot read \"maybe\" as a boolean"},
      {"scalar for a list", "log:\n    outputs: stdout\n",
       "failed to parse config file: line 2, column 14: log.outputs: "
       "expected a list, got a scalar"},
      {"mapping for text", "pprof:\n    address: {a: b}\n",
       "failed to parse config file: line 2, column 14: pprof.address: "
       "expected text, got a mapping"},
      {"list at the root", "- a\n- b\n",
       "failed to parse config file: line 1, column 1: expected a mapping, got a list"},
      {"scalar peer", "peers:\n    - just-a-name\n",
       "failed to parse config file: line 2, column 7: peers[0]: "
       "expected a mapping, got a scalar"},
      {"route with bad metric", "peers:\n    - id: A\n      routes:\n        - metric: x\n",
       "failed to parse config file: line 4, column 19: peers[0].routes[0].metric: "
       "cannot read \"x\" as an integer"},
      {"duplicate key", "tun:\n    mtu: 1400\n    mtu: 1500\n",
       "failed to parse config file: line 3, column 5: tun: "
       "mapping key \"mtu\" already defined"},
  };
  for (const auto& c : cases)
    expectLoadFails(c);
}

TEST_F(ManagerLoad, BrokenYamlSyntaxIsAParseErrorAndIsNeverRewritten) {
  // Each text is broken YAML syntax: an unclosed flow sequence or mapping, a nested plain mapping
  // on one line, or inconsistent indentation. Only the message prefix is fixed.
  const std::string texts[] = {"log: [unclosed\n", "a: b: c\n", "log: {level: info\n",
                               "peers:\n    - id: A\n   - id: B\n", "tun: x\n  mtu: 1\n"};
  for (const auto& text : texts) {
    const std::string path = dir_.Join("config.yaml");
    WriteText(path, text);
    Manager manager;
    auto status = manager.Load(path);
    ASSERT_FALSE(status.has_value()) << text;
    EXPECT_TRUE(status.error().message().starts_with("failed to parse config file: line "))
        << status.error().message();
    EXPECT_EQ(ReadText(path), text);
  }
}

// A directory at the path fails on read, and a path through a regular file fails on open. Each
// message names the full path, and neither failure creates anything at the path.
TEST_F(ManagerLoad, UnreadablePathFailsNamingThePathAndCreatesNothing) {
  const std::string directory = dir_.Join("is-a-directory");
  std::filesystem::create_directory(directory);
  const std::string file = dir_.Join("plain-file");
  WriteText(file, "x");

  const std::pair<std::string, std::string> cases[] = {
      {directory, "failed to read config file: read " + directory + ": Is a directory"},
      {file + "/config.yaml",
       "failed to read config file: open " + file + "/config.yaml: Not a directory"},
  };
  for (const auto& [path, error] : cases) {
    Manager manager;
    auto status = manager.Load(path);
    ASSERT_FALSE(status.has_value()) << path;
    EXPECT_EQ(status.error().message(), error);
  }
  EXPECT_EQ(ReadText(file), "x");
  // The directory is still empty, so Load did not generate a file inside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory),
                          std::filesystem::directory_iterator()),
            0);
}

TEST_F(ManagerLoad, OversizedFileIsRefusedUnread) {
  const std::string path = dir_.Join("huge.yaml");
  WriteText(path, "");
  // resize_file grows the empty file to one byte past the limit without writing data. The size
  // check must refuse it before reading, and the file keeps that size afterwards.
  std::filesystem::resize_file(path, kMaxConfigFileSize + 1);
  Manager manager;
  auto status = manager.Load(path);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to read config file: read " + path + ": file larger than 16777216 bytes");
  EXPECT_EQ(std::filesystem::file_size(path), kMaxConfigFileSize + 1);
}

// The link itself exists, so creating the directory fails with "File exists". The error is wrapped
// as a generation failure because nothing exists at the config path.
TEST_F(ManagerLoad, DefaultFileThatCannotBeWrittenIsAGenerationError) {
  // A dangling link where the directory should be: nothing exists at the
  // path, yet the directory cannot be made.
  const std::string link = dir_.Join("dangling");
  std::filesystem::create_symlink(dir_.Join("missing/deeper"), link);
  Manager manager;
  auto status = manager.Load(link + "/config.yaml");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to generate default config: failed to create config directory: mkdir " + link +
                ": File exists");
}

// A quoted "0" is accepted as a zero duration, unlike the bare 0 refused in the unparsable cases,
// and "1h0m0s" reads as one hour.
TEST_F(ManagerLoad, DurationsAreReadFromText) {
  const std::string path = dir_.Join("config.yaml");
  WriteText(path, withKey("upnp:\n    enabled: true\n    lease_duration: 1h0m0s\n"
                          "    cascade_timeout: \"0\"\n    max_levels: 3\n"));
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());
  auto upnp = manager.GetUPnPConfig();
  ASSERT_TRUE(upnp.has_value());
  EXPECT_TRUE(upnp->enabled);
  EXPECT_EQ(upnp->leaseDuration, std::chrono::hours(1));
  EXPECT_EQ(upnp->cascadeTimeout, Duration{0});
  EXPECT_EQ(upnp->maxLevels, 3);
}

// The bad file has a key of the right length but an out-of-range prefix, so it fails validation.
// The Manager keeps the good file's identity, peers and routes.
TEST_F(ManagerLoad, FailedLoadKeepsWhatWasLoadedBefore) {
  const std::string good = dir_.Join("good.yaml");
  const std::string bad = dir_.Join("bad.yaml");
  WriteText(good, withKey("peers:\n    - id: A\n      routes:\n        - cidr: 10.1.0.0/16\n"));
  WriteText(bad, "private_key: " + Base58Encode(std::vector<uint8_t>(64, 1)) +
                     "\npeers:\n    - id: Z\n      routes:\n        - cidr: 10.1.0.0/99\n");
  Manager manager;
  ASSERT_TRUE(manager.Load(good).has_value());
  ASSERT_FALSE(manager.Load(bad).has_value());

  EXPECT_EQ(manager.GetNodeID(), kNodeId);
  EXPECT_EQ(Base58Encode(**manager.GetPrivateKeyBytes()), kPrivateKey);
  EXPECT_TRUE(manager.GetPeerConfig("A").has_value());
  EXPECT_FALSE(manager.GetPeerConfig("Z").has_value());
  EXPECT_EQ(manager.GetRoutes().size(), 1u);
  // The path of the last good load is the one reloaded.
  ASSERT_TRUE(manager.Reload().has_value());
  EXPECT_TRUE(manager.GetPeerConfig("A").has_value());
}

}  // namespace
}  // namespace ostrel::config
