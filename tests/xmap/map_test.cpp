#include "xmap/map.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::xmap {
namespace {

using StringMap = Map<std::string, std::string>;

std::map<std::string, std::string> Contents(StringMap& m) {
  std::map<std::string, std::string> out;
  m.Range([&](const std::string& k, const std::string& v) {
    EXPECT_TRUE(out.emplace(k, v).second) << "visited twice: " << k;
    return true;
  });
  return out;
}

// Moves every key of dirty into the read-only record.
template <typename M>
void Promote(M& m) {
  m.Range([](const auto&, const auto&) { return true; });
}

// The internal states a key can be in, each reached through the public
// operations only. "other" is a second key some states need.
struct KeyState {
  const char* name;
  bool present;            // whether "k" holds "old" afterwards
  bool other;              // whether "other" holds "o" afterwards
  std::size_t recordKeys;  // keys in the read-only record, live or not
  std::function<void(StringMap&)> setup;
};

const std::vector<KeyState>& KeyStates() {
  static const std::vector<KeyState> states = {
      {"absent", false, false, 0, [](StringMap&) {}},
      {"absent, map has other keys", false, true, 1,
       [](StringMap& m) {
         m.Store("other", "o");
         Promote(m);
       }},
      {"only in dirty", true, false, 0, [](StringMap& m) { m.Store("k", "old"); }},
      {"promoted", true, false, 1,
       [](StringMap& m) {
         m.Store("k", "old");
         Promote(m);
       }},
      {"promoted and in dirty", true, true, 1,
       [](StringMap& m) {
         m.Store("k", "old");
         Promote(m);
         m.Store("other", "o");  // copies the record into a new dirty
       }},
      {"deleted while promoted", false, false, 1,
       [](StringMap& m) {
         m.Store("k", "old");
         Promote(m);
         m.Delete("k");
       }},
      {"deleted in record and dirty", false, true, 1,
       [](StringMap& m) {
         m.Store("k", "old");
         Promote(m);
         m.Store("other", "o");
         m.Delete("k");
       }},
      {"expunged", false, true, 1,
       [](StringMap& m) {
         m.Store("k", "old");
         Promote(m);
         m.Delete("k");
         m.Store("other", "o");  // the new dirty leaves "k" out
       }},
      {"deleted from dirty only", false, false, 0,
       [](StringMap& m) {
         m.Store("k", "old");
         m.Delete("k");
       }},
  };
  return states;
}

// What an operation returns and whether "k" holds a value afterwards, given
// whether it held "old" before.
struct Operation {
  const char* name;
  std::function<std::string(StringMap&)> run;  // result rendered as text
  std::function<std::string(bool present)> expectResult;
  std::function<std::optional<std::string>(bool present)> expectAfter;
};

std::string Show(const std::optional<std::string>& v) {
  return v ? *v : "<none>";
}

const std::vector<Operation>& Operations() {
  using Opt = std::optional<std::string>;
  static const std::vector<Operation> ops = {
      {"Load", [](StringMap& m) { return Show(m.Load("k")); },
       [](bool p) { return p ? "old" : "<none>"; }, [](bool p) { return p ? Opt("old") : Opt(); }},
      {"Store",
       [](StringMap& m) {
         m.Store("k", "new");
         return std::string();
       },
       [](bool) { return ""; }, [](bool) { return Opt("new"); }},
      {"LoadOrStore",
       [](StringMap& m) {
         auto [v, loaded] = m.LoadOrStore("k", "new");
         return v + (loaded ? " loaded" : " stored");
       },
       [](bool p) { return p ? "old loaded" : "new stored"; },
       [](bool p) { return p ? Opt("old") : Opt("new"); }},
      {"LoadAndDelete", [](StringMap& m) { return Show(m.LoadAndDelete("k")); },
       [](bool p) { return p ? "old" : "<none>"; }, [](bool) { return Opt(); }},
      {"Delete",
       [](StringMap& m) {
         m.Delete("k");
         return std::string();
       },
       [](bool) { return ""; }, [](bool) { return Opt(); }},
      {"Swap", [](StringMap& m) { return Show(m.Swap("k", "new")); },
       [](bool p) { return p ? "old" : "<none>"; }, [](bool) { return Opt("new"); }},
      {"CompareAndDelete matching",
       [](StringMap& m) { return std::string(m.CompareAndDelete("k", "old") ? "yes" : "no"); },
       [](bool p) { return p ? "yes" : "no"; }, [](bool) { return Opt(); }},
      {"CompareAndDelete other value",
       [](StringMap& m) { return std::string(m.CompareAndDelete("k", "zzz") ? "yes" : "no"); },
       [](bool) { return "no"; }, [](bool p) { return p ? Opt("old") : Opt(); }},
  };
  return ops;
}

// Every operation from every state: the result, the value seen afterwards
// (before and after a promotion), and that "other" is never disturbed.
TEST(MapTest, EveryOperationFromEveryKeyState) {
  for (const KeyState& state : KeyStates()) {
    for (const Operation& op : Operations()) {
      SCOPED_TRACE(std::string(state.name) + " / " + op.name);
      StringMap m;
      state.setup(m);
      // Nothing but the operation under test may run before it: a lookup
      // could promote and change the state.
      ASSERT_EQ(m.readOnlySizeForTest(), state.recordKeys);
      const std::optional<std::string> other =
          state.other ? std::optional<std::string>("o") : std::nullopt;

      EXPECT_EQ(op.run(m), op.expectResult(state.present));
      const std::optional<std::string> after = op.expectAfter(state.present);
      EXPECT_EQ(m.Load("k"), after);

      std::map<std::string, std::string> expected;
      if (after) expected["k"] = *after;
      if (other) expected["other"] = *other;
      EXPECT_EQ(Contents(m), expected);  // Range promotes
      EXPECT_EQ(m.Load("k"), after);
      EXPECT_EQ(m.Load("other"), other);
      // Every live key reached the record; deleted ones may linger there.
      EXPECT_GE(m.readOnlySizeForTest(), expected.size());
    }
  }
}

// New keys are found through dirty under the lock; after as many such misses
// as dirty has keys, dirty is promoted and lookups stop locking.
TEST(MapTest, PromotionAfterAsManyMissesAsDirtyKeys) {
  StringMap m;
  for (const char* k : {"a", "b", "c"})
    m.Store(k, std::string(k) + "1");
  EXPECT_EQ(m.readOnlySizeForTest(), 0u);

  EXPECT_EQ(m.Load("a"), "a1");
  EXPECT_EQ(m.Load("b"), "b1");
  EXPECT_EQ(m.readOnlySizeForTest(), 0u) << "promoted after 2 misses with 3 dirty keys";
  EXPECT_EQ(m.Load("zzz"), std::nullopt);  // a miss of an absent key counts too
  EXPECT_EQ(m.readOnlySizeForTest(), 3u);

  const std::size_t locks = m.lockCountForTest();
  EXPECT_EQ(m.Load("a"), "a1");
  EXPECT_EQ(m.Load("c"), "c1");
  EXPECT_EQ(m.Load("zzz"), std::nullopt);
  m.Store("b", "b2");
  EXPECT_EQ(m.Swap("b", "b3"), "b2");
  EXPECT_EQ(m.LoadOrStore("c", "c9"), std::make_pair(std::string("c1"), true));
  EXPECT_EQ(m.LoadAndDelete("a"), "a1");
  EXPECT_EQ(m.LoadOrStore("a", "a2"), std::make_pair(std::string("a2"), false));
  Promote(m);
  EXPECT_EQ(m.lockCountForTest(), locks) << "operations on promoted keys took the lock";
  EXPECT_EQ(m.Load("b"), "b3");
}

TEST(MapTest, DeleteThenStoreBringsKeyBackAfterExpunge) {
  StringMap m;
  m.Store("k", "v1");
  Promote(m);
  m.Delete("k");
  m.Store("x", "x1");  // makes dirty; "k" is expunged and left out
  EXPECT_EQ(m.Load("k"), std::nullopt);
  m.Store("k", "v2");
  EXPECT_EQ(m.Load("k"), "v2");
  Promote(m);
  EXPECT_EQ(m.readOnlySizeForTest(), 2u);
  EXPECT_EQ(m.Load("k"), "v2");
}

TEST(MapTest, ExpungedKeysAreDroppedAtPromotion) {
  StringMap m;
  for (int i = 0; i < 5; ++i)
    m.Store("k" + std::to_string(i), "v");
  Promote(m);
  for (int i = 0; i < 4; ++i)
    m.Delete("k" + std::to_string(i));
  m.Store("new", "v");
  Promote(m);
  EXPECT_EQ(m.readOnlySizeForTest(), 2u);
  EXPECT_EQ(Contents(m), (std::map<std::string, std::string>{{"k4", "v"}, {"new", "v"}}));
}

TEST(MapTest, RangeStopsWhenVisitorReturnsFalse) {
  struct Case {
    int keys;
    bool promoted;
  };
  for (Case c : {Case{0, false}, Case{0, true}, Case{1, false}, Case{5, false}, Case{5, true}}) {
    SCOPED_TRACE(testing::Message() << c.keys << " keys, promoted " << c.promoted);
    StringMap m;
    for (int i = 0; i < c.keys; ++i)
      m.Store("k" + std::to_string(i), "v");
    if (c.promoted) Promote(m);
    int visits = 0;
    m.Range([&](const std::string&, const std::string&) {
      ++visits;
      return false;
    });
    EXPECT_EQ(visits, c.keys == 0 ? 0 : 1);
  }
}

// The visitor runs with no lock held, so it may use the map freely; keys it
// deletes that come later are not visited, and nothing is visited twice.
TEST(MapTest, VisitorMayCallOtherOperations) {
  StringMap m;
  for (int i = 0; i < 6; ++i)
    m.Store("k" + std::to_string(i), std::to_string(i));
  std::set<std::string> visited, deleted;
  m.Range([&](const std::string& k, const std::string& v) {
    EXPECT_TRUE(visited.insert(k).second) << k;
    EXPECT_EQ(m.Load(k), v);
    m.Store(k, v + "!");
    m.Store("added-" + k, "x");
    for (int i = 0; i < 6; ++i) {
      std::string other = "k" + std::to_string(i);
      if (!visited.contains(other) && deleted.insert(other).second) {
        m.Delete(other);
        break;
      }
    }
    int inner = 0;
    m.Range([&](const std::string&, const std::string&) { return ++inner < 2; });
    return true;
  });
  EXPECT_EQ(visited.size(), 3u);  // each visit deletes one key not yet visited
  for (const std::string& k : visited)
    EXPECT_EQ(*m.Load(k), k.substr(1) + "!");
  EXPECT_EQ(Contents(m).size(), 6u);
}

// Values are shared_ptrs in every real use: the map must neither leak nor
// drop a reference early, including when the map itself goes away.
TEST(MapTest, ValuesAreReleasedWhenReplacedDeletedOrDestroyed) {
  using Value = std::shared_ptr<int>;
  std::vector<std::weak_ptr<int>> watch;
  auto make = [&](int v) {
    auto p = std::make_shared<int>(v);
    watch.push_back(p);
    return p;
  };
  auto alive = [&] {
    std::vector<int> out;
    for (auto& w : watch) {
      if (auto p = w.lock()) out.push_back(*p);
    }
    return out;
  };
  {
    Map<std::string, Value> m;
    m.Store("a", make(1));
    m.Store("b", make(2));
    m.Store("c", make(3));
    Promote(m);
    m.Store("a", make(4));                               // replaces 1 through the record
    EXPECT_TRUE(m.CompareAndDelete("b", *m.Load("b")));  // drops 2
    m.Store("d", make(5));                               // only in dirty
    m.Swap("d", make(6));                                // replaces 5 in dirty
    m.LoadAndDelete("c");                                // drops 3
    ReclaimRetired();
    EXPECT_EQ(alive(), (std::vector<int>{4, 6}));
  }
  ReclaimRetired();
  EXPECT_EQ(alive(), std::vector<int>{});
}

}  // namespace
}  // namespace ostrel::xmap
