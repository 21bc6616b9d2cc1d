#pragma once

// What the supervision tests share: a loaded configuration to add peers to,
// a recording connection manager, a bus, a token, time that moves only when
// the test says so, and captured log lines. The supervisor is made by
// Make() after the capture is in place, so its logger writes into it.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/timer_service.h"
#include "config/manager.h"
#include "config/temp_dir.h"
#include "core/supervision/peer_supervisor.h"
#include "eventbus/event/events.h"
#include "eventbus/eventbus.h"
#include "logger/capture.h"
#include "support/fake_connection_manager.h"

namespace ostrel::core::supervision_test {

inline constexpr Duration kPatience = std::chrono::seconds(10);

// Polls `done` until it holds, at most `limit` in real time: how a test
// learns that another thread got somewhere.
inline bool Eventually(const std::function<bool()>& done, Duration limit = kPatience) {
  const TimePoint deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.Join("config.yaml");
    testing::WriteText(path,
                       "private_key: "
                       "49W385L4rePHy6PAaQUovbD2aacgN4HsKXSMeUzRg4fmwXszN91JuMFrQRj3vMDpZuRF3Zkn"
                       "QBuRBoWQJEfXstMw\n");
    ASSERT_TRUE(config_->Load(path).has_value());
    ASSERT_FALSE(config_->GetNodeID().empty());
  }

  void TearDown() override {
    connMgr_->HoldConnects(false);
    ctx_->Cancel();
    if (loop_.valid()) loop_.wait();
    if (supervisor_) supervisor_->WaitForTasks();
  }

  std::string SelfId() const { return config_->GetNodeID(); }

  void AddPeer(const std::string& id) {
    ASSERT_TRUE(config_->AddPeerConfig(id, config::PeerConfig{}).has_value());
  }

  std::shared_ptr<PeerSupervisor>& Make(PeerSupervisorOptions options = {}) {
    options.time = &clock_;
    supervisor_ = PeerSupervisor::Create(
        ctx_, config_, connMgr_, bus_, [this] { return running_.load(); }, options);
    return supervisor_;
  }

  // Runs the connection loop on a thread of its own and waits until its
  // ticker is armed (after the subscription is made).
  void StartLoop() {
    loop_ = std::async(std::launch::async, [s = supervisor_] { s->ConnectionLoop(); });
    ASSERT_TRUE(clock_.WaitForPending(1, kPatience));
  }
  bool LoopEnded() { return loop_.wait_for(kPatience) == std::future_status::ready; }

  // One period of the loop's ticker, and until the pass behind it is done.
  void TickAndWaitForPass() {
    const int before = connMgr_->PingStreamsCalls();
    clock_.Advance(std::chrono::seconds(60));
    ASSERT_TRUE(Eventually([&] { return connMgr_->PingStreamsCalls() > before; }));
  }

  void EmitDisconnected(const std::string& peerId) {
    auto emitter = bus_->Emitter<event::EvtPeerDisconnected>();
    ASSERT_TRUE(emitter.has_value());
    event::EvtPeerDisconnected evt;
    evt.peerId = peerId;
    evt.time = WallClock::now();
    ASSERT_TRUE(emitter->Emit(std::move(evt)).has_value());
  }

  bool LogEventually(const std::string& text, size_t count = 1) {
    return Eventually([&] { return capture_.Count(text) >= count; });
  }

  logger::ScopedLogCapture capture_;
  ManualTimeSource clock_;
  testing::TempDir dir_;
  std::shared_ptr<config::Manager> config_ = std::make_shared<config::Manager>();
  std::shared_ptr<test_support::FakeConnectionManager> connMgr_ =
      std::make_shared<test_support::FakeConnectionManager>();
  eventbus::EventBusPtr bus_ = eventbus::NewEventBus();
  ContextPtr ctx_ = WithCancel(Background());
  std::atomic<bool> running_{true};
  std::shared_ptr<PeerSupervisor> supervisor_;
  std::future<void> loop_;
};

}  // namespace ostrel::core::supervision_test
