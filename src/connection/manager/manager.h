#pragma once

// Manager: every link of the node. It owns the listeners of the transports,
// the sessions to each peer (direct and relayed), the stream registry, and
// the wiring to the token manager, the configuration, the discovery provider
// and the event bus. The controller and the packet loops use it through
// types::ConnectionManager; the controller also calls the Set* operations and
// ListenWithOptions.
//
// Where each part lives:
//   manager.cpp          construction, wiring, session lookup, queries
//   listen.cpp           listeners, accept loops, StopListen / StopAllListeners
//   inbound.cpp          accepted connection -> handshake -> session
//   stream_dispatch.cpp  accepted streams (kind byte) and control messages
//   session_loop.cpp     a session's accept loop and what happens when it ends
//   direct_sessions.cpp  the per-peer set of direct sessions, promotion, probes
//   connect.cpp          outbound connect, dialAndHandshake, Disconnect, status
//   route_filters.cpp    addresses inside routed ranges (never dialled/accepted)
//   send_path.cpp        SendZeroCopy / SendBatch
//   ping.cpp             ping, pong, RTT samples, PingStreams
//
// Which session carries a peer's traffic: `peerSessions_` holds the peer's
// current session; getOrCreateSession prefers the fastest direct session with
// a recent round trip, then a relayed current session, then the relayed
// standby. The send path normally skips all of this and takes the stream
// registry's best data stream with one atomic load.
//
// Threads: one accept loop per listener, one handler thread per accepted
// connection (handshake and session set-up), one accept loop per session with
// a thread per accepted stream, each stream's two loops, the probes of new
// direct sessions, and the attempts of a connect run. `wg_` counts the accept
// loops, the inbound handlers and the session accept loops so that
// StopAllListeners can wait for them; the destructor waits for every thread
// the manager started.
//
// Locks: `mu_` guards the wiring fields and listener changes and is held only
// for short updates and lookups (the listen call included); under it the
// manager may take the stream manager's lock, never the other way round. The
// session tables are concurrent maps read without `mu_`. A direct session
// set's own lock guards only its map; sessions are closed, streams removed
// and log lines written after it is released.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/manager.h"
#include "base/call_gate.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/prefix.h"
#include "base/single_flight.h"
#include "base/task_set.h"
#include "base/time.h"
#include "base/wait_group.h"
#include "buffer/buffer.h"
#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "config/config_manager.h"
#include "connection/handshake.h"
#include "connection/manager/fallback_log.h"
#include "connection/session.h"
#include "connection/stream_context.h"
#include "connection/stream_manager.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/logger.h"
#include "transport/conn_pool.h"
#include "transport/transport.h"
#include "types/connection_manager.h"
#include "types/provider_service.h"
#include "xmap/map.h"

