/*
 * Builds the manager, wires its collaborators and answers lookups over the session tables,
 * listeners and transports. The constructor registers the transports and gives the stream registry
 * two callbacks: control messages come back into the manager, and data packets go to the inbound
 * handler. The Set* operations replace wiring fields under mu_, and the emit helpers copy an
 * emitter under mu_ and send outside it. Session lookups read the concurrent maps without mu_. The
 * relay, hole punching and external address operations at the end report what the node supports
 * now.
 */
#include "connection/manager/manager.h"

#include <utility>

#include "logger/setup.h"
#include "transport/address.h"
#include "transport/kcp/transport.h"
#include "transport/tcp/transport.h"
#include "transport/websocket/transport.h"

namespace ostrel::connection {

// Passkey is private, so outside code can only get a manager from here, always owned by a
// shared_ptr as enable_shared_from_this needs.
std::shared_ptr<Manager> Manager::NewManager(ContextPtr ctx,
                                             std::shared_ptr<auth::AuthManager> authManager,
                                             std::shared_ptr<buffer::WaitPool> packetPool,
                                             InboundHandler inbound, ManagerOptions options) {
  return std::make_shared<Manager>(Passkey{}, std::move(ctx), std::move(authManager),
                                   std::move(packetPool), std::move(inbound), std::move(options));
}

Manager::Manager(Passkey, ContextPtr ctx, std::shared_ptr<auth::AuthManager> authManager,
                 std::shared_ptr<buffer::WaitPool> packetPool, InboundHandler inbound,
                 ManagerOptions options)
    : options_(std::move(options)),
      // A child, so that the destructor can end everything the manager
      // started without cancelling the caller's token.
      ctx_(WithCancel(ctx ? ctx : Background())),
      authManager_(std::move(authManager)),
      inboundHandlerZeroCopy_(inbound ? std::move(inbound)
                                      : InboundHandler([](buffer::Buffer&) { return false; })),
      bufPool_(buffer::NewBytePool()),
      packetPool_(std::move(packetPool)),
      log_(logger::NewLogger("connection")),
      tasks_(TaskSet::Create()) {
  transports_["tcp"] = std::make_shared<transport::tcp::Transport>(options_.tcpDialTimeout);
  transports_["ws"] = std::make_shared<transport::websocket::Transport>();
  transports_["wss"] = std::make_shared<transport::websocket::Transport>();
  transports_["kcp"] = std::make_shared<transport::kcp::Transport>();

  // Control messages go to handlePacketFromStream; data packets go straight to the inbound
  // handler, and the data callback ignores its first argument.
  auto control = [this](const std::shared_ptr<StreamContext>& stream, buffer::Buffer& message) {
    return handlePacketFromStream(stream, message);
  };
  auto data = [this](const std::string&, buffer::Buffer& packet) {
    return inboundHandlerZeroCopy_(packet);
  };
  streamManager_ =
      std::make_unique<StreamManager>(ctx_, bufPool_, packetPool_, control, std::move(data));
}

// Order matters: listeners and the known sessions go first, then the cancel, then a second pass
// that closes sessions registered after StopAllListeners took its snapshots, and only then the
// joins.
Manager::~Manager() {
  (void)StopAllListeners();
  // Cancelling the child token ends waits on ctx_, such as an inbound handshake whose cancel hook
  // closes its connection, without touching the caller's token.
  ctx_->Cancel();
  peerSessions_.Range([](const std::string&, const std::shared_ptr<Session>& session) {
    (void)session->Close();
    return true;
  });
  relayPeerSessions_.Range([](const std::string&, const std::shared_ptr<Session>& session) {
    (void)session->Close();
    return true;
  });
  directPeerSessions_.Range([](const std::string&, const std::shared_ptr<DirectSessionSet>& set) {
    // Sessions are copied out under the set's shared lock and closed after it is released, which
    // keeps that lock off the close path.
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::shared_lock lock(set->mu);
      for (const auto& [id, session] : set->sessions)
        sessions.push_back(session);
    }
    for (const auto& session : sessions)
      (void)session->Close();
    return true;
  });
  // This also joins threads that StopAllListeners' bounded wait gave up on.
  tasks_->JoinAll();
  // Every session has ended by now, so the stream handlers still inside
  // return as their streams fail.
  streamHandlerGate_->CloseAndWait();
  // The stream registry's threads call back into this object; they end
  // before anything else goes.
  streamManager_.reset();
}

Status Manager::Listen(const std::string& protocol, const std::string& address) {
  return ListenWithOptions(protocol, address, true);
}

void Manager::SetProvider(std::shared_ptr<types::ProviderService> provider) {
  std::lock_guard lock(mu_);
  provider_ = std::move(provider);
}

