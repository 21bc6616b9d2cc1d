/*
 * Stands in for types::ConnectionManager. The set-up methods fill per-peer and per-protocol sets
 * that decide each answer; interface calls append to call logs and counters; the getters return
 * copies of those logs. One mutex guards all state. One condition variable is notified on each
 * Connect step, Listen, send, hole punch and hold change, so the WaitFor helpers and held Connect
 * calls all wake and recheck their own predicates. Interface methods that record nothing answer
 * Ok, an empty list or a fixed failure.
 */
#pragma once

// Test double: a connection manager that records every call and answers from
// what the test set up. Thread-safe; calls may come from any thread.
//
// Connect can be held: while HoldConnects(true) is in force, Connect calls
// wait (counted as in flight) until HoldConnects(false), so a test can see
// how many run at once.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "types/connection_manager.h"

namespace ostrel::test_support {

class FakeConnectionManager : public types::ConnectionManager {
 public:
  // One SendBatch or SendZeroCopy call: the packets' bytes as they were.
  struct Send {
    std::string peerId;
    // batch is true for SendBatch and false for SendZeroCopy. The packets are copies, so later
    // reuse of the caller's buffers does not alter the record.
    std::vector<std::vector<std::uint8_t>> packets;
    bool batch = true;
  };

  // ---- set-up ----
  void SetConnected(const std::string& peerId, bool connected) {
    std::lock_guard lock(mu_);
    // Connected state also changes through a successful Connect and through Disconnect, so a later
    // call can undo this setting.
    if (connected) {
      connected_.insert(peerId);
    } else {
      connected_.erase(peerId);
    }
  }
  void SetRelayOnly(const std::string& peerId, bool relayOnly) {
    std::lock_guard lock(mu_);
    if (relayOnly) {
      relayOnly_.insert(peerId);
    } else {
      relayOnly_.erase(peerId);
    }
  }
  // Sends to `peerId` fail with "send failed" (or succeed again).
  void SetSendFails(const std::string& peerId, bool fails) {
    std::lock_guard lock(mu_);
    if (fails) {
      sendFails_.insert(peerId);
    } else {
      sendFails_.erase(peerId);
    }
  }
  // Connect to `peerId` fails with "connect failed" (or succeeds, marking the
  // peer connected).
  void SetConnectFails(const std::string& peerId, bool fails) {
    std::lock_guard lock(mu_);
    if (fails) {
      connectFails_.insert(peerId);
    } else {
      connectFails_.erase(peerId);
    }
  }
  // Listen on `protocol` fails with "listen failed" (or succeeds again).
  void SetListenFails(const std::string& protocol, bool fails) {
    std::lock_guard lock(mu_);
    if (fails) {
      listenFails_.insert(protocol);
    } else {
      listenFails_.erase(protocol);
    }
  }
  void SetPeerStatus(const std::string& peerId, types::PeerConnectionStatus status) {
    std::lock_guard lock(mu_);
    // Statuses set here are the only ones GetPeerStatus knows; any other peer gets "peer not
    // found".
    statuses_[peerId] = std::move(status);
  }
  void HoldConnects(bool hold) {
    std::lock_guard lock(mu_);
    // Releasing the hold wakes every waiting Connect at once. Setting it holds only Connect calls
    // that reach their wait afterwards.
    holdConnects_ = hold;
    changed_.notify_all();
  }

