#pragma once

// Map: a concurrent map for registries that are read on every packet and
// changed rarely (sessions by peer, streams by peer, listeners, keys...).
//
// Contract:
//  - Safe for any number of threads. Not copyable; a default-constructed Map
//    is empty and ready. It must not be destroyed while in use.
//  - Values are copied out (V must be copyable; typically a std::shared_ptr).
//  - A lookup of a key present since the last promotion takes no lock and
//    allocates nothing: two atomic loads, one hash lookup and the epoch pin.
//    Writes of such keys are a compare-and-swap. Other operations take a
//    short lock and never call out while holding it.
//  - Range calls the visitor with no lock held; the visitor may call any
//    operation of the map. A key is visited at most once; keys stored or
//    deleted during the walk may be seen with any value they had meanwhile,
//    or not at all if added after the walk started.
//  - A replaced or deleted value is destroyed once no reader can still see
//    it (see base/epoch.h): right away when no reader is inside the map,
//    otherwise shortly after, possibly on another thread.
//
// How it works. Readers go through `read_`, an immutable record holding a
// hash map from keys to entries. Keys added since the record was made live
// in `dirty_`, under `mu_`, which then holds every live key. A lookup that
// misses the record and has to consult `dirty_` counts a miss; after as many
// misses as `dirty_` has keys, `dirty_` becomes the new record (promotion),
// so the locked lookups pay for the copy.
//
// An entry is shared by the record and `dirty_` and holds its value in a box
// behind an atomic pointer: null means deleted (the key may still be in
// `dirty_`), the expunged marker means deleted and absent from `dirty_`.
// Boxes, records and entries that readers may hold are reclaimed through the
// epoch scheme; every public operation runs inside an EpochGuard.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/epoch.h"

namespace ostrel::xmap {

namespace detail {

// The part of a value box that does not depend on the value type, so that
// one process-wide marker can stand in any map's entries.
class BoxBase : public Retirable {};

// Compared by address only; never dereferenced as a value.
inline BoxBase expungedMarker;

}  // namespace detail

template <typename K, typename V, typename Hash = std::hash<K>>
class Map {
 public:
  Map() : read_(std::make_unique<ReadOnly>(std::make_shared<const Entries>(), false).release()) {
    EnsureEpochReclaimer();
  }
  ~Map() { std::unique_ptr<ReadOnly> current(read_.load()); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  std::optional<V> Load(const K& key) const {
    EpochGuard guard;
    const Entry* e = lookup(key);
    const Box* box = e != nullptr ? e->loadBox() : nullptr;
    if (box == nullptr) return std::nullopt;
    return box->value;
  }

  void Store(const K& key, V value) {
    EpochGuard guard;
    retireBox(swapBox(key, std::make_unique<Box>(std::move(value))));
  }

  // The value present, with true; or, when the key is absent, `value` after
  // storing it, with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    EpochGuard guard;
    PendingBox pending{value, nullptr};
    const ReadOnly* r = read_.load();
    if (const EntryRef* e = find(*r->m, key)) {
      LoadOrStoreResult res = (*e)->tryLoadOrStore(pending);
      if (res.ok) return {res.actual->value, res.loaded};
    }
    LoadOrStoreResult res;
    {
      std::lock_guard lock(mu_);
      ++lockCount_;
      r = read_.load();
      if (const EntryRef* e = find(*r->m, key)) {
        if ((*e)->unexpungeLocked()) (*dirty_)[key] = *e;
        res = (*e)->tryLoadOrStore(pending);
      } else if (const EntryRef* d = findDirtyLocked(key)) {
        res = (*d)->tryLoadOrStore(pending);
        missLocked();
      } else {
        res = {storeNewLocked(key, pending.take()), false, true};
      }
    }
    return {res.actual->value, res.loaded};
  }

  std::optional<V> LoadAndDelete(const K& key) {
    EpochGuard guard;
    detail::BoxBase* old = deleteBox(key);
    if (old == nullptr) return std::nullopt;
    std::optional<V> value(static_cast<const Box*>(old)->value);
    retireBox(old);
    return value;
  }

  void Delete(const K& key) {
    EpochGuard guard;
    retireBox(deleteBox(key));
  }

  // Stores `value`; returns the previous value if there was one.
  std::optional<V> Swap(const K& key, V value) {
    EpochGuard guard;
    detail::BoxBase* old = swapBox(key, std::make_unique<Box>(std::move(value)));
    if (old == nullptr) return std::nullopt;
    std::optional<V> previous(static_cast<const Box*>(old)->value);
    retireBox(old);
    return previous;
  }

  // Deletes the key only if its value equals `expected`; true if it did.
  bool CompareAndDelete(const K& key, const V& expected) {
    EpochGuard guard;
    Entry* e = lookup(key);
    if (e == nullptr) return false;
    detail::BoxBase* old = e->deleteIfEquals(expected);
    retireBox(old);
    return old != nullptr;
  }

