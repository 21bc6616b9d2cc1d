#pragma once

// StreamManager: the per-peer registry of live streams and of each peer's
// best data stream. The send path asks it for the stream to write a packet
// to, ping and hole punching walk a peer's control streams, and the session
// code removes a session's streams when the session ends.
//
// Layout. Each peer has one table of control streams and one of data streams,
// keyed by the multiplexer's stream number. Tables are immutable once
// published: every change builds a new table under `mu_` and stores it in a
// concurrent map, so readers take a consistent snapshot without any lock.
// Stream numbers are per session, so two sessions of one peer may both have a
// stream 3: registering the second replaces the first in the table (the first
// keeps running, unregistered) and a removal by number removes whatever the
// entry then holds.
//
// The best data stream sits in a per-peer entry that is read and replaced
// atomically; GetBestDataStream reads it without locks or allocation as long
// as the held stream is active and has evidence that it works (see
// best_stream.h), and recomputes it otherwise.
//
// Every removal from a table emits exactly one EvtStreamDisconnected, after
// `mu_` is released.
//
// Thread-safety: every public member may be called from any thread.
// Destroying the manager cancels its token, which ends every stream it
// created, and waits for the threads it started.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/time.h"
#include "base/wait_group.h"
#include "buffer/buffer.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/best_stream.h"
#include "connection/session.h"
#include "connection/stream_context.h"
#include "connection/stream_kind.h"
#include "eventbus/eventbus.h"
#include "logger/logger.h"
#include "xmap/map.h"

namespace ostrel::connection {

// Called with each received control message (type byte + body, a byte-pool
// buffer). Returns true when it took the buffer (moved it out); otherwise the
// buffer goes back to its pool when the call returns.
using ControlHandler =
    std::function<bool(const std::shared_ptr<StreamContext>& stream, buffer::Buffer& message)>;

// How a peer is reached now, as the stream registry sees it.
struct PeerConnectionInfo {
  std::shared_ptr<StreamContext> bestStream;  // null when none qualifies
  // Distinct remote addresses of the sessions under the peer's active data
  // streams, in no defined order.
  std::vector<std::string> activeAddrs;
};

class StreamManager {
 public:
  // `ctx` may be null (a never-cancelled root). Empty handlers keep nothing.
  StreamManager(ContextPtr ctx, std::shared_ptr<buffer::BytePool> byte_pool,
                std::shared_ptr<buffer::WaitPool> packet_pool, ControlHandler control_handler,
                DataHandler data_handler);
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Stream removals are announced on `bus` from now on; null stops them.
  void SetEventBus(std::shared_ptr<eventbus::EventBus> bus);

  // Builds the context for an opened or accepted stream (after its kind
  // byte) and registers it. Starts no loop. A stream of an invalid kind is
  // built but not registered.
  std::shared_ptr<StreamContext> CreateStreamContext(const std::string& peer,
                                                     std::shared_ptr<Session> session,
                                                     std::shared_ptr<net::Conn> stream,
                                                     std::uint32_t stream_id, StreamKind kind);

  // An active stream of `kind` on `session`, opening, registering and
  // starting a new one when there is none. Two callers at once may each open
  // one; both stay registered and usable. Errors: "invalid stream kind: <n>",
  // "failed to open stream: ...", "failed to write control stream kind: ...",
  // "failed to write data stream kind: ...".
  Result<std::shared_ptr<StreamContext>> GetOrCreateStream(const std::string& peer,
                                                           const std::shared_ptr<Session>& session,
                                                           StreamKind kind);

  // Runs on the caller's thread until `stream` ends, handing each received
  // control message to the control handler; then unregisters the stream.
  void ProcessReadCh(const std::string& peer, const std::shared_ptr<StreamContext>& stream);

  // Unregisters whatever the peer's table of `kind` holds under `stream_id`.
  // Does not close it: this is called once the stream has ended.
  void RemoveStream(const std::string& peer, std::uint32_t stream_id, StreamKind kind);
  // Unregisters and closes every stream of the peer on `session` (control
  // streams first).
  void RemoveStreamsForSession(const std::string& peer, const std::shared_ptr<Session>& session);
  // Unregisters and closes all of the peer's streams (control streams
  // first) and forgets its best data stream.
  void RemoveAllStreams(const std::string& peer);