namespace ostrel::connection {

// What a manager is built with beyond its collaborators; tests shorten the
// waits.
struct ManagerOptions {
  HandshakeTimeouts handshake;
  Duration tcpDialTimeout = std::chrono::seconds(5);
  // How long StopAllListeners waits for the counted threads.
  Duration stopWait = std::chrono::seconds(5);
  // How long a new direct session's probe waits for its first pong, and how
  // often it looks.
  Duration probeTimeout = std::chrono::seconds(2);
  Duration probeInterval = std::chrono::milliseconds(50);
  // The wall clock of ping stamps, RTT ages and the fallback log limiter.
  std::function<WallClock::time_point()> wallNow = [] { return WallClock::now(); };
};

// One listener and its accept loop.
struct ListenerInfo {
  std::shared_ptr<net::Listener> listener;
  std::string protocol;
  // The address the listener actually bound, as it reports it.
  std::string address;
  // A root of its own (not a child of the manager's): StopListen cancels it.
  ContextPtr ctx;
};

// All live direct sessions of one peer, by session number.
struct DirectSessionSet {
  std::shared_mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // guarded by mu
};

// A session while choosing which to evict from a full direct set.
struct EvictionCandidate {
  std::uint64_t id = 0;
  std::shared_ptr<Session> session;
};

// What one connection attempt of a connect run came to.
struct AttemptResult {
  std::string addr;  // the address as listed, or the relay server address
  bool success = false;
  std::optional<Error> err;
};

// A session produced by one attempt of a connect run.
struct ConnectResult {
  std::shared_ptr<Session> session;
  std::optional<Error> err;
  // "tcp://10.0.0.2:4001", or "relay://" + the relay server address.
  std::string source;
};

class Manager final : public types::ConnectionManager,
                      public std::enable_shared_from_this<Manager> {
  struct Passkey {};

 public:
  // Gets every inbound data packet (window 0..16+L, packet at offset 16);
  // returns true when it kept the buffer (moved it out).
  using InboundHandler = std::function<bool(buffer::Buffer& packet)>;
  using AddressFilter = std::function<bool(std::string_view fullAddress)>;

  // `ctx` may be null (a never-cancelled root); `inbound` may be empty (keeps
  // nothing).
  static std::shared_ptr<Manager> NewManager(ContextPtr ctx,
                                             std::shared_ptr<auth::AuthManager> authManager,
                                             std::shared_ptr<buffer::WaitPool> packetPool,
                                             InboundHandler inbound, ManagerOptions options = {});

  Manager(Passkey, ContextPtr ctx, std::shared_ptr<auth::AuthManager> authManager,
          std::shared_ptr<buffer::WaitPool> packetPool, InboundHandler inbound,
          ManagerOptions options);
  // Stops the listeners, closes every session and waits for every thread the
  // manager started.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- types::ConnectionManager ---------------------------------------------
  void AddExternalAddress(std::string_view protocol, std::string_view address) override;
  Status Connect(const std::string& peerId, const config::PeerConfig& peer) override;
  Status Disconnect(const std::string& peerId) override;
  std::vector<std::string> GetListenAddresses() override;
  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) override;
  std::vector<std::string> GetRelayAddresses() override;
  bool IsConnected(const std::string& peerId) override;
  bool IsRelayOnly(const std::string& peerId) override;
  std::vector<std::string> ListConnections() override;
  Status Listen(const std::string& protocol, const std::string& address) override;
  Result<Duration> Ping(const std::string& peerId, Duration timeout) override;
  void PingStreams() override;
  Status SendBatch(const std::string& peerId, std::span<buffer::Buffer* const> buffers,
                   std::span<const std::int64_t> offsets,
                   std::span<const std::int64_t> lengths) override;
  Status SendZeroCopy(const std::string& peerId, buffer::Buffer& buffer, std::int64_t offset,
                      std::int64_t length) override;
  Status StartHolePunch(const std::string& peerId) override;
  Status StopAllListeners() override;
  Status StopListen(const std::string& protocol) override;
  Status UpdateRelayConnections(const std::vector<std::string>& addresses) override;

  // --- wiring by the controller ----------------------------------------------
  Status ListenWithOptions(const std::string& protocol, const std::string& address,
                           bool fallbackToSystemPort);
  void SetProvider(std::shared_ptr<types::ProviderService> provider);
  void SetLocalNodeID(std::string nodeId);
  void SetAddressFilterFunc(AddressFilter filter);
  void SetConfigManager(std::shared_ptr<config::ConfigManager> configManager);
  void SetEventBus(std::shared_ptr<eventbus::EventBus> bus);

  // The address the protocol's listener bound ("127.0.0.1:40123"), if any.
  std::optional<std::string> ListenerAddress(const std::string& protocol) const;
  StreamManager& Streams() { return *streamManager_; }

  // --- the manager's own operations -----------------------------------------
  // Used across its files and by its tests; not for other components.

  // The transport for `protocol`, or "transport protocol %s not supported".
  Result<std::shared_ptr<transport::Transport>> getTransport(const std::string& protocol) const;
  // A shared transport connection to a full address, dialled when the pool
  // has none.
  Result<transport::ConnPool::ConnPtr> getTransportConn(const std::string& fullAddress);
  // The session to use for the peer: the best direct session with a recent
  // round trip; else the current session if it is active and relayed; else
  // the active relayed standby; else null.
  std::shared_ptr<Session> getOrCreateSession(const std::string& peerId);
  // The session's number, assigned from the sequence (first 1) while still 0;
  // 0 for a null session.
  std::uint64_t ensureSessionID(const std::shared_ptr<Session>& session);

