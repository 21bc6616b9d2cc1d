#pragma once

// Connections for handshake tests: a scripted one that replays fixed input
// in small pieces (so that readers must wait for full counts), and a tap
// that wraps a real connection and records what crosses it and every
// deadline set on it. Both record into a shared ConnRecord, which the test
// keeps after the connection itself has moved into a secure channel.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/net/conn.h"
#include "base/net/errors.h"

namespace ostrel::connection::testing {

struct ConnRecord {
  mutable std::mutex mu;
  std::vector<uint8_t> written;          // guarded by mu
  std::vector<net::Deadline> deadlines;  // every SetDeadline, in order; guarded by mu

  std::vector<uint8_t> Written() const {
    std::lock_guard lock(mu);
    return written;
  }
  std::vector<net::Deadline> Deadlines() const {
    std::lock_guard lock(mu);
    return deadlines;
  }
};

// Records what the Conn interface sees; the subclasses say where bytes come
// from and go to.
class RecordingConn : public net::Conn {
 public:
  explicit RecordingConn(std::shared_ptr<ConnRecord> record) : record_(std::move(record)) {}

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    auto n = writeThrough(data);
    if (n) {
      std::lock_guard lock(record_->mu);
      record_->written.insert(record_->written.end(), data.begin(), data.end());
    }
    return n;
  }
  Status SetDeadline(net::Deadline deadline) override {
    {
      std::lock_guard lock(record_->mu);
      record_->deadlines.push_back(deadline);
    }
    return net::Conn::SetDeadline(deadline);
  }

 protected:
  virtual Result<std::size_t> writeThrough(std::span<const std::uint8_t> data) = 0;

 private:
  std::shared_ptr<ConnRecord> record_;
};

// Replays `input` at most `chunk` bytes per Read, then reports the end of
// the stream. Writes always succeed unless `failWrites`.
class ScriptedConn final : public RecordingConn {
 public:
  ScriptedConn(std::vector<uint8_t> input, std::size_t chunk,
               std::shared_ptr<ConnRecord> record = std::make_shared<ConnRecord>())
      : RecordingConn(std::move(record)), input_(std::move(input)), chunk_(chunk) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    if (pos_ == input_.size()) return Fail(net::EndOfStreamError());
    const std::size_t n = std::min({chunk_, buf.size(), input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }
  net::Addr LocalAddr() const override { return net::Addr("tcp", "127.0.0.1:1"); }
  net::Addr RemoteAddr() const override { return net::Addr("tcp", "127.0.0.1:2"); }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }

  bool failWrites = false;

 protected:
  Result<std::size_t> writeThrough(std::span<const std::uint8_t> data) override {
    if (failWrites) return Fail(net::ClosedError());
    return data.size();
  }

 private:
  std::vector<uint8_t> input_;
  std::size_t pos_ = 0;
  std::size_t chunk_;
};

// Forwards to a real connection. `network`, when not empty, replaces the
// network name of the remote address (to stand for a KCP link, "udp").
class TapConn final : public RecordingConn {
 public:
  TapConn(std::unique_ptr<net::Conn> inner, std::shared_ptr<ConnRecord> record,
          std::string network = "")
      : RecordingConn(std::move(record)), inner_(std::move(inner)), network_(std::move(network)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return inner_->Read(buf); }
  Status Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override {
    net::Addr remote = inner_->RemoteAddr();
    return network_.empty() ? remote : net::Addr(network_, remote.String());
  }
  Status SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Status SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }

 protected:
  Result<std::size_t> writeThrough(std::span<const std::uint8_t> data) override {
    return inner_->Write(data);
  }

 private:
  std::unique_ptr<net::Conn> inner_;
  std::string network_;
};

}  // namespace ostrel::connection::testing
