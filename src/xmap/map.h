// Map: a concurrent map for registries read on every packet and changed
// rarely. Safe for any number of threads; not copyable. Values are copied
// out, so V must be copyable (typically a std::shared_ptr).
//
// First implementation: a reader-writer lock around a hash map. The API is
// final; the lock-free read path replaces the internals.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel::xmap {

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  Map() = default;
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto [it, inserted] = m_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second));
    m_.erase(it);
    return old;
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  std::optional<V> Swap(const K& key, V value) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      m_.emplace(key, std::move(value));
      return std::nullopt;
    }
    std::optional<V> old(std::exchange(it->second, std::move(value)));
    return old;
  }

  bool CompareAndDelete(const K& key, const V& expected) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || !(it->second == expected)) return false;
    m_.erase(it);
    return true;
  }

  // Calls visit(key, value) for each entry until it returns false. The
  // visitor runs with no lock held and may call the map's other operations.
  template <class F>
  void Range(F&& visit) {
    std::vector<std::pair<K, V>> snapshot;
    {
      std::shared_lock lock(mu_);
      snapshot.assign(m_.begin(), m_.end());
    }
    for (const auto& [k, v] : snapshot) {
      if (!visit(k, v)) return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<K, V, Hash> m_;
};

}  // namespace ostrel::xmap
