/*
 * Keeps per peer the live stream contexts of each kind in copy-on-write tables, opens streams over
 * sessions, and tears them down. Each table maps stream IDs to contexts and is replaced whole
 * under mu_, so readers load a snapshot without the lock. GetOrCreateStream reuses an active
 * stream of the same session or opens one, writes its kind byte, registers it, starts its loops
 * and a detached reader thread that runs ProcessReadCh until the stream's token ends and then
 * unregisters it. Removal gathers work under mu_ but closes, logs and emits afterwards.
 */
#include "connection/stream_manager.h"

#include <algorithm>
#include <any>
#include <thread>
#include <utility>

#include "eventbus/event/events.h"
#include "logger/setup.h"

namespace ostrel::connection {
namespace {

// Defaults that never take the buffer, so every message or packet is dropped and goes back to its
// pool.
bool keepNoControlMessage(const std::shared_ptr<StreamContext>&, buffer::Buffer&) {
  return false;
}

bool keepNoPacket(const std::string&, buffer::Buffer&) {
  return false;
}

}  // namespace

StreamManager::StreamManager(ContextPtr ctx, std::shared_ptr<buffer::BytePool> byte_pool,
                             std::shared_ptr<buffer::WaitPool> packet_pool,
                             ControlHandler control_handler, DataHandler data_handler)
    : ctx_(WithCancel(ctx ? ctx : Background())),
      log_(logger::NewLogger("stream_manager")),
      bufPool_(byte_pool ? std::move(byte_pool) : buffer::NewBytePool()),
      packetPool_(packet_pool ? std::move(packet_pool) : buffer::NewPacketPool()),
      controlHandler_(control_handler ? std::move(control_handler)
                                      : ControlHandler(keepNoControlMessage)),
      dataHandler_(data_handler ? std::move(data_handler) : DataHandler(keepNoPacket)) {}

StreamManager::~StreamManager() {
  // Ends every stream made here, so the ProcessReadCh threads return.
  ctx_->Cancel();
  // Reader threads capture this, so the manager must outlive them.
  readers_.Wait();
}

void StreamManager::SetEventBus(std::shared_ptr<eventbus::EventBus> bus) {
  std::lock_guard lock(mu_);
  eventBus_ = std::move(bus);
  // Cleared first, so a null bus or a bus without this emitter leaves no stale emitter behind.
  emitStreamDisconnect_ = nullptr;
  if (!eventBus_) return;
  if (auto emitter = eventBus_->Emitter<event::EvtStreamDisconnected>()) {
    emitStreamDisconnect_ = emitter->untyped();
  }
}

StreamManager::TableMap* StreamManager::tablesFor(StreamKind kind) {
  switch (kind) {
    case kStreamKindControl: return &controlStreams_;
    case kStreamKindData: return &dataStreams_;
    default: return nullptr;
  }
}

const StreamManager::TableMap* StreamManager::tablesFor(StreamKind kind) const {
  return const_cast<StreamManager*>(this)->tablesFor(kind);
}

StreamTable StreamManager::StreamsOf(const std::string& peer, StreamKind kind) const {
  const TableMap* tables = tablesFor(kind);
  if (tables == nullptr) return {};
  std::optional<StreamTablePtr> table = tables->Load(peer);
  // Returns a copy of the snapshot, which stays usable after the table is replaced.
  return table ? **table : StreamTable{};
}

std::shared_ptr<StreamContext> StreamManager::CreateStreamContext(const std::string& peer,
                                                                  std::shared_ptr<Session> session,
                                                                  std::shared_ptr<net::Conn> stream,
                                                                  std::uint32_t stream_id,
                                                                  StreamKind kind) {
  auto context =
      std::make_shared<StreamContext>(ctx_, peer, std::move(session), std::move(stream), stream_id,
                                      kind, dataHandler_, bufPool_, packetPool_);
  storeStream(context);
  return context;
}

void StreamManager::storeStream(const std::shared_ptr<StreamContext>& stream) {
  TableMap* tables = tablesFor(stream->Kind());
  if (tables == nullptr) return;
  {
    std::lock_guard lock(mu_);
    std::optional<StreamTablePtr> current = tables->Load(stream->PeerID());
    // The current table is copied and the copy published, so snapshots held by readers never
    // change; an existing entry with the same stream ID is replaced.
    auto next =
        current ? std::make_shared<StreamTable>(**current) : std::make_shared<StreamTable>();
    (*next)[stream->StreamID()] = stream;
    tables->Store(stream->PeerID(), std::move(next));
  }
  // Runs after mu_ has been released.
  if (stream->Kind() == kStreamKindData) UpdateBestDataStream(stream->PeerID());
}

Result<std::shared_ptr<StreamContext>> StreamManager::GetOrCreateStream(
    const std::string& peer, const std::shared_ptr<Session>& session, StreamKind kind) {
  // Checked before opening, so that no stream is opened only to be closed.
  if (!IsValidStreamKind(kind)) return Failf("invalid stream kind: {}", kind);

  // tablesFor is non-null here because the kind passed IsValidStreamKind. A stream is reused only
  // if it is active and belongs to this very session object.
  if (std::optional<StreamTablePtr> table = tablesFor(kind)->Load(peer)) {
    for (const auto& [id, stream] : **table) {
      if (stream->IsActive() && stream->GetSession() == session) return stream;
    }
  }

  // Without a session no stream is opened, and an error is returned instead.
  if (!session) {
    return Fail(Wrap(Error("session is closed", ErrorKind::kClosed), "failed to open stream"));
  }
  Result<std::shared_ptr<yamux::Stream>> opened = session->OpenStream();
  if (!opened) return Fail(Wrap(std::move(opened.error()), "failed to open stream"));
  std::shared_ptr<yamux::Stream> stream = std::move(*opened);

  const std::uint8_t kindByte = kind;
  // The accepting side reads the kind byte before anything else. On failure the opened stream is
  // closed so it is not left open on the session.
  if (auto written = stream->Write({&kindByte, 1}); !written) {
    (void)stream->Close();
    return Fail(Wrap(std::move(written.error()), kind == kStreamKindControl
                                                     ? "failed to write control stream kind"
                                                     : "failed to write data stream kind"));
  }

  const std::uint32_t streamId = stream->StreamID();
  std::shared_ptr<StreamContext> context =
      CreateStreamContext(peer, session, std::move(stream), streamId, kind);
  context->StartLoops();
  // Counted before the thread starts, so the destructor's Wait cannot miss it.
  readers_.Add();
  // The thread holds its own copy of the context while it reads; the reset comes before Done, so
  // the destructor never returns while this thread still holds the context.
  std::thread([this, peer, context]() mutable {
    ProcessReadCh(peer, context);
    context.reset();
    readers_.Done();
  }).detach();
  return context;
}

void StreamManager::ProcessReadCh(const std::string& peer,
                                  const std::shared_ptr<StreamContext>& stream) {
  if (!stream) return;
  Chan<buffer::Buffer>* readCh = stream->ReadCh();
  // Data streams have no read queue, so their thread only waits for the token to end.
  if (stream->Kind() == kStreamKindControl && readCh != nullptr) {
    for (;;) {
      // Fails once the queue is closed or the stream's token is cancelled, which ends the loop.
      Result<buffer::Buffer> message = readCh->Recv(*stream->Context());
      if (!message) break;
      // A buffer the handler did not take goes back to its pool here.
      controlHandler_(stream, *message);
    }
  } else {
    stream->Context()->Wait();
  }
  // Runs however the stream ended. If another removal path already took the ID out, RemoveStream
  // finds nothing and emits no second event.
  RemoveStream(peer, stream->StreamID(), stream->Kind());
}

void StreamManager::RemoveStream(const std::string& peer, std::uint32_t stream_id,
                                 StreamKind kind) {
  TableMap* tables = tablesFor(kind);
  if (tables == nullptr) return;
  bool removed = false;
  std::vector<std::string> logLines;
  eventbus::EmitterPtr emitter;
  {
    std::lock_guard lock(mu_);
    std::optional<StreamTablePtr> current = tables->Load(peer);
    // Only an ID still in the table counts as removed, and only then is an event emitted.
    if (current && (*current)->contains(stream_id)) {
      removed = true;
      auto next = std::make_shared<StreamTable>(**current);
      next->erase(stream_id);
      StreamTablePtr published;
      // An empty table is deleted rather than stored, so Load finds nothing for a peer with no
      // streams. published stays null and is passed on like that.
      if (next->empty()) {
        tables->Delete(peer);
      } else {
        published = std::move(next);
        tables->Store(peer, published);
      }
      if (kind == kStreamKindData) {
        dataTableChangedLocked(peer, published, WallClock::now(), logLines);
      }
    }
    // Copied under the lock, so a concurrent SetEventBus cannot change it between here and the
    // emit.
    emitter = emitStreamDisconnect_;
  }
  writeLogLines(logLines);
  // The stream itself is not closed here, only unregistered.
  if (removed) emitDisconnected(emitter, peer, stream_id, kind);
}

void StreamManager::removeSessionStreamsLocked(const std::string& peer,
                                               const std::shared_ptr<Session>& session,
                                               StreamKind kind, std::vector<Removed>& removed,
                                               std::vector<std::string>& logLines) {
  TableMap* tables = tablesFor(kind);
  // The caller holds mu_, and tablesFor is non-null because only the two valid kinds are passed
  // in.
  std::optional<StreamTablePtr> current = tables->Load(peer);
  if (!current) return;
  auto next = std::make_shared<StreamTable>();
  const std::size_t before = removed.size();
  for (const auto& [id, stream] : **current) {
    if (stream->GetSession() == session) {
      removed.push_back({stream, id, kind});
    } else {
      next->emplace(id, stream);
    }
  }
  // No stream matched, so the table is left as it is and nothing is republished.
  if (removed.size() == before) return;
  StreamTablePtr published;
  if (next->empty()) {
    tables->Delete(peer);
  } else {
    published = std::move(next);
    tables->Store(peer, published);
  }
  if (kind == kStreamKindData) dataTableChangedLocked(peer, published, WallClock::now(), logLines);
}

void StreamManager::RemoveStreamsForSession(const std::string& peer,
                                            const std::shared_ptr<Session>& session) {
  // A null session returns at once, so streams that hold no session are never matched here.
  if (!session) return;
  std::vector<Removed> removed;
  std::vector<std::string> logLines;
  eventbus::EmitterPtr emitter;
  {
    std::lock_guard lock(mu_);
    removeSessionStreamsLocked(peer, session, kStreamKindControl, removed, logLines);
    removeSessionStreamsLocked(peer, session, kStreamKindData, removed, logLines);
    emitter = emitStreamDisconnect_;
  }
  writeLogLines(logLines);
  // Each Close waits for that stream's loops, so closing happens after mu_ is released.
  finishRemoval(peer, removed, emitter);
}

void StreamManager::RemoveAllStreams(const std::string& peer) {
  std::optional<StreamTablePtr> control;
  std::optional<StreamTablePtr> data;
  eventbus::EmitterPtr emitter;
  {
    std::lock_guard lock(mu_);
    control = controlStreams_.LoadAndDelete(peer);
    data = dataStreams_.LoadAndDelete(peer);
    // The best-stream entry is dropped directly, so this path produces no log lines.
    bestDataStreams_.Delete(peer);
    emitter = emitStreamDisconnect_;
  }
  std::vector<Removed> removed;
  for (const auto* table : {&control, &data}) {
    if (!*table) continue;
    // table points to an optional holding a table pointer, hence the three dereferences.
    for (const auto& [id, stream] : ***table)
      removed.push_back({stream, id, stream->Kind()});
  }
  finishRemoval(peer, removed, emitter);
}

void StreamManager::finishRemoval(const std::string& peer, const std::vector<Removed>& removed,
                                  const eventbus::EmitterPtr& emitter) const {
  for (const Removed& r : removed) {
    // Once a stream is closed, its reader thread calls RemoveStream, which finds the ID already
    // gone and emits nothing more.
    r.stream->Close();
    emitDisconnected(emitter, peer, r.streamId, r.kind);
  }
}

void StreamManager::emitDisconnected(const eventbus::EmitterPtr& emitter, const std::string& peer,
                                     std::uint32_t streamId, StreamKind kind) const {
  if (!emitter) return;
  // Fails only once the bus is closed, when nobody listens any more.
  (void)eventbus::TypedEmitter<event::EvtStreamDisconnected>(emitter).Emit(
      {.peerId = peer, .streamId = streamId, .kind = kind, .time = WallClock::now()});
}

void StreamManager::IterateControlStreams(
    const std::string& peer,
    const std::function<bool(const std::shared_ptr<StreamContext>&)>& visit) const {
  // Tables are immutable, so the snapshot stays consistent while the visitor
  // runs, whatever it does to the registry.
  std::optional<StreamTablePtr> table = controlStreams_.Load(peer);
  if (!table) return;
  for (const auto& [id, stream] : **table) {
    // The visitor returns false to stop the walk early.
    if (!visit(stream)) return;
  }
}

PeerConnectionInfo StreamManager::GetPeerConnectionInfo(const std::string& peer) {
  PeerConnectionInfo info;
  // Read separately from the table loaded below, so the two may come from different moments.
  info.bestStream = GetBestDataStream(peer);
  std::optional<StreamTablePtr> table = dataStreams_.Load(peer);
  if (!table) return info;
  for (const auto& [id, stream] : **table) {
    if (!stream->IsActive()) continue;
    const std::shared_ptr<Session> session = stream->GetSession();
    if (!session) continue;
    std::string addr = session->SessionRemoteAddr();
    // Streams without a remote address are skipped, and several streams over one address give one
    // entry.
    if (addr.empty()) continue;
    if (std::find(info.activeAddrs.begin(), info.activeAddrs.end(), addr) ==
        info.activeAddrs.end()) {
      info.activeAddrs.push_back(std::move(addr));
    }
  }
  return info;
}

void StreamManager::writeLogLines(const std::vector<std::string>& lines) const {
  // Lines are gathered under mu_ and written here, after the lock has been released.
  for (const std::string& line : lines)
    log_.Infof("{}", line);
}

}  // namespace ostrel::connection
