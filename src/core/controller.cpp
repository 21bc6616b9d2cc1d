#include "core/controller.h"

#include <mutex>
#include <utility>

#include "base/duration.h"
#include "connection/manager/manager.h"
#include "core/config_dump.h"
#include "core/forwarding/packet_forwarder.h"
#include "core/listener_startup.h"
#include "core/supervision/peer_supervisor.h"
#include "logger/peer_id.h"
#include "logger/setup.h"
#include "provider/http_provider.h"
#include "routing/router.h"
#include "tun/native_tun.h"

namespace ostrel::core {

// The connection manager is made before the packet loop that takes its
// inbound packets, so its handler goes through this gate. The gate holds the
// loop weakly: the loop holds the connection manager, which holds the
// handler, and a strong reference here would keep all three alive forever.
struct Controller::InboundGate {
  std::atomic<bool> open{false};
  std::weak_ptr<PacketForwarder> forwarder;  // written once, before `open`

  bool Deliver(buffer::Buffer& packet) const {
    if (!open.load(std::memory_order_acquire)) return false;
    auto target = forwarder.lock();
    return target != nullptr && target->HandleInboundPacket(packet);
  }
};

// The connection manager asks the filter from its own threads, and may be
// kept alive past the controller by whoever took ConnMgr(). The destructor
// waits for calls in progress and then cuts the link; a cut link allows
// everything, as a controller without installed routes would.
struct Controller::FilterLink {
  std::shared_mutex mu;
  const Controller* owner = nullptr;  // guarded by mu