void Manager::SetLocalNodeID(std::string nodeId) {
  std::lock_guard lock(mu_);
  localNodeID_ = std::move(nodeId);
}

void Manager::SetAddressFilterFunc(AddressFilter filter) {
  std::lock_guard lock(mu_);
  addressFilterFunc_ = std::move(filter);
}

void Manager::SetConfigManager(std::shared_ptr<config::ConfigManager> configManager) {
  std::lock_guard lock(mu_);
  configManager_ = std::move(configManager);
  if (!configManager_) return;
  auto nat = configManager_->GetNATConfig();
  if (!nat) {
    log_.Warnf("NAT config is nil");
    return;
  }
  // The STUN client rides on the KCP transport's shared socket, which the
  // node does not have yet; until it does, NAT settings change nothing here.
  log_.Debugf("STUN client not initialized: NAT disabled or no STUN servers");
}

void Manager::SetEventBus(std::shared_ptr<eventbus::EventBus> bus) {
  std::lock_guard lock(mu_);
  eventBus_ = std::move(bus);
  // The emitters are cleared first, so a null bus, or one without an emitter for an event, leaves
  // that event unsent rather than sent on the previous bus.
  emitPeerConnected_.reset();
  emitPeerDisconnected_.reset();
  emitExternalAddrDiscovered_.reset();
  if (eventBus_) {
    if (auto e = eventBus_->Emitter<event::EvtPeerConnected>()) emitPeerConnected_.emplace(*e);
    if (auto e = eventBus_->Emitter<event::EvtPeerDisconnected>()) {
      emitPeerDisconnected_.emplace(*e);
    }
    if (auto e = eventBus_->Emitter<event::EvtExternalAddressDiscovered>()) {
      emitExternalAddrDiscovered_.emplace(*e);
    }
  }
  // This call is made while mu_ is held, which is the allowed lock order (mu_, then the stream
  // manager's lock), and it is made for a null bus too.
  streamManager_->SetEventBus(eventBus_);
}

void Manager::emitPeerConnected(const std::string& peerId) {
  std::optional<eventbus::TypedEmitter<event::EvtPeerConnected>> emitter;
  {
    std::lock_guard lock(mu_);
    // The emitter is copied under mu_ and used after the lock is released, so a slow emit never
    // holds mu_.
    emitter = emitPeerConnected_;
  }
  if (emitter) (void)emitter->Emit(event::EvtPeerConnected{peerId, WallClock::now()});
}

void Manager::emitPeerDisconnected(const std::string& peerId) {
  std::optional<eventbus::TypedEmitter<event::EvtPeerDisconnected>> emitter;
  {
    std::lock_guard lock(mu_);
    emitter = emitPeerDisconnected_;
  }
  if (emitter) (void)emitter->Emit(event::EvtPeerDisconnected{peerId, "", WallClock::now()});
}

void Manager::emitExternalAddressDiscovered(const std::string& source, const std::string& address) {
  std::optional<eventbus::TypedEmitter<event::EvtExternalAddressDiscovered>> emitter;
  {
    std::lock_guard lock(mu_);
    emitter = emitExternalAddrDiscovered_;
  }
  if (emitter) {
    (void)emitter->Emit(event::EvtExternalAddressDiscovered{source, address, WallClock::now()});
  }
}

// The map is read without mu_. After a port fallback this is the bound address, not the configured
// one.
std::optional<std::string> Manager::ListenerAddress(const std::string& protocol) const {
  auto info = listeners_.Load(protocol);
  if (!info) return std::nullopt;
  return (*info)->address;
}

Result<std::shared_ptr<transport::Transport>> Manager::getTransport(
    const std::string& protocol) const {
  std::lock_guard lock(mu_);
  auto it = transports_.find(protocol);
  if (it == transports_.end()) return Failf("transport protocol {} not supported", protocol);
  return it->second;
}

Result<transport::ConnPool::ConnPtr> Manager::getTransportConn(const std::string& fullAddress) {
  auto parsed = transport::ParseAddress(fullAddress);
  if (!parsed) {
    return Fail(Wrap(parsed.error(), fmt::format("failed to parse address {}", fullAddress)));
  }
  auto transport = getTransport(parsed->protocol);
  if (!transport) {
    return Fail(Wrap(transport.error(),
                     fmt::format("failed to get transport for protocol {}", parsed->protocol)));
  }
  std::string target = parsed->hostPort;
  if (parsed->protocol == "ws" || parsed->protocol == "wss") {
    // The WebSocket transport takes a URL: keep the path the address names.
    auto scheme = fullAddress.find("://");
    auto pathAt = fullAddress.find('/', scheme + 3);
    target = parsed->protocol + "://" + parsed->hostPort;
    if (pathAt != std::string::npos) target += fullAddress.substr(pathAt);
  }
  // The pool is keyed by the full address, and the dial lambda holds its own copies of the
  // transport and the target.
  return transportConnPool_.GetConn(
      fullAddress, [transport = *transport, target]() -> Result<transport::ConnPool::ConnPtr> {
        auto conn = transport->Dial(target);
        if (!conn) return Fail(conn.error());
        return transport::ConnPool::ConnPtr(std::move(*conn));
      });
}

