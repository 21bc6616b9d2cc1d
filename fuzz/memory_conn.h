#pragma once

// An in-memory Conn for the fuzz targets that read from a connection: Read
// serves a fixed input at most `chunk` bytes per call, so that readers must
// gather split fields the way they do from a socket, then ends the stream
// with the transports' own end-of-stream error; Write appends to written().
// Deadlines are accepted and ignored (nothing here blocks). One thread only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/net/errors.h"

namespace ostrel::fuzzing {

class MemoryConn final : public net::Conn {
 public:
  MemoryConn(std::vector<std::uint8_t> input, std::size_t chunk)
      : input_(std::move(input)), chunk_(std::max<std::size_t>(chunk, 1)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (closed_) return Fail(net::ClosedError());
    if (buf.empty()) return 0;
    if (pos_ == input_.size()) return Fail(net::EndOfStreamError());
    const std::size_t n = std::min({chunk_, buf.size(), input_.size() - pos_});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  Result<std::size_t> Write(std::span<const std::uint8_t> data) override {
    if (closed_) return Fail(net::ClosedError());
    written_.insert(written_.end(), data.begin(), data.end());
    return data.size();
  }

  Status Close() override {
    closed_ = true;
    return Ok();
  }

  net::Addr LocalAddr() const override { return net::Addr("memory", "local"); }
  net::Addr RemoteAddr() const override { return net::Addr("memory", "remote"); }
  Status SetReadDeadline(net::Deadline) override { return Ok(); }
  Status SetWriteDeadline(net::Deadline) override { return Ok(); }

  // Everything written so far; the caller may take it.
  std::vector<std::uint8_t>& written() { return written_; }

 private:
  std::vector<std::uint8_t> input_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  std::vector<std::uint8_t> written_;
};

}  // namespace ostrel::fuzzing
