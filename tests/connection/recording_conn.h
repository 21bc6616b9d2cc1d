#pragma once

// An in-memory byte stream for framing tests. The test feeds what the peer
// "sends" (Read blocks until fed bytes, the fed end or Close arrive) and
// every Write call is kept as its own record, so that a test can count the
// stream writes a frame cost, not just the bytes. Writes can be made to fail.
// Thread-safe: the reading loop, the writing loop, direct writers and the
// test may all use it at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/errors.h"

namespace ostrel::connection::testing {

class RecordingStream final : public net::Conn {
 public:
  // Bytes the next Reads return.
  void Feed(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
  }
  // After the fed bytes, Read reports the end of the stream.
  void FeedEnd() {
    std::lock_guard lock(mu_);
    inputEnded_ = true;
    changed_.notify_all();
  }
  // Writes after the next `n` fail.
  void FailWritesAfter(std::size_t n) {
    std::lock_guard lock(mu_);
    writesLeft_ = n;
  }
  void FailWrites() { FailWritesAfter(0); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return 0;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !input_.empty() || inputEnded_; });
    if (closed_) return Fail(net::ClosedError());
    if (input_.empty()) return Fail(net::EndOfStreamError());
    const std::size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.begin(), n, buf.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(net::ClosedError());
    if (writesLeft_) {
      if (*writesLeft_ == 0) return Fail(Error("write refused by test"));
      --*writesLeft_;
    }
    writes_.emplace_back(data.begin(), data.end());
    changed_.notify_all();
    return data.size();
  }

  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    return Ok();
  }

  net::Addr LocalAddr() const override { return net::Addr("memory", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("memory", "remote"); }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }

  // One entry per Write call, in order.
  std::vector<std::vector<std::uint8_t>> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The sizes of the Write calls, in order.
  std::vector<std::size_t> WriteSizes() const {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> sizes;
    for (const auto& w : writes_)
      sizes.push_back(w.size());
    return sizes;
  }
  // Everything written, joined.
  std::vector<std::uint8_t> Written() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint8_t> all;
    for (const auto& w : writes_)
      all.insert(all.end(), w.begin(), w.end());
    return all;
  }
  // Waits (at most `limit`) until `n` bytes were written in all.
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t total = 0;
      for (const auto& w : writes_)
        total += w.size();
      return total >= n;
    });
  }
  // Fed bytes no Read has taken yet.
  std::size_t Unread() const {
    std::lock_guard lock(mu_);
    return input_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::uint8_t> input_;                 // guarded by mu_
  bool inputEnded_ = false;                        // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::optional<std::size_t> writesLeft_;          // guarded by mu_; unlimited when empty
  std::vector<std::vector<std::uint8_t>> writes_;  // guarded by mu_
};

}  // namespace ostrel::connection::testing
