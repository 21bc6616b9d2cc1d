#pragma once

// A peer without a manager, for tests that need to see exactly what a
// Manager puts on the wire, or that need a peer which never answers. It is a
// linked pair of sessions over loopback TCP: the client end is handed to the
// manager under test as a peer's session; the server end accepts every
// stream the manager opens and records its bytes (kind byte first) without
// ever writing back, so pings stay unanswered.
//
//   Manager under test                         RawPeer
//   session (client) --- tcp 127.0.0.1 --- session (server)
//     opens control/data streams  ------->   records each stream's bytes

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/manager/manager.h"
#include "connection/streams_fixture.h"
#include "manager_fixture.h"

namespace ostrel::connection::testing {

class RawPeer {
 public:
  RawPeer(std::string peerId, std::string protocol)
      : peerId_(std::move(peerId)), pair_(MakeSessionPair(peerId_, protocol)) {
    if (!pair_.server) return;
    acceptLoop_ = std::thread([server = pair_.server, record = record_] {
      server->AcceptStreamLoopOnce([record](std::shared_ptr<yamux::Stream> stream) -> Status {
        std::size_t index = record->Open();
        std::uint8_t buf[4096];
        for (;;) {
          auto n = stream->Read(buf);
          if (!n || *n == 0) return Ok();
          record->Append(index, {buf, *n});
        }
      });
    });
  }
  ~RawPeer() {
    (void)pair_.client->Close();
    (void)pair_.server->Close();
    if (acceptLoop_.joinable()) acceptLoop_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  const std::string& id() const { return peerId_; }
  // The end the manager under test uses.
  const std::shared_ptr<Session>& session() const { return pair_.client; }

  // The session the manager picks for sending and pinging when the peer has
  // no direct session.
  void RegisterAsRelayed(Manager& manager) const {
    manager.relayPeerSessions().Store(peerId_, pair_.client);
  }
  // The peer's current session, as a connect would leave it.
  void RegisterAsCurrent(Manager& manager) const {
    manager.peerSessions().Store(peerId_, pair_.client);
  }

  std::size_t StreamCount() const { return record_->Count(); }
  // The bytes received so far on the index-th accepted stream.
  std::vector<std::uint8_t> StreamBytes(std::size_t index) const { return record_->Bytes(index); }
  // Waits until the index-th stream has at least `n` bytes.
  bool WaitForBytes(std::size_t index, std::size_t n) const {
    return WaitUntil([&] { return StreamBytes(index).size() >= n; });
  }

 private:
  struct Record {
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> streams;  // guarded by mu

    std::size_t Open() {
      std::lock_guard lock(mu);
      streams.emplace_back();
      return streams.size() - 1;
    }
    void Append(std::size_t index, std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mu);
      streams[index].insert(streams[index].end(), bytes.begin(), bytes.end());
    }
    std::size_t Count() {
      std::lock_guard lock(mu);
      return streams.size();
    }
    std::vector<std::uint8_t> Bytes(std::size_t index) {
      std::lock_guard lock(mu);
      return index < streams.size() ? streams[index] : std::vector<std::uint8_t>{};
    }
  };

  const std::string peerId_;
  SessionPair pair_;
  const std::shared_ptr<Record> record_ = std::make_shared<Record>();
  std::thread acceptLoop_;
};

}  // namespace ostrel::connection::testing