  // Calls visit(key, value) for each entry until it returns false.
  template <class F>
  void Range(F&& visit) const {
    EpochGuard guard;
    const ReadOnly* r = read_.load();
    if (r->amended) {
      std::lock_guard lock(mu_);
      ++lockCount_;
      r = read_.load();
      if (r->amended) r = promoteLocked();
    }
    for (const auto& [key, entry] : *r->m) {
      const Box* box = entry->loadBox();
      if (box == nullptr) continue;
      if (!visit(key, box->value)) return;
    }
  }

  // Observation points for tests of the algorithm: keys in the read-only
  // record (live or not), and how many times an operation took the lock.
  std::size_t readOnlySizeForTest() const {
    EpochGuard guard;
    return read_.load()->m->size();
  }
  std::size_t lockCountForTest() const {
    std::lock_guard lock(mu_);
    return lockCount_;
  }

 private:
  struct Box final : detail::BoxBase {
    explicit Box(V v) : value(std::move(v)) {}
    const V value;
  };

  // A value waiting to be stored, boxed at most once however many attempts
  // it takes.
  struct PendingBox {
    V& value;
    std::unique_ptr<Box> box;
    std::unique_ptr<Box>& get() {
      if (!box) box = std::make_unique<Box>(std::move(value));
      return box;
    }
    std::unique_ptr<Box> take() { return std::move(get()); }
  };

  struct LoadOrStoreResult {
    const Box* actual = nullptr;
    bool loaded = false;
    bool ok = false;
  };

  class Entry final : public Retirable {
   public:
    explicit Entry(std::unique_ptr<Box> box) : p_(box.release()) {}
    ~Entry() override {
      detail::BoxBase* p = p_.load();
      if (p != nullptr && p != expunged()) std::unique_ptr<detail::BoxBase> owned(p);
    }

    // The live value's box, or null if deleted.
    const Box* loadBox() const {
      detail::BoxBase* p = p_.load();
      if (p == nullptr || p == expunged()) return nullptr;
      return static_cast<const Box*>(p);
    }

    // Installs `box` unless the entry is expunged. On success `box` is
    // consumed and the old box (possibly null) is returned.
    std::optional<detail::BoxBase*> trySwap(std::unique_ptr<Box>& box) {
      detail::BoxBase* p = p_.load();
      for (;;) {
        if (p == expunged()) return std::nullopt;
        if (p_.compare_exchange_weak(p, box.get())) {
          box.release();
          return p;
        }
      }
    }

    // Requires the entry not to be expunged: callers unexpunge under the lock
    // and only the lock holder expunges.
    detail::BoxBase* swapLocked(std::unique_ptr<Box> box) { return p_.exchange(box.release()); }

    // Turns the expunged marker into null; true if the entry was expunged
    // and so must be added to dirty_ again.
    bool unexpungeLocked() {
      detail::BoxBase* p = expunged();
      return p_.compare_exchange_strong(p, nullptr);
    }

    // Marks a deleted entry expunged; true if the entry is (now) expunged.
    bool tryExpungeLocked() {
      detail::BoxBase* p = p_.load();
      while (p == nullptr) {
        if (p_.compare_exchange_weak(p, expunged())) return true;
      }
      return p == expunged();
    }

    LoadOrStoreResult tryLoadOrStore(PendingBox& pending) {
      detail::BoxBase* p = p_.load();
      for (;;) {
        if (p == expunged()) return {};
        if (p != nullptr) return {static_cast<const Box*>(p), true, true};
        std::unique_ptr<Box>& box = pending.get();
        if (p_.compare_exchange_weak(p, box.get())) return {box.release(), false, true};
      }
    }

    // Clears the value; returns the old box, or null if there was none.
    detail::BoxBase* deleteValue() {
      detail::BoxBase* p = p_.load();
      for (;;) {
        if (p == nullptr || p == expunged()) return nullptr;
        if (p_.compare_exchange_weak(p, nullptr)) return p;
      }
    }

    detail::BoxBase* deleteIfEquals(const V& expected) {
      detail::BoxBase* p = p_.load();
      for (;;) {
        if (p == nullptr || p == expunged()) return nullptr;
        if (!(static_cast<const Box*>(p)->value == expected)) return nullptr;
        if (p_.compare_exchange_weak(p, nullptr)) return p;
      }
    }

   private:
    static detail::BoxBase* expunged() { return &detail::expungedMarker; }

    std::atomic<detail::BoxBase*> p_;
  };

  // Entries are shared by the record and dirty_; when the last reference
  // goes, readers may still hold the entry, so it is retired, not deleted.
  struct EntryRetirer {
    void operator()(Entry* e) const { Retire(std::unique_ptr<Retirable>(e)); }
  };
  using EntryRef = std::shared_ptr<Entry>;
  using Entries = std::unordered_map<K, EntryRef, Hash>;

  struct ReadOnly final : Retirable {
    ReadOnly(std::shared_ptr<const Entries> entries, bool amend)
        : m(std::move(entries)), amended(amend) {}
    // Shared between consecutive records when only `amended` changes.
    const std::shared_ptr<const Entries> m;
    const bool amended;  // dirty_ holds keys that m lacks
  };