  bool Allow(std::string_view address) {
    std::shared_lock lock(mu);
    return owner == nullptr || owner->AllowAddress(address);
  }
  void Cut() {
    std::unique_lock lock(mu);
    owner = nullptr;
  }
};

namespace {

ControllerDeps WithDefaults(ControllerDeps deps) {
  if (!deps.makeTUN) {
    deps.makeTUN = [] { return std::make_unique<tun::NativeTUN>(); };
  }
  if (!deps.makeConnectionManager) {
    deps.makeConnectionManager =
        [](const ContextPtr& ctx, std::shared_ptr<auth::AuthManager> auth,
           std::shared_ptr<buffer::WaitPool> packetPool,
           connection::DataHandler inbound) -> std::shared_ptr<types::ConnectionManager> {
      // The packet loop does not need to know which peer sent a packet.
      auto handler = [inbound = std::move(inbound)](buffer::Buffer& packet) {
        static const std::string kAnyPeer;
        return inbound(kAnyPeer, packet);
      };
      return connection::Manager::NewManager(ctx, std::move(auth), std::move(packetPool),
                                             std::move(handler));
    };
  }
  if (deps.time == nullptr) deps.time = &SystemTime();
  return deps;
}

template <typename Event>
std::optional<eventbus::TypedEmitter<Event>> MakeEmitter(eventbus::EventBus& bus) {
  auto emitter = bus.Emitter<Event>();
  if (!emitter) return std::nullopt;
  return std::move(*emitter);
}

}  // namespace

Controller::Controller(ContextPtr ctx, ControllerDeps deps)
    // A token of our own under the caller's: the destructor cancels it so that
    // no task outlives the controller, while Stop leaves the caller's alone.
    : ctx_(WithCancel(ctx ? ctx : Background())),
      deps_(WithDefaults(std::move(deps))),
      log_(logger::NewLogger("controller")),
      eventBus_(eventbus::NewEventBus()),
      emitTUNAddrChanged_(MakeEmitter<event::EvtTUNAddressChanged>(*eventBus_)),
      emitUPnPMapEstablished_(MakeEmitter<event::EvtUPnPMappingEstablished>(*eventBus_)),
      emitUPnPMapFailed_(MakeEmitter<event::EvtUPnPMappingFailed>(*eventBus_)),
      packetPool_(buffer::NewPacketPool()),
      bufPool_(buffer::NewBytePool()),
      addressFilter_(log_),
      filterLink_(std::make_shared<FilterLink>()) {
  filterLink_->owner = this;
}

Controller::~Controller() {
  filterLink_->Cut();
  // Cancelled first so that the write loop and the connection loop end and
  // Stop does not wait out its time limit for them.
  ctx_->Cancel();
  Stop();
  // A TUN read that is waiting for packets does not see the token; closing
  // the device wakes it. Harmless when Stop already closed it.
  std::vector<std::thread> tasks;
  std::unique_ptr<types::TUNManager> tun;
  {
    std::unique_lock lock(mu_);
    tasks.swap(tasks_);
    tun = std::move(tunMgr_);
  }
  if (tun && !tasks.empty()) (void)tun->Close();
  for (auto& task : tasks)
    task.join();
  eventBus_->Close();
  // The supervisor's destructor joins its connection tasks, which may still
  // use the connection manager; the forwarder goes before the device it
  // points at.
  supervisor_.reset();
  forwarder_.reset();
  tun.reset();
}

ostrel::Status Controller::Start(std::shared_ptr<config::ConfigManager> config) {
  std::unique_lock lock(mu_);
  if (running_) return Failf("controller is already running");
  if (!config) return Failf("config manager cannot be nil");
  if (started_) return Failf("controller was stopped and cannot be started again");

  log_.Infof("Starting controller");
  LogConfiguration(*config);
  configMgr_ = std::move(config);

  if (auto status = Initialize(); !status) {
    log_.Errorf("Failed to initialize: error={}", status.error());
    return Fail(Wrap(status.error(), "failed to initialize"));
  }
  if (auto status = LoadConfiguration(); !status) {
    log_.Warnf("Failed to load configuration: error={}", status.error());
  }
  if (auto status = StartTUN(); !status) {
    log_.Errorf("Failed to start TUN: error={}", status.error());
    return Fail(Wrap(status.error(), "failed to start TUN"));
  }
  if (auto status = SetupRoutes(); !status) {
    log_.Errorf("Failed to setup routes: error={}", status.error());
    return Fail(Wrap(status.error(), "failed to setup routes"));
  }
  if (auto status = VerifyAndFixTUNAddress(); !status) {
    log_.Warnf("Failed to verify/fix TUN address after route setup: error={}", status.error());
  }
  if (auto status = StartListeners(); !status) {
    log_.Warnf("Failed to start some listeners: error={}", status.error());
  }
  // The local relay service, the links to the global relays, port mapping
  // and the broadcast service start here, in that order, once the node has
  // them; none of them can make Start fail.
  if (auto status = supervisor_->ConnectPeers(); !status) {
    log_.Warnf("Failed to connect some peers: error={}", status.error());
  }

  running_ = true;
  runningFlag_.store(true, std::memory_order_release);
  started_ = true;
  log_.Infof("Controller started successfully");

  // The profiling server starts here once the node has one.
  StartTask([forwarder = forwarder_] { forwarder->ReadLoop(); });
  StartTask([forwarder = forwarder_] { forwarder->WriteLoop(); });
  if (ownConnMgr_) {
    ownConnMgr_->SetEventBus(eventBus_);
    ownConnMgr_->SetAddressFilterFunc(
        [link = filterLink_](std::string_view address) { return link->Allow(address); });
  }
  // The address reporter starts here once the node has one.
  StartTask([supervisor = supervisor_] { supervisor->ConnectionLoop(); });

  log_.Infof("Controller initialization complete, system is ready");
  return Ok();
}

void Controller::StartTask(std::function<void()> body) {
  wg_.Add(1);
  tasks_.emplace_back([this, body = std::move(body)] {
    body();
    wg_.Done();
  });
}

void Controller::StartUnwaitedTask(std::function<void()> body) {
  tasks_.emplace_back(std::move(body));
}

ostrel::Status Controller::StartListeners() {
  auto transports = configMgr_->GetTransportConfig();
  if (!transports) return Ok();
  // The task holds what it uses; only the logger and the token are the
  // controller's, and the destructor joins the task before they go.
  StartUnwaitedTask([this, transports = *transports, connMgr = connMgr_] {
    StartTransportListeners(transports, *connMgr, *ctx_, log_);
  });
  return Ok();
}

ostrel::Status Controller::Initialize() {
  tunMgr_ = deps_.makeTUN();
  if (!tunMgr_) return Failf("no TUN device could be made");
  router_ = std::make_shared<routing::Router>();
  authMgr_ = std::make_shared<auth::Manager>();

  auto gate = std::make_shared<InboundGate>();
  connection::DataHandler inbound = [gate](const std::string&, buffer::Buffer& packet) {
    return gate->Deliver(packet);
  };
  connMgr_ = deps_.makeConnectionManager(ctx_, authMgr_, packetPool_, std::move(inbound));
  if (!connMgr_) return Failf("no connection manager could be made");
  ownConnMgr_ = std::dynamic_pointer_cast<connection::Manager>(connMgr_);

  if (auto providerConfig = configMgr_->GetProviderConfig();
      providerConfig && providerConfig->enabled) {
    provider_ = provider::NewHTTPProvider(ctx_, *providerConfig);
    if (ownConnMgr_) ownConnMgr_->SetProvider(provider_);
    log_.Infof("Provider service initialized");
  }
  if (ownConnMgr_) {
    if (std::string nodeId = configMgr_->GetNodeID(); !nodeId.empty()) {
      ownConnMgr_->SetLocalNodeID(nodeId);
      log_.Infof("Local node ID set: node_id={}", logger::FormatPeerID(nodeId));
    }
    ownConnMgr_->SetConfigManager(configMgr_);
  }

  auto isRunning = [this] { return runningFlag_.load(std::memory_order_acquire); };
  PeerSupervisorOptions options;
  options.time = deps_.time;
  supervisor_ = PeerSupervisor::Create(ctx_, configMgr_, connMgr_, eventBus_, isRunning, options);

  PacketForwarderDeps forwarding;
  forwarding.ctx = ctx_;
  forwarding.tun = tunMgr_.get();
  forwarding.router = router_;
  forwarding.connMgr = connMgr_;
  forwarding.config = configMgr_;
  forwarding.packetPool = packetPool_;
  forwarding.reconnector = supervisor_.get();
  forwarding.isRunning = isRunning;
  forwarder_ = std::make_shared<PacketForwarder>(std::move(forwarding));
  gate->forwarder = forwarder_;
  gate->open.store(true, std::memory_order_release);
  return Ok();
}

void Controller::LogConfiguration(const config::ConfigManager& config) const {
  auto yaml = config.DumpYAML();
  if (!yaml) {
    log_.Warnf("Failed to dump config: error={}", yaml.error());
    return;
  }
  log_.Infof("Full config:\n{}", MaskPrivateKey(*yaml));
}

ostrel::Status Controller::Stop() {
  std::shared_ptr<types::ConnectionManager> connMgr;
  {
    std::unique_lock lock(mu_);
    if (!running_) return Ok();
    log_.Infof("Stopping controller");
    running_ = false;
    runningFlag_.store(false, std::memory_order_release);
    connMgr = connMgr_;
  }
  // A controller that ran is never started again, so the parts read below
  // are no longer written by anyone.

  // The profiling server and the address reporter stop here once they exist.
  (void)connMgr->StopAllListeners();
  auto peers = connMgr->ListConnections();
  if (!peers.empty()) {
    log_.Infof("Disconnecting peers: count={}", peers.size());
    for (const auto& peer : peers) {
      if (auto status = connMgr->Disconnect(peer); !status) {
        log_.Warnf("Failed to disconnect peer: peer_id={}, error={}", logger::FormatPeerID(peer),
                   status.error());
      }
    }
  }
  if (auto status = tunMgr_->Close(); !status) {
    log_.Warnf("Error closing TUN interface: error={}", status.error());
  }
  CleanupRoutes();
  // The local relay server stops here once the node has one.
  eventBus_->Close();

  if (!wg_.WaitFor(deps_.stopWait)) {
    log_.Warnf("Timed out waiting for controller tasks to stop: waited={}",
               FormatDuration(deps_.stopWait));
  }
  log_.Infof("Controller stopped");
  return Ok();
}

types::SystemStatus Controller::Status() const {
  std::shared_ptr<types::ConnectionManager> connMgr;
  std::shared_ptr<config::ConfigManager> config;
  {
    // Waits for a Start in progress; the parts it hands out are asked
    // without the lock.
    std::shared_lock lock(mu_);
    if (!running_) return {};
    connMgr = connMgr_;
    config = configMgr_;
  }
  types::SystemStatus status;
  status.activePeers = connMgr->ListConnections();
  status.activeRoutes = static_cast<int>(config->GetRoutes().size());
  if (auto tun = config->GetTUNConfig()) status.tunInterface = tun->name;
  if (auto relay = config->GetRelayConfig()) status.relayEnabled = relay->enabled;
  if (auto nat = config->GetNATConfig()) status.natTraversalEnabled = nat->enabled;
  log_.Debugf("Status: {}", types::FormatSystemStatus(status));
  return status;
}

Result<types::PeerConnectionStatus> Controller::GetPeerStatus(const std::string& peerId) const {
  auto connMgr = ConnMgr();
  if (!connMgr) return Failf("connection manager not initialized");
  auto status = connMgr->GetPeerStatus(peerId);
  if (!status) {
    log_.Errorf("GetPeerStatus failed for peer: {}, error: {}", logger::FormatPeerID(peerId),
                status.error());
    return status;
  }
  log_.Debugf("GetPeerStatus called for peer: {}, status: {}", logger::FormatPeerID(peerId),
              types::FormatPeerConnectionStatus(*status));
  return status;
}

std::vector<config::PeerConfig> Controller::PeerRoutes() const {
  std::shared_ptr<config::ConfigManager> config;
  {
    std::shared_lock lock(mu_);
    config = configMgr_;
  }
  std::vector<config::PeerConfig> peers;
  if (!config) return peers;
  auto all = config->GetAllPeerConfigs();
  log_.Debugf("Retrieving peer routes, count={}", all.size());
  peers.reserve(all.size());
  for (const auto& [id, peer] : all) {
    if (peer) peers.push_back(*peer);
  }
  return peers;
}

std::shared_ptr<types::ConnectionManager> Controller::ConnMgr() const {
  std::shared_lock lock(mu_);
  return connMgr_;
}

bool Controller::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

bool Controller::AllowAddress(std::string_view address) const {
  return addressFilter_.Allow(address);
}

}  // namespace ostrel::core
