#pragma once

// Shares one transport connection per address between several users (the
// relay client keeps one link per relay server this way). The first GetConn
// for an address dials; later ones share the connection and count as users;
// the last ReleaseConn, or any CloseConn, closes it and runs the actions
// registered for it. The next GetConn after that dials afresh.
//
// Addresses are keys as the caller wrote them ("tcp://10.0.0.1:4001"); the
// pool does not parse them.
//
// Thread-safety: every member may be called from any thread. Dial and close
// actions run with no pool lock held, so they may call back into the pool.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "logger/logger.h"

namespace ostrel::transport {

class ConnPool {
 public:
  using ConnPtr = std::shared_ptr<net::Conn>;
  using DialFunc = std::function<Result<ConnPtr>()>;
  using CloseAction = std::function<void()>;

  ConnPool();
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The shared connection for `address`, dialling it with `dial` when there
  // is none; the caller becomes one of its users. Two callers that both find
  // no connection both dial: the second to finish closes its own and shares
  // the first one's.
  Result<ConnPtr> GetConn(std::string_view address, const DialFunc& dial);

  // One user stops using the connection; the last one closes it as
  // CloseConn does. Unknown addresses are ignored.
  void ReleaseConn(std::string_view address);

  // Closes the connection at once for every user and runs its close actions
  // first, in the order they were registered. Returns the close error; an
  // unknown address is not an error.
  Status CloseConn(std::string_view address);

  // Adds an action to run when the pool closes the connection at `address`.
  // A connection that fails on its own runs nothing until a user releases
  // or closes it.
  void RegisterCloseCallback(std::string_view address, CloseAction action);

  // A user saw the connection at `address` fail. The pool forgets it, so
  // that the next GetConn dials a new one, and runs its close actions, so
  // that whatever was registered against it is still cleaned up exactly
  // once. The connection is closed too, to free its socket now rather than
  // when the last holder lets go; the error of closing a dead connection is
  // expected and dropped. Remaining users' later ReleaseConn or CloseConn
  // calls for the address apply to whatever entry it has by then.
  void NotifyConnClosed(std::string_view address);

 private:
  struct Entry {
    std::mutex mu;
    ConnPtr conn;  // null once the pool closed it
    int refCount = 0;
    std::vector<CloseAction> onClose;
  };

  // What CloseConn takes out of an entry to finish without locks.
  struct Taken {
    ConnPtr conn;
    std::vector<CloseAction> onClose;
  };

  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::shared_ptr<Entry>, StringHash, std::equal_to<>>;

  std::shared_ptr<Entry> findShared(std::string_view address) const;
  // Removes the entry for `address` and empties it. Given `expected` (the
  // last user's release), only that entry goes, and only while it still has
  // no user: a GetConn that came in between keeps it alive.
  std::optional<Taken> take(std::string_view address, const Entry* expected = nullptr);
  // Runs the close actions, then closes the connection; logs a close error
  // and returns it.
  Status finishClose(std::string_view address, Taken& taken);
  static void runCloseActions(std::vector<CloseAction>& actions);

  mutable std::shared_mutex mu_;
  Map pools_;  // guarded by mu_; every entry in it holds a connection

  logger::Logger log_;
};

}  // namespace ostrel::transport