  static EntryRef makeEntry(std::unique_ptr<Box> box) {
    return EntryRef(std::make_unique<Entry>(std::move(box)).release(), EntryRetirer{});
  }

  static const EntryRef* find(const Entries& m, const K& key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }
  const EntryRef* findDirtyLocked(const K& key) const {
    return dirty_ ? find(*dirty_, key) : nullptr;
  }

  static void retireBox(detail::BoxBase* box) {
    if (box != nullptr) Retire(std::unique_ptr<Retirable>(box));
  }

  // Finds the entry for a read, consulting dirty_ (and counting a miss) when
  // the record lacks the key.
  Entry* lookup(const K& key) const {
    const ReadOnly* r = read_.load();
    if (const EntryRef* e = find(*r->m, key)) return e->get();
    if (!r->amended) return nullptr;
    std::lock_guard lock(mu_);
    ++lockCount_;
    r = read_.load();
    if (const EntryRef* e = find(*r->m, key)) return e->get();
    if (!r->amended) return nullptr;
    const EntryRef* d = findDirtyLocked(key);
    Entry* found = d != nullptr ? d->get() : nullptr;
    missLocked();
    return found;
  }

  // Installs the new box; returns the old one (null if the key had no value).
  detail::BoxBase* swapBox(const K& key, std::unique_ptr<Box> box) {
    const ReadOnly* r = read_.load();
    if (const EntryRef* e = find(*r->m, key)) {
      if (std::optional<detail::BoxBase*> old = (*e)->trySwap(box)) return *old;
    }
    std::lock_guard lock(mu_);
    ++lockCount_;
    r = read_.load();
    if (const EntryRef* e = find(*r->m, key)) {
      if ((*e)->unexpungeLocked()) (*dirty_)[key] = *e;
      return (*e)->swapLocked(std::move(box));
    }
    if (const EntryRef* d = findDirtyLocked(key)) return (*d)->swapLocked(std::move(box));
    storeNewLocked(key, std::move(box));
    return nullptr;
  }

  // Clears the key's value; returns the old box (null if there was none).
  detail::BoxBase* deleteBox(const K& key) {
    const ReadOnly* r = read_.load();
    Entry* e = nullptr;
    if (const EntryRef* found = find(*r->m, key)) e = found->get();
    EntryRef removed;  // outlives the lock: dropping it may retire the entry
    if (e == nullptr && r->amended) {
      std::lock_guard lock(mu_);
      ++lockCount_;
      r = read_.load();
      if (const EntryRef* found = find(*r->m, key)) {
        e = found->get();
      } else if (r->amended) {
        if (auto it = dirty_->find(key); it != dirty_->end()) {
          removed = std::move(it->second);
          dirty_->erase(it);
          e = removed.get();
        }
        missLocked();
      }
    }
    return e != nullptr ? e->deleteValue() : nullptr;
  }

  // Adds a key that neither map has; returns its box.
  const Box* storeNewLocked(const K& key, std::unique_ptr<Box> box) {
    const ReadOnly* r = read_.load();
    if (!r->amended) {
      dirtyLocked();
      publishLocked(std::make_unique<ReadOnly>(r->m, true));
    }
    const Box* stored = box.get();
    dirty_->emplace(key, makeEntry(std::move(box)));
    return stored;
  }

  // Builds dirty_ from the record, leaving out (and expunging) deleted keys.
  void dirtyLocked() const {
    if (dirty_) return;
    const ReadOnly* r = read_.load();
    auto dirty = std::make_unique<Entries>();
    dirty->reserve(r->m->size());
    for (const auto& [key, entry] : *r->m) {
      if (!entry->tryExpungeLocked()) dirty->emplace(key, entry);
    }
    dirty_ = std::move(dirty);
  }

  void missLocked() const {
    ++misses_;
    if (misses_ < dirty_->size()) return;
    promoteLocked();
  }

  // Publishes dirty_ as the new record; returns it.
  const ReadOnly* promoteLocked() const {
    auto next =
        std::make_unique<ReadOnly>(std::shared_ptr<const Entries>(std::move(dirty_)), false);
    const ReadOnly* published = next.get();
    publishLocked(std::move(next));
    misses_ = 0;
    return published;
  }

  void publishLocked(std::unique_ptr<ReadOnly> next) const {
    ReadOnly* old = read_.exchange(next.release());
    Retire(std::unique_ptr<Retirable>(old));
  }

  // Lookups promote, so even const operations change these.
  mutable std::mutex mu_;
  mutable std::atomic<ReadOnly*> read_;     // owned; replaced records are retired
  mutable std::unique_ptr<Entries> dirty_;  // guarded by mu_; null when none
  mutable std::size_t misses_ = 0;          // guarded by mu_
  mutable std::size_t lockCount_ = 0;       // guarded by mu_
};

}  // namespace ostrel::xmap