  // ---- what happened ----
  std::vector<std::string> ConnectCalls() const {
    std::lock_guard lock(mu_);
    return connectCalls_;
  }
  int ConnectsInFlight() const {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  // A high-water mark of inFlight_ that is never lowered.
  int MaxConnectsInFlight() const {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }
  // Every Listen call as "protocol address", in call order.
  std::vector<std::string> ListenCalls() const {
    std::lock_guard lock(mu_);
    return listenCalls_;
  }
  std::vector<Send> Sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::vector<std::string> DisconnectCalls() const {
    std::lock_guard lock(mu_);
    return disconnectCalls_;
  }
  std::vector<std::string> HolePunchCalls() const {
    std::lock_guard lock(mu_);
    return holePunchCalls_;
  }
  int PingStreamsCalls() const {
    std::lock_guard lock(mu_);
    return pingStreamsCalls_;
  }
  int StopAllListenersCalls() const {
    std::lock_guard lock(mu_);
    return stopAllListenersCalls_;
  }
  // Waits (at most `timeout`) until `count` Connect calls have been made.
  bool WaitForConnectCalls(size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's last value, so false means the count was still short when
    // the timeout ran out.
    return changed_.wait_for(lock, timeout, [&] { return connectCalls_.size() >= count; });
  }
  // Waits (at most `timeout`) until `count` Listen calls have been made.
  bool WaitForListenCalls(size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return listenCalls_.size() >= count; });
  }
  // Waits (at most `timeout`) until `count` send calls have been made.
  bool WaitForSends(size_t count, Duration timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sends_.size() >= count; });
  }

  // ---- the interface ----
  void AddExternalAddress(std::string_view, std::string_view) override {}

  Status Connect(const std::string& peerId, const config::PeerConfig&) override {
    // The call is logged and counted in flight before it waits, so a test can see held calls, and
    // the wait releases mu_ so that other calls and HoldConnects can run. The failure set is read
    // only after the hold ends, so SetConnectFails during a hold decides the outcome; a failing
    // connect leaves the connected state unchanged.
    std::unique_lock lock(mu_);
    connectCalls_.push_back(peerId);
    ++inFlight_;
    maxInFlight_ = std::max(maxInFlight_, inFlight_);
    // Wakes WaitForConnectCalls, which needs the call logged, not finished.
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holdConnects_; });
    --inFlight_;
    changed_.notify_all();
    if (connectFails_.contains(peerId)) return Failf("connect failed");
    connected_.insert(peerId);
    return Ok();
  }

  Status Disconnect(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    // Always succeeds, even for a peer that was never connected.
    disconnectCalls_.push_back(peerId);
    connected_.erase(peerId);
    return Ok();
  }

  std::vector<std::string> GetListenAddresses() override { return {}; }

  Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(peerId);
    if (it == statuses_.end()) return Failf("peer not found: {}", peerId);
    return it->second;
  }

  std::vector<std::string> GetRelayAddresses() override { return {}; }

  bool IsConnected(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    return connected_.contains(peerId);
  }

  bool IsRelayOnly(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    return relayOnly_.contains(peerId);
  }

  std::vector<std::string> ListConnections() override {
    std::lock_guard lock(mu_);
    // The set is ordered, so connections come back sorted by peer ID.
    return {connected_.begin(), connected_.end()};
  }

  Status Listen(const std::string& protocol, const std::string& address) override {
    std::lock_guard lock(mu_);
    listenCalls_.push_back(protocol + " " + address);
    changed_.notify_all();
    if (listenFails_.contains(protocol)) return Failf("listen failed");
    return Ok();
  }

  Result<Duration> Ping(const std::string& peerId, Duration) override {
    // Always fails, whatever the connection state.
    return Failf("peer not connected: {}", peerId);
  }

  void PingStreams() override {
    std::lock_guard lock(mu_);
    ++pingStreamsCalls_;
  }

  Status SendBatch(const std::string& peerId, std::span<buffer::Buffer* const> buffers,
                   std::span<const std::int64_t> offsets,
                   std::span<const std::int64_t> lengths) override {
    Send send{peerId, {}, true};
    // Copies lengths[i] bytes starting at offsets[i] of buffers[i]. The three spans are walked in
    // step, so offsets and lengths must hold at least as many items as buffers.
    for (size_t i = 0; i < buffers.size(); ++i) {
      const std::uint8_t* start = buffers[i]->data() + offsets[i];
      send.packets.emplace_back(start, start + lengths[i]);
    }
    return record(std::move(send));
  }

  Status SendZeroCopy(const std::string& peerId, buffer::Buffer& buffer, std::int64_t offset,
                      std::int64_t length) override {
    const std::uint8_t* start = buffer.data() + offset;
    return record(Send{peerId, {{start, start + length}}, false});
  }

  Status StartHolePunch(const std::string& peerId) override {
    std::lock_guard lock(mu_);
    holePunchCalls_.push_back(peerId);
    changed_.notify_all();
    return Ok();
  }

  Status StopAllListeners() override {
    std::lock_guard lock(mu_);
    ++stopAllListenersCalls_;
    return Ok();
  }

  Status StopListen(const std::string&) override { return Ok(); }
  Status UpdateRelayConnections(const std::vector<std::string>&) override { return Ok(); }

 private:
  Status record(Send send) {
    std::lock_guard lock(mu_);
    // The send is recorded even when it fails, and the failure is judged by sendFails_ as it
    // stands at the time of the send.
    bool fails = sendFails_.contains(send.peerId);
    sends_.push_back(std::move(send));
    changed_.notify_all();
    if (fails) return Failf("send failed");
    return Ok();
  }

  // Guards every field below; it is mutable so that the const getters and waits can lock it.
  mutable std::mutex mu_;
  // Shared by all waiters with different predicates, which is why every change uses notify_all.
  mutable std::condition_variable changed_;
  std::set<std::string> connected_;
  std::set<std::string> relayOnly_;
  std::set<std::string> sendFails_;
  std::set<std::string> connectFails_;
  std::set<std::string> listenFails_;
  std::map<std::string, types::PeerConnectionStatus> statuses_;
  bool holdConnects_ = false;
  std::vector<std::string> connectCalls_;
  std::vector<std::string> listenCalls_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
  std::vector<Send> sends_;
  std::vector<std::string> disconnectCalls_;
  std::vector<std::string> holePunchCalls_;
  int pingStreamsCalls_ = 0;
  int stopAllListenersCalls_ = 0;
};

}  // namespace ostrel::test_support
