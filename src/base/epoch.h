#pragma once

// Epoch-based memory reclamation for structures that are read without locks
// (the concurrent map, the route table).
//
// A reader brackets its accesses with an EpochGuard. A writer that unlinks an
// object which readers may still hold hands it to Retire(); the object is
// destroyed only once every guard that was open at the time has closed.
//
// Why epochs rather than the alternatives:
//  - std::atomic<std::shared_ptr> in libstdc++ 12 is not lock-free (it takes
//    a spin lock), and reference counting makes every lookup write a shared
//    cache line, so readers on different cores would contend.
//  - Hazard pointers free sooner but cost a store, a full fence and a
//    re-validation per pointer followed; a lookup follows two or three.
//  - An epoch costs a reader one thread-local store with a fence when the
//    outermost guard opens and a plain store when it closes, whatever it
//    reads in between, and nothing ever blocks a reader.
// The price is that a reader which stays inside a guard delays reclamation
// for everyone, so guards must be short and must never wait on I/O.
//
// Contract:
//  - Guards nest; only the outermost one announces. A guard belongs to the
//    thread that opened it.
//  - Retire() takes ownership. Called inside a guard, the object is queued on
//    the thread and handed over when the outermost guard closes, so a writer
//    never frees anything while it still holds pointers or locks of its own.
//  - Retired objects are destroyed on the retiring thread (right away when no
//    reader is inside a guard), or later on a background reclaimer thread.
//    Their destructors must therefore not assume a particular thread and must
//    not take locks the retiring code may hold; they may Retire() further
//    objects.
//  - Everything here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ostrel {

class EpochDomain;

// Base class of anything that can be handed to Retire(). The two fields are
// the reclaimer's bookkeeping; they cost 16 bytes per object and save an
// allocation per retirement.
class Retirable {
 public:
  Retirable() = default;
  Retirable(const Retirable&) = delete;
  Retirable& operator=(const Retirable&) = delete;
  virtual ~Retirable() = default;

 private:
  friend class EpochDomain;
  Retirable* retiredNext_ = nullptr;
  std::uint64_t retiredEpoch_ = 0;
};

// Pins the current epoch for the lifetime of the guard: no object retired
// after the guard opened is destroyed before it closes.
class EpochGuard {
 public:
  EpochGuard();
  ~EpochGuard();
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;
};

// Constructs the process-wide reclaimer if needed. An object whose destructor
// retires (a lock-free structure with static storage duration) calls this in
// its constructor so that the reclaimer is destroyed after it.
void EnsureEpochReclaimer();

// Destroys `object` once no reader can still hold a pointer to it. The caller
// must already have made it unreachable for new readers.
void Retire(std::unique_ptr<Retirable> object);

// Blocks until every object retired before the call has been destroyed. For
// tests and orderly shutdown; must not be called inside a guard (it would
// wait for itself).
void ReclaimRetired();

// Objects retired and not yet destroyed, process-wide. Objects queued inside
// a still-open guard are not counted.
std::size_t RetiredPendingCount();

// True while the calling thread is inside a guard.
bool InsideEpochGuard();

// Announcement slots allocated so far; a slot is reused once its thread has
// exited, so this tracks the peak number of threads that used guards.
std::size_t EpochThreadSlotCount();

}  // namespace ostrel