  // Calls `visit` on each of the peer's control streams (a snapshot) until
  // it returns false.
  void IterateControlStreams(
      const std::string& peer,
      const std::function<bool(const std::shared_ptr<StreamContext>&)>& visit) const;

  PeerConnectionInfo GetPeerConnectionInfo(const std::string& peer);

  // The stream the send path should use for `peer`, or null when no data
  // stream has evidence that it works.
  std::shared_ptr<StreamContext> GetBestDataStream(const std::string& peer);
  std::shared_ptr<StreamContext> GetBestDataStreamAt(const std::string& peer,
                                                     WallClock::time_point now);

  // Recomputes and stores the peer's best data stream, logging every change.
  void UpdateBestDataStream(const std::string& peer);
  void UpdateBestDataStreamAt(const std::string& peer, WallClock::time_point now);

  // The peer's registered streams of `kind` (a snapshot; empty when none).
  StreamTable StreamsOf(const std::string& peer, StreamKind kind) const;

 private:
  using StreamTablePtr = std::shared_ptr<const StreamTable>;
  using TableMap = xmap::Map<std::string, StreamTablePtr>;

  // A stream taken out of the registry, to be closed and announced once
  // `mu_` is released.
  struct Removed {
    std::shared_ptr<StreamContext> stream;
    std::uint32_t streamId;
    StreamKind kind;
  };

  TableMap* tablesFor(StreamKind kind);
  const TableMap* tablesFor(StreamKind kind) const;

  void storeStream(const std::shared_ptr<StreamContext>& stream);
  // Takes every stream on `session` out of the peer's table of `kind`.
  void removeSessionStreamsLocked(const std::string& peer, const std::shared_ptr<Session>& session,
                                  StreamKind kind, std::vector<Removed>& removed,
                                  std::vector<std::string>& logLines);
  // After a data table of the peer changed under `mu_`: recompute the best
  // stream from the new table, or forget it when the table is gone.
  void dataTableChangedLocked(const std::string& peer, const StreamTablePtr& table,
                              WallClock::time_point now, std::vector<std::string>& logLines);

  // Selects the peer's best data stream from `table` (null: the peer has no
  // data streams) and stores it. Takes no lock of its own. Returns the log
  // line describing a change, if there was one.
  std::optional<std::string> recomputeBest(const std::string& peer, const StreamTablePtr& table,
                                           WallClock::time_point now);
  void writeLogLines(const std::vector<std::string>& lines) const;

  // Closes the removed streams and announces each removal.
  void finishRemoval(const std::string& peer, const std::vector<Removed>& removed,
                     const eventbus::EmitterPtr& emitter) const;
  void emitDisconnected(const eventbus::EmitterPtr& emitter, const std::string& peer,
                        std::uint32_t streamId, StreamKind kind) const;

  const ContextPtr ctx_;  // parent of every stream's token; cancelled on destruction
  TableMap controlStreams_;
  TableMap dataStreams_;
  // The map's entry for a peer is the holder of its best data stream: read
  // without a lock, replaced atomically, gone when the peer has none.
  xmap::Map<std::string, std::shared_ptr<StreamContext>> bestDataStreams_;

  // Every change of an inner table happens under mu_.
  mutable std::mutex mu_;
  std::shared_ptr<eventbus::EventBus> eventBus_;  // guarded by mu_
  eventbus::EmitterPtr emitStreamDisconnect_;     // guarded by mu_; null without a bus

  logger::Logger log_;
  const std::shared_ptr<buffer::BytePool> bufPool_;
  const std::shared_ptr<buffer::WaitPool> packetPool_;
  const ControlHandler controlHandler_;
  const DataHandler dataHandler_;

  WaitGroup readers_;  // ProcessReadCh threads started by GetOrCreateStream
};

}  // namespace ostrel::connection