  // Accepted links (inbound.cpp, stream_dispatch.cpp).
  void handleInboundConnection(std::unique_ptr<net::Conn> conn, std::string protocol);
  Status handleStreamWithSession(const std::string& peerId, const std::shared_ptr<Session>& session,
                                 std::shared_ptr<yamux::Stream> stream);
  Status handleIncomingStreamGeneric(const std::string& peerId,
                                     const std::shared_ptr<Session>& session,
                                     std::shared_ptr<yamux::Stream> stream);
  // The control handler of the stream registry; never keeps the buffer.
  bool handlePacketFromStream(const std::shared_ptr<StreamContext>& stream,
                              buffer::Buffer& message);

  // A session's accept loop on a thread of its own, with the end-of-session
  // handling (session_loop.cpp).
  void runAcceptStreamLoop(const std::string& peerId, const std::shared_ptr<Session>& session);

  // Direct session set (direct_sessions.cpp).
  std::optional<Duration> recentDirectSessionRTT(const std::shared_ptr<Session>& session,
                                                 WallClock::time_point now) const;
  bool shouldPromoteDirectSession(const std::shared_ptr<Session>& current,
                                  const std::shared_ptr<Session>& candidate,
                                  WallClock::time_point now) const;
  void addDirectSession(const std::string& peerId, const std::shared_ptr<Session>& session);
  void removeDirectSession(const std::string& peerId, const std::shared_ptr<Session>& session);
  std::shared_ptr<Session> pickAnotherDirect(const std::string& peerId,
                                             const std::shared_ptr<Session>& exclude);
  std::shared_ptr<Session> getActiveDirectSession(const std::string& peerId);
  void registerRelaySession(const std::string& peerId, const std::shared_ptr<Session>& session);
  void setActiveSession(const std::string& peerId, const std::shared_ptr<Session>& session);
  void startDirectSessionProbe(const std::string& peerId, const std::shared_ptr<Session>& session);
  void closeStaleClientDirectSessions(const std::string& peerId,
                                      const std::vector<std::string>& fullAddrs);

  // Outbound (connect.cpp).
  Status connectInternal(const std::string& peerId, const config::PeerConfig& peer);
  Result<std::shared_ptr<Session>> dialAndHandshake(const std::string& peerId,
                                                    const std::string& fullAddress);
  // Every routed range of the configuration.
  std::vector<net::IpNet> getRouteCIDRs() const;

  // The send path's way to a data stream when the peer has no best one: the
  // peer's usable session and a data stream opened or reused on it, with
  // the rate-limited debug lines of operation `op` ("SendZeroCopy") under
  // the limiter keys `keyPrefix` ("sendzerocopy"); `packets` describes the
  // packets for those lines and runs only when one is written (send_path.cpp).
  Result<std::shared_ptr<StreamContext>> fallbackDataStream(
      const std::string& peerId, std::string_view op, std::string_view keyPrefix,
      const std::function<std::string()>& packets);

  // Ping and pong (ping.cpp).
  Status sendPingToStream(const std::shared_ptr<StreamContext>& stream);
  Status sendPongToStream(const std::shared_ptr<StreamContext>& stream, std::uint64_t stamp);
  void handlePing(const std::shared_ptr<StreamContext>& stream, std::span<const std::uint8_t> msg);
  void handlePong(const std::shared_ptr<StreamContext>& stream, std::span<const std::uint8_t> msg);