std::uint64_t Manager::ensureSessionID(const std::shared_ptr<Session>& session) {
  // 0 marks an unnumbered session: the sequence value is incremented before use, so the first
  // session gets 1.
  if (!session) return 0;
  if (auto id = session->ID(); id != 0) return id;
  // Relaxed order is used because only the uniqueness of the drawn number matters here; a thread
  // that loses the race leaves its number unused.
  session->SetID(sessionSeq_.fetch_add(1, std::memory_order_relaxed) + 1);
  // Another thread may have numbered it first; SetID keeps the first number.
  return session->ID();
}

std::shared_ptr<Session> Manager::getOrCreateSession(const std::string& peerId) {
  if (auto direct = getActiveDirectSession(peerId)) return direct;
  // A current session is returned here only when it is relayed, so a direct current session that
  // getActiveDirectSession did not return is passed over.
  if (auto current = peerSessions_.Load(peerId);
      current && *current && (*current)->IsActive() && (*current)->Protocol() == "relay") {
    return *current;
  }
  if (auto relay = relayPeerSessions_.Load(peerId); relay && *relay && (*relay)->IsActive()) {
    return *relay;
  }
  return nullptr;
}

bool Manager::IsConnected(const std::string& peerId) {
  // Any active current session counts, direct or relayed, and after that an active relayed
  // standby; the direct session set is not consulted.
  if (auto current = peerSessions_.Load(peerId); current && *current && (*current)->IsActive()) {
    return true;
  }
  auto relay = relayPeerSessions_.Load(peerId);
  return relay && *relay && (*relay)->IsActive();
}

std::vector<std::string> Manager::ListConnections() {
  std::vector<std::string> peers;
  // Only current sessions are listed, so a peer that has only a relayed standby is left out.
  peerSessions_.Range([&](const std::string& peerId, const std::shared_ptr<Session>& session) {
    if (session && session->IsActive()) peers.push_back(peerId);
    return true;
  });
  return peers;
}

Handshaker Manager::makeHandshaker() const {
  std::string nodeId;
  std::shared_ptr<config::ConfigManager> configManager;
  {
    // The node ID and the config manager are copied under mu_ so that the handshake itself runs
    // without the lock.
    std::lock_guard lock(mu_);
    nodeId = localNodeID_;
    configManager = configManager_;
  }
  // The key is read from the captured config manager only when the handshaker calls this.
  PrivateKeySource privateKey =
      [configManager]() -> Result<std::shared_ptr<const config::PrivateKeyBytes>> {
    if (!configManager) return Failf("config manager not set");
    return configManager->GetPrivateKeyBytes();
  };
  HandshakeDeps deps{authManager_, std::move(nodeId), std::move(privateKey), bufPool_,
                     options_.handshake};
  return Handshaker(std::move(deps), log_);
}

// --- Operations of the address advertisement, relay client and hole
// punching, which the node does not have yet. Each answers with what is true
// today rather than pretending.

void Manager::AddExternalAddress(std::string_view protocol, std::string_view address) {
  auto full = fmt::format("{}://{}", protocol, address);
  // Only the first add of a full address logs and emits; repeats return at the check below.
  auto [existing, loaded] = externalAddresses_.LoadOrStore(full, true);
  (void)existing;
  if (loaded) return;
  log_.Infof("New external address added: {}", full);
  emitExternalAddressDiscovered("external_address", full);
}

std::vector<std::string> Manager::GetListenAddresses() {
  // Each listener's own address, then the external addresses. Listing every
  // usable interface address in place of a wildcard comes with the address
  // advertisement work.
  std::vector<std::string> addrs;
  listeners_.Range([&](const std::string& protocol, const std::shared_ptr<ListenerInfo>& info) {
    addrs.push_back(fmt::format("{}://{}", protocol, info->address));
    return true;
  });
  externalAddresses_.Range([&](const std::string& full, bool) {
    addrs.push_back(full);
    return true;
  });
  return addrs;
}

std::vector<std::string> Manager::GetRelayAddresses() {
  return {};
}

Status Manager::UpdateRelayConnections(const std::vector<std::string>& addresses) {
  // An empty list asks for no relay links and succeeds; any address fails.
  if (addresses.empty()) return Ok();
  return Failf("relay client not available");
}

Status Manager::StartHolePunch(const std::string& peerId) {
  return Failf("hole punching not available for peer {}", peerId);
}

}  // namespace ostrel::connection
