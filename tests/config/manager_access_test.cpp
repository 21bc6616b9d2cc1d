/*
 * Tests the Manager's read and in-memory edit calls against files written into a TempDir. Getters
 * return empty values before any load, and the other calls return errors. Peer records come out as
 * shared pointers that a later Reload or edit leaves intact. AddPeerConfig, AddRoute and
 * DeletePeerConfig change the loaded view and its route list but never the file. Reader threads
 * calling getters during repeated Reloads always see a whole configuration.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base58.h"
#include "config/manager.h"
#include "config/temp_dir.h"

namespace ostrel::config {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Every file here starts with this key line, so Load has a key to use and no generation step runs.
constexpr char kKeyLine[] =
    "private_key: "
    "49W385L4rePHy6PAaQUovbD2aacgN4HsKXSMeUzRg4fmwXszN91JuMFrQRj3vMDpZuRF3ZknQBuRBoWQJEfXstMw\n";

// Peer A has one route and B has none, so a load of this text reports exactly one route.
constexpr char kTwoPeers[] =
    "peers:\n"
    "    - id: A\n"
    "      routes:\n"
    "        - cidr: 10.1.0.0/16\n"
    "    - id: B\n";

// A default-constructed Manager holds no config. GetPrivateKeyBytes reports "config not loaded",
// GetPeerConfig reports the ID as not found, and the other failing calls report "no config
// loaded".
TEST(ManagerAccess, NothingIsServedBeforeALoad) {
  Manager manager;
  EXPECT_FALSE(manager.GetLogConfig().has_value());
  EXPECT_FALSE(manager.GetNATConfig().has_value());
  EXPECT_FALSE(manager.GetPprofConfig().has_value());
  EXPECT_FALSE(manager.GetProviderConfig().has_value());
  EXPECT_FALSE(manager.GetRelayConfig().has_value());
  EXPECT_FALSE(manager.GetTUNConfig().has_value());
  EXPECT_FALSE(manager.GetTransportConfig().has_value());
  EXPECT_FALSE(manager.GetUPnPConfig().has_value());
  EXPECT_EQ(manager.GetNodeID(), "");
  EXPECT_TRUE(manager.GetRoutes().empty());
  EXPECT_TRUE(manager.GetAllPeerConfigs().empty());

  const std::pair<std::string, std::string> errors[] = {
      {manager.GetPrivateKeyBytes().error().message(), "config not loaded"},
      {manager.DumpYAML().error().message(), "no config loaded"},
      {manager.GetPeerConfig("A").error().message(), "peer config not found: A"},
      {manager.Save("/nonexistent/x.yaml").error().message(), "no config loaded"},
      {manager.Reload().error().message(), "no config loaded"},
      {manager.AddPeerConfig("A", {}).error().message(), "no config loaded"},
      {manager.AddRoute("10.0.0.0/8", "A", 1).error().message(), "no config loaded"},
  };
  for (const auto& [got, want] : errors)
    EXPECT_EQ(got, want);
}

// GetPeerConfig and GetAllPeerConfigs hand out pointers to one stored record. A reload swaps in
// new records without altering a pointer already handed out.
TEST(ManagerAccess, PeerRecordsAreSharedAndOutliveAReload) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  WriteText(path, std::string(kKeyLine) + kTwoPeers);
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());

  auto first = manager.GetPeerConfig("A");
  auto second = manager.GetPeerConfig("A");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Comparing raw pointers: both calls return the same stored object.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(manager.GetAllPeerConfigs().at("A").get(), first->get());

  // The new text has only peer C and no routes, so after Reload A and B are gone and the route
  // list is empty.
  WriteText(path, std::string(kKeyLine) + "peers:\n    - id: C\n");
  ASSERT_TRUE(manager.Reload().has_value());
  EXPECT_FALSE(manager.GetPeerConfig("A").has_value());
  EXPECT_FALSE(manager.GetPeerConfig("B").has_value());
  EXPECT_TRUE(manager.GetPeerConfig("C").has_value());
  EXPECT_TRUE(manager.GetRoutes().empty());
  // The record handed out before the reload is still whole.
  EXPECT_EQ((*first)->id, "A");
  ASSERT_EQ((*first)->routes.size(), 1u);
  EXPECT_EQ((*first)->routes[0].cidr, "10.1.0.0/16");
}

// In-memory edits are validated, replace records instead of mutating them, and keep the route list
// in step. Save writes the current view to a new path, which a fresh Manager reads back
// identically.
TEST(ManagerAccess, InMemoryEditsValidateAndNeverTouchTheFile) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  const std::string text = std::string(kKeyLine) + kTwoPeers;
  WriteText(path, text);
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());
  auto oldA = *manager.GetPeerConfig("A");

  PeerConfig replacement;
  // The stored record takes its ID from AddPeerConfig's first argument, not from this field, as
  // the check of newA's id shows.
  replacement.id = "ignored";
  replacement.addresses = {"tcp://192.0.2.9:1"};
  replacement.routes = {{"10.9.0.0/16", 4}};
  ASSERT_TRUE(manager.AddPeerConfig("A", replacement).has_value());
  ASSERT_TRUE(manager.AddRoute("fd00:9::/64", "B", 6).has_value());

  auto newA = manager.GetPeerConfig("A");
  ASSERT_TRUE(newA.has_value());
  EXPECT_EQ((*newA)->id, "A");
  EXPECT_EQ((*newA)->addresses, replacement.addresses);
  EXPECT_EQ(oldA->routes[0].cidr, "10.1.0.0/16");  // earlier records are not changed
  const std::vector<InternalRoute> want = {{"fd00:9::/64", "B", 6}, {"10.9.0.0/16", "A", 4}};
  EXPECT_EQ(manager.GetRoutes(), want);

  // Each failed edit returns its message and leaves the route list exactly as it was. The CIDR
  // error wraps CheckCIDR's own message.
  EXPECT_EQ(manager.AddRoute("10.0.0.0/8", "Z", 1).error().message(), "peer config not found: Z");
  EXPECT_EQ(manager.AddRoute("10.0.0.0/40", "B", 1).error().message(),
            "invalid CIDR format 10.0.0.0/40 for peer B: invalid CIDR address: 10.0.0.0/40");
  EXPECT_EQ(manager.AddPeerConfig("", {}).error().message(), "peer ID cannot be empty");
  EXPECT_EQ(manager.GetRoutes(), want);

  // Deleting A also drops A's routes, leaving only B's.
  manager.DeletePeerConfig("A");
  EXPECT_FALSE(manager.GetPeerConfig("A").has_value());
  EXPECT_EQ(manager.GetRoutes(), (std::vector<InternalRoute>{{"fd00:9::/64", "B", 6}}));
  // None of the edits wrote anything: the file still holds the text from the start.
  EXPECT_EQ(ReadText(path), text);

  // Save writes what is loaded now; loading it back gives the same view.
  const std::string copy = dir.Join("saved/copy.yaml");
  // The "saved" subdirectory does not exist yet in the fresh TempDir, so Save has to create it.
  ASSERT_TRUE(manager.Save(copy).has_value());
  Manager reread;
  ASSERT_TRUE(reread.Load(copy).has_value());
  EXPECT_EQ(reread.GetNodeID(), manager.GetNodeID());
  EXPECT_EQ(reread.GetRoutes(), manager.GetRoutes());
  EXPECT_EQ(*reread.DumpYAML(), *manager.DumpYAML());
}

// Two threads loop over the getters while the main thread reloads 50 times. A reader that finds B
// missing or a log level other than "info" counts a miss. The file has no log section, so "info"
// can only come from the load defaults.
TEST(ManagerAccess, ReadersRunAlongsideReloads) {
  TempDir dir;
  const std::string path = dir.Join("config.yaml");
  WriteText(path, std::string(kKeyLine) + kTwoPeers);
  Manager manager;
  ASSERT_TRUE(manager.Load(path).has_value());

  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // B is in every configuration loaded here, so it is never missing.
        auto b = manager.GetPeerConfig("B");
        if (!b || (*b)->id != "B") misses.fetch_add(1);
        auto log = manager.GetLogConfig();
        if (!log || log->level != "info") misses.fetch_add(1);
        (void)manager.GetRoutes();
        (void)manager.GetAllPeerConfigs();
      }
    });
  }
  // Each Reload rereads the same unchanged file.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(manager.Reload().has_value());
  // The stop flag is set only after all reloads, and the readers are joined before misses is read.
  stop = true;
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(misses.load(), 0);
}

}  // namespace
}  // namespace ostrel::config
