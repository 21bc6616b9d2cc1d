#include "base/epoch.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// Why this is safe. Every operation on the global epoch and on a thread's
// announcement, and the unlinking store of every lock-free structure built on
// this, is sequentially consistent, so they fall into one total order S.
//
// A reader pins by loading the global epoch g (L1) and announcing it (L2),
// then loads shared pointers (L3). A writer unlinks an object (U) and, later,
// retirement tags it with the global epoch t (T). If the reader saw the object,
// L3 precedes U in S, so L1 < L2 < U < T, and since the epoch only grows,
// g <= t. The object is destroyed only after the epoch reached t + 2, which
// takes an advance from t + 1. That advance loaded t + 1, written after T,
// before it scanned the announcements; so its scan comes after L2 in S and
// sees the reader still pinned at g != t + 1 and refuses to advance.
//
// For the destruction to happen after the reader's last access (and for
// ThreadSanitizer to see it), the scan that allows it reads the reader's
// unpinning store (a release) or a later announcement of the same thread,
// and the collecting flag passes that on to whichever thread destroys.

namespace ostrel {

namespace {

// One announcement slot per live thread: (epoch << 1) | 1 while pinned, 0
// otherwise. Slots are reused when threads exit and freed only with the
// domain. Each sits on its own cache line so that readers never share one.
struct alignas(64) ThreadSlot {
  std::atomic<std::uint64_t> state{0};
  bool inUse = false;                      // guarded by EpochDomain::slotsMu_
  std::atomic<ThreadSlot*> next{nullptr};  // set once, before the slot is published
};

constexpr std::uint64_t Pinned(std::uint64_t epoch) {
  return (epoch << 1) | 1;
}

}  // namespace

class EpochDomain {
 public:
  static EpochDomain& Instance() {
    static EpochDomain domain;
    return domain;
  }

  EpochDomain() = default;
  ~EpochDomain();
  EpochDomain(const EpochDomain&) = delete;
  EpochDomain& operator=(const EpochDomain&) = delete;

  void Pin();
  void Unpin();
  void Retire(Retirable* object);
  void ReclaimAll();
  std::size_t pending() const { return pending_.load(std::memory_order_seq_cst); }
  void ReleaseSlot(ThreadSlot* slot);
  std::size_t slotCount() {
    std::lock_guard lock(slotsMu_);
    return slots_.size();
  }

 private:
  ThreadSlot* acquireSlot();
  // Tags a chain of objects with the current epoch and hands it over.
  void push(Retirable* chain);
  // One reclamation pass: absorbs new retirements, advances the epoch as far
  // as the pinned readers allow and destroys what has expired. Returns the
  // epoch the pass ended at, or nothing if another pass held the flag and
  // `wait` is false.
  std::optional<std::uint64_t> collect(bool wait);
  bool tryAdvanceLocked();
  void kickReclaimer();
  void reclaimerLoop();

  std::atomic<std::uint64_t> global_{1};

  // Slots are owned by slots_ and taken or given back under slotsMu_, once
  // per thread; passes walk them lock-free from slotsHead_, newest first.
  std::mutex slotsMu_;
  std::vector<std::unique_ptr<ThreadSlot>> slots_;  // guarded by slotsMu_
  std::atomic<ThreadSlot*> slotsHead_{nullptr};

  // Retired objects not yet looked at by a pass (lock-free stack).
  std::atomic<Retirable*> incoming_{nullptr};
  std::atomic<std::size_t> pending_{0};
  // Held by the one pass running; guards limbo_.
  std::atomic<bool> collecting_{false};
  Retirable* limbo_ = nullptr;  // absorbed, waiting for their epoch to expire

