/*
 * Keeps one shared connection per address key, in a map of entries that each carry their own
 * mutex, user count and close actions. The map's shared_mutex guards which entries exist, and each
 * entry's mutex guards its contents; both are always taken in that order. GetConn dials with no
 * lock held and then checks the map again. Every removal goes through take, which empties and
 * erases the entry under the write lock. finishClose then runs the close actions and closes the
 * connection with no lock held.
 */
#include "transport/conn_pool.h"

#include <utility>

#include "logger/setup.h"

namespace ostrel::transport {
namespace {

Failure emptyAddress() {
  return Fail(Error("address cannot be empty", ErrorKind::kInvalidArgument));
}

}  // namespace

ConnPool::ConnPool() : log_(logger::NewLogger("conn_pool")) {}

std::shared_ptr<ConnPool::Entry> ConnPool::findShared(std::string_view address) const {
  std::shared_lock lock(mu_);
  auto it = pools_.find(address);
  return it == pools_.end() ? nullptr : it->second;
}

Result<ConnPool::ConnPtr> ConnPool::GetConn(std::string_view address, const DialFunc& dial) {
  if (address.empty()) {
    log_.Warn("GetConn called with empty address");
    return emptyAddress();
  }
  {
    // A reader is enough: an entry leaves the map only under the write lock,
    // and its count has a lock of its own.
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) {
      Entry& entry = *it->second;
      std::lock_guard entryLock(entry.mu);
      if (entry.conn) {
        ++entry.refCount;
        return entry.conn;
      }
    }
  }

  // The dial runs with no lock held, so a slow dial blocks no other address and the dial function
  // may call back into the pool.
  auto dialed = dial();
  // A dial that succeeds with nothing would leave an entry without a
  // connection, which every other operation takes to mean "closed".
  if (dialed && *dialed == nullptr) dialed = Fail(Error("dial returned no connection"));
  if (!dialed) {
    log_.Errorf("Failed to dial: addr={}, error={}", address, dialed.error());
    return Fail(Wrapf(std::move(dialed.error()), "failed to dial {}", address));
  }
  ConnPtr fresh = std::move(*dialed);

  ConnPtr shared;
  {
    // A write lock is needed because this branch may insert. The map is checked again because
    // another caller may have added a connection during the dial.
    std::unique_lock lock(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) {
      Entry& entry = *it->second;
      std::lock_guard entryLock(entry.mu);
      if (entry.conn) {
        ++entry.refCount;
        shared = entry.conn;
      }
    }
    if (!shared) {
      auto entry = std::make_shared<Entry>();
      entry->conn = fresh;
      entry->refCount = 1;
      // insert_or_assign replaces any entry for the key that was found without a connection.
      pools_.insert_or_assign(std::string(address), std::move(entry));
      return fresh;
    }
  }
  // Another caller's dial finished first; ours is surplus.
  (void)fresh->Close();
  return shared;
}

void ConnPool::ReleaseConn(std::string_view address) {
  if (address.empty()) {
    log_.Warn("ReleaseConn called with empty address");
    return;
  }
  // Holding the entry by shared_ptr keeps it alive while its mutex is taken, even if take erases
  // it from the map in the meantime.
  std::shared_ptr<Entry> entry = findShared(address);
  if (!entry) return;
  int remaining = 0;
  {
    std::lock_guard lock(entry->mu);
    if (entry->refCount > 0) --entry->refCount;
    remaining = entry->refCount;
  }
  if (remaining != 0) return;

  // Closing the connection of its last user, as CloseConn does; the close
  // error is logged there and has no caller to go to.
  if (auto taken = take(address, entry.get())) (void)finishClose(address, *taken);
}

std::optional<ConnPool::Taken> ConnPool::take(std::string_view address, const Entry* expected) {
  std::unique_lock lock(mu_);
  auto it = pools_.find(address);
  if (it == pools_.end()) return std::nullopt;
  Entry& entry = *it->second;
  // A newer entry for the same address, dialled after NotifyConnClosed, is not the one this
  // release counted against, so it is left alone.
  if (expected != nullptr && &entry != expected) return std::nullopt;
  Taken taken;
  {
    std::lock_guard entryLock(entry.mu);
    // A GetConn that arrived between the release and this lock has raised the count again, so the
    // connection stays open.
    if (expected != nullptr && entry.refCount > 0) return std::nullopt;
    taken.conn = std::move(entry.conn);
    taken.onClose = std::move(entry.onClose);
    // Other holders of the entry's shared_ptr, such as a concurrent ReleaseConn, see an empty
    // entry from here on.
    entry.conn = nullptr;
    entry.onClose.clear();
    entry.refCount = 0;
  }
  pools_.erase(it);
  return taken;
}

void ConnPool::runCloseActions(std::vector<CloseAction>& actions) {
  for (auto& action : actions) {
    if (action) action();
  }
}

Status ConnPool::CloseConn(std::string_view address) {
  if (address.empty()) {
    log_.Warn("CloseConn called with empty address");
    return emptyAddress();
  }
  // Without `expected`, the entry is taken whatever its user count.
  auto taken = take(address);
  if (!taken) return Ok();
  return finishClose(address, *taken);
}

Status ConnPool::finishClose(std::string_view address, Taken& taken) {
  runCloseActions(taken.onClose);
  if (!taken.conn) return Ok();
  if (auto s = taken.conn->Close(); !s) {
    log_.Warnf("Error closing connection: addr={}, error={}", address, s.error());
    return s;
  }
  return Ok();
}

void ConnPool::RegisterCloseCallback(std::string_view address, CloseAction action) {
  if (address.empty()) {
    log_.Warn("RegisterCloseCallback called with empty address");
    return;
  }
  {
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(address); it != pools_.end()) {
      Entry& entry = *it->second;
      std::lock_guard entryLock(entry.mu);
      // Actions attach only to an entry still in the map. After take, a registration finds nothing
      // and only logs a warning.
      entry.onClose.push_back(std::move(action));
      return;
    }
  }
  log_.Warnf("RegisterCloseCallback: connection not found in pool: addr={}", address);
}

void ConnPool::NotifyConnClosed(std::string_view address) {
  if (address.empty()) return;
  auto taken = take(address);
  if (!taken) return;
  runCloseActions(taken->onClose);
  // The close error is dropped, because the connection has already failed.
  if (taken->conn) (void)taken->conn->Close();
}

}  // namespace ostrel::transport