  // The session tables, for the manager's own files and its tests.
  xmap::Map<std::string, std::shared_ptr<Session>>& peerSessions() { return peerSessions_; }
  xmap::Map<std::string, std::shared_ptr<Session>>& relayPeerSessions() {
    return relayPeerSessions_;
  }
  xmap::Map<std::string, std::shared_ptr<DirectSessionSet>>& directPeerSessions() {
    return directPeerSessions_;
  }
  // The queue of each peer's waiting Ping.
  xmap::Map<std::string, std::shared_ptr<Chan<Duration>>>& pingChannels() { return pingChannels_; }
  // How many Connect calls for the peer are inside the shared run now.
  std::size_t connectCallers(const std::string& peerId) const {
    return connectGroup_.Callers(peerId);
  }
  const ManagerOptions& options() const { return options_; }
  WallClock::time_point wallNow() const { return options_.wallNow(); }
  const logger::Logger& log() const { return log_; }

 private:
  // A handshaker with the current local node ID and the configuration's
  // private key.
  Handshaker makeHandshaker() const;
  // The accept loop of one listener (listen.cpp).
  void acceptLoop(std::shared_ptr<ListenerInfo> info);
  // Starts `body` on a thread the destructor joins.
  void startThread(std::function<void()> body) { tasks_->Spawn(std::move(body)); }
  // The emitters, read under mu_ (absent until SetEventBus).
  void emitPeerConnected(const std::string& peerId);
  void emitPeerDisconnected(const std::string& peerId);
  void emitExternalAddressDiscovered(const std::string& source, const std::string& address);

  const ManagerOptions options_;
  const ContextPtr ctx_;
  xmap::Map<std::string, std::shared_ptr<Session>> peerSessions_;
  xmap::Map<std::string, std::shared_ptr<Session>> relayPeerSessions_;
  xmap::Map<std::string, std::shared_ptr<DirectSessionSet>> directPeerSessions_;
  std::atomic<std::uint64_t> sessionSeq_{0};

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<transport::Transport>> transports_;  // guarded by mu_
  const std::shared_ptr<auth::AuthManager> authManager_;
  std::shared_ptr<types::ProviderService> provider_;      // guarded by mu_
  std::shared_ptr<config::ConfigManager> configManager_;  // guarded by mu_
  std::string localNodeID_;                               // guarded by mu_
  xmap::Map<std::string, std::shared_ptr<ListenerInfo>> listeners_;
  const InboundHandler inboundHandlerZeroCopy_;
  std::shared_ptr<eventbus::EventBus> eventBus_;  // guarded by mu_
  std::optional<eventbus::TypedEmitter<event::EvtPeerConnected>> emitPeerConnected_;
  std::optional<eventbus::TypedEmitter<event::EvtPeerDisconnected>> emitPeerDisconnected_;
  std::optional<eventbus::TypedEmitter<event::EvtExternalAddressDiscovered>>
      emitExternalAddrDiscovered_;   // the three guarded by mu_
  AddressFilter addressFilterFunc_;  // guarded by mu_

  SingleFlight<std::string, Status> connectGroup_;
  WaitGroup wg_;
  const std::shared_ptr<buffer::BytePool> bufPool_;
  const std::shared_ptr<buffer::WaitPool> packetPool_;
  logger::Logger log_;
  FallbackLogs fallbackLogs_;
  xmap::Map<std::string, std::shared_ptr<Chan<Duration>>> pingChannels_;
  // The node's own links to relay servers, and which one carries each peer's
  // relayed session; filled by the relay client.
  xmap::Map<std::string, std::shared_ptr<Session>> peerRelayMap_;
  // Full addresses announced by AddExternalAddress (a set).
  xmap::Map<std::string, bool> externalAddresses_;
  transport::ConnPool transportConnPool_;
  std::unique_ptr<StreamManager> streamManager_;

  // Every thread the manager starts (accept loops, inbound handlers, session
  // loops, probes, connect attempts); the destructor joins them.
  const std::shared_ptr<TaskSet> tasks_;
  // Sessions run stream handlers on threads of their own; this gate lets
  // the destructor wait until none of them is inside the manager.
  const std::shared_ptr<CallGate> streamHandlerGate_ = std::make_shared<CallGate>();
};

}  // namespace ostrel::connection