  std::mutex reclaimerMu_;
  std::condition_variable reclaimerCv_;
  bool reclaimerKicked_ = false;  // guarded by reclaimerMu_
  bool reclaimerStop_ = false;    // guarded by reclaimerMu_
  // True from a kick until the reclaimer finds nothing pending; lets retiring
  // threads skip the lock while it is already at work.
  std::atomic<bool> reclaimerAwake_{false};
  std::thread reclaimer_;  // started on first need, under reclaimerMu_
};

namespace {

// Plain data so that it is reachable at any point of a thread's life,
// including while other thread-local objects are being destroyed.
struct ThreadState {
  EpochDomain* domain = nullptr;
  ThreadSlot* slot = nullptr;
  unsigned depth = 0;
  Retirable* deferred = nullptr;  // retired inside a guard, chained
};
constinit thread_local ThreadState tls;

// Gives the thread's slot back when the thread exits.
struct SlotReleaser {
  bool armed = false;
  ~SlotReleaser() {
    if (tls.slot != nullptr) {
      tls.domain->ReleaseSlot(tls.slot);
      tls.slot = nullptr;
    }
  }
};
thread_local SlotReleaser slotReleaser;

}  // namespace

EpochDomain::~EpochDomain() {
  {
    std::lock_guard lock(reclaimerMu_);
    reclaimerStop_ = true;
  }
  reclaimerCv_.notify_one();
  if (reclaimer_.joinable()) reclaimer_.join();
  // The process is ending: nobody is reading any more. Destructors may retire
  // further objects, hence the loop.
  for (;;) {
    Retirable* chain = incoming_.exchange(nullptr);
    if (chain == nullptr) {
      chain = std::exchange(limbo_, nullptr);
      if (chain == nullptr) break;
    }
    while (chain != nullptr) {
      std::unique_ptr<Retirable> doomed(chain);
      chain = chain->retiredNext_;
    }
  }
}

ThreadSlot* EpochDomain::acquireSlot() {
  slotReleaser.armed = true;  // first touch registers the thread-exit hook
  std::lock_guard lock(slotsMu_);
  for (auto& slot : slots_) {
    if (!slot->inUse) {
      slot->inUse = true;
      return slot.get();
    }
  }
  auto slot = std::make_unique<ThreadSlot>();
  slot->inUse = true;
  slot->next.store(slotsHead_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  slotsHead_.store(slot.get(), std::memory_order_seq_cst);
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

void EpochDomain::ReleaseSlot(ThreadSlot* slot) {
  std::lock_guard lock(slotsMu_);
  slot->inUse = false;
}

void EpochDomain::Pin() {
  if (tls.slot == nullptr) {
    tls.domain = this;
    tls.slot = acquireSlot();
  }
  std::uint64_t epoch = global_.load(std::memory_order_seq_cst);
  tls.slot->state.store(Pinned(epoch), std::memory_order_seq_cst);
}

void EpochDomain::Unpin() {
  tls.slot->state.store(0, std::memory_order_release);
  if (tls.deferred != nullptr) {
    push(std::exchange(tls.deferred, nullptr));
    collect(false);
  }
}

void EpochDomain::Retire(Retirable* object) {
  if (tls.depth > 0) {
    object->retiredNext_ = tls.deferred;
    tls.deferred = object;
    return;
  }
  object->retiredNext_ = nullptr;
  push(object);
  collect(false);
}

void EpochDomain::push(Retirable* chain) {
  std::size_t count = 0;
  Retirable* tail = nullptr;
  for (Retirable* r = chain; r != nullptr; r = r->retiredNext_) {
    // Loaded after the caller unlinked the object: see the note at the top.
    r->retiredEpoch_ = global_.load(std::memory_order_seq_cst);
    tail = r;
    ++count;
  }
  pending_.fetch_add(count, std::memory_order_seq_cst);
  Retirable* head = incoming_.load(std::memory_order_seq_cst);
  do {
    tail->retiredNext_ = head;
  } while (!incoming_.compare_exchange_weak(head, chain, std::memory_order_seq_cst));
}

bool EpochDomain::tryAdvanceLocked() {
  std::uint64_t epoch = global_.load(std::memory_order_seq_cst);
  // Publishing a slot is sequentially consistent and precedes the thread's
  // first pin, so a walk that must see the pin also sees the slot.
  for (ThreadSlot* slot = slotsHead_.load(std::memory_order_seq_cst); slot != nullptr;
       slot = slot->next.load(std::memory_order_relaxed)) {
    std::uint64_t state = slot->state.load(std::memory_order_seq_cst);
    if ((state & 1) != 0 && state != Pinned(epoch)) return false;
  }
  // Only the pass holding collecting_ advances, so a plain store is enough.
  global_.store(epoch + 1, std::memory_order_seq_cst);
  return true;
}

std::optional<std::uint64_t> EpochDomain::collect(bool wait) {
  std::uint64_t reached = 0;
  for (;;) {
    while (collecting_.exchange(true, std::memory_order_seq_cst)) {
      if (!wait) return std::nullopt;
      std::this_thread::yield();
    }
    for (;;) {
      Retirable* fresh = incoming_.exchange(nullptr, std::memory_order_seq_cst);
      while (fresh != nullptr) {
        Retirable* next = fresh->retiredNext_;
        fresh->retiredNext_ = limbo_;
        limbo_ = fresh;
        fresh = next;
      }
      if (tryAdvanceLocked()) tryAdvanceLocked();
      reached = global_.load(std::memory_order_seq_cst);

      Retirable* expired = nullptr;
      Retirable** link = &limbo_;
      while (*link != nullptr) {
        Retirable* r = *link;
        if (r->retiredEpoch_ + 2 <= reached) {
          *link = r->retiredNext_;
          r->retiredNext_ = expired;
          expired = r;
        } else {
          link = &r->retiredNext_;
        }
      }
      if (expired == nullptr) break;
      std::size_t freed = 0;
      while (expired != nullptr) {
        std::unique_ptr<Retirable> doomed(expired);
        expired = expired->retiredNext_;
        ++freed;
      }
      pending_.fetch_sub(freed, std::memory_order_seq_cst);
      // Destructors may have retired more; go round while that makes progress.
    }
    bool leftover = limbo_ != nullptr;
    collecting_.store(false, std::memory_order_seq_cst);
    // A retirement that found the flag held relies on this look.
    if (incoming_.load(std::memory_order_seq_cst) == nullptr) {
      if (leftover) kickReclaimer();
      return reached;
    }
  }
}

void EpochDomain::kickReclaimer() {
  // Already awake: it looks at pending_ again before it sleeps.
  if (reclaimerAwake_.exchange(true, std::memory_order_seq_cst)) return;
  {
    std::lock_guard lock(reclaimerMu_);
    if (reclaimerStop_) return;
    reclaimerKicked_ = true;
    if (!reclaimer_.joinable()) reclaimer_ = std::thread([this] { reclaimerLoop(); });
  }
  reclaimerCv_.notify_one();
}

// Retries while objects wait on readers that are still pinned; sleeps
// otherwise. Polling keeps the readers' side free of any signalling.
void EpochDomain::reclaimerLoop() {
  using namespace std::chrono_literals;
  std::unique_lock lock(reclaimerMu_);
  while (!reclaimerStop_) {
    reclaimerCv_.wait(lock, [this] { return reclaimerStop_ || reclaimerKicked_; });
    reclaimerKicked_ = false;
    for (;;) {
      while (!reclaimerStop_ && pending() > 0) {
        lock.unlock();
        collect(false);
        lock.lock();
        reclaimerCv_.wait_for(lock, 2ms, [this] { return reclaimerStop_; });
      }
      reclaimerAwake_.store(false, std::memory_order_seq_cst);
      // A kick that found us awake counted its objects before it looked.
      if (reclaimerStop_ || pending() == 0 || reclaimerAwake_.exchange(true)) break;
    }
  }
}

void EpochDomain::ReclaimAll() {
  using namespace std::chrono_literals;
  const std::uint64_t target = global_.load(std::memory_order_seq_cst) + 2;
  // A pass started here absorbs everything retired before the call; once a
  // pass ends at `target` or later, all of it has expired.
  while (collect(true).value_or(0) < target) {
    std::this_thread::sleep_for(100us);
  }
}

EpochGuard::EpochGuard() {
  if (tls.depth++ == 0) EpochDomain::Instance().Pin();
}

EpochGuard::~EpochGuard() {
  if (--tls.depth == 0) tls.domain->Unpin();
}

void EnsureEpochReclaimer() {
  EpochDomain::Instance();
}

void Retire(std::unique_ptr<Retirable> object) {
  if (object) EpochDomain::Instance().Retire(object.release());
}

void ReclaimRetired() {
  assert(!InsideEpochGuard() && "ReclaimRetired inside an EpochGuard would wait for itself");
  EpochDomain::Instance().ReclaimAll();
}

std::size_t RetiredPendingCount() {
  return EpochDomain::Instance().pending();
}

bool InsideEpochGuard() {
  return tls.depth > 0;
}

std::size_t EpochThreadSlotCount() {
  return EpochDomain::Instance().slotCount();
}

}  // namespace ostrel
