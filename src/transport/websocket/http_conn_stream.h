#pragma once

// The synchronous stream that Boost.Beast's HTTP reader and writer expect,
// over one of our connections. Beast only parses and serializes the opening
// handshake; the connection's own error (time-out, close, end of stream) is
// kept here so that the caller can return it with its kind instead of
// Boost's translation of it.
//
// Used from one thread; internal to the handshake code.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.h"
#include "base/net/conn.h"

namespace ostrel::transport::websocket {

class HttpConnStream {
 public:
  explicit HttpConnStream(net::Conn& conn) : conn_(conn) {}

  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(std::span(static_cast<std::uint8_t*>(b.data()), b.size()));
      if (!n) return fail(std::move(n.error()), ec);
      return *n;
    }
    return 0;
  }

  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    std::vector<std::span<const std::uint8_t>> parts;
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      parts.emplace_back(static_cast<const std::uint8_t*>(b.data()), b.size());
      total += b.size();
    }
    if (parts.empty()) return 0;
    auto n = conn_.WriteV(parts);
    if (!n) return fail(std::move(n.error()), ec);
    return total;
  }

  // The throwing forms complete the stream concepts; the handshake code
  // calls only the error_code forms.
  template <typename MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The connection's error behind the last failure, or Boost's text as a
  // generic error, wrapped in `context`.
  Error ErrorFor(const boost::system::error_code& ec, std::string_view context) const {
    if (connError_) return Wrap(*connError_, context);
    return Wrap(Error(ec.message()), context);
  }

 private:
  std::size_t fail(Error error, boost::system::error_code& ec) {
    ec = error.Is(ErrorKind::kEndOfStream)
             ? boost::system::error_code(boost::asio::error::eof)
             : boost::system::error_code(boost::asio::error::connection_aborted);
    connError_ = std::move(error);
    return 0;
  }

  net::Conn& conn_;
  std::optional<Error> connError_;
};

}  // namespace ostrel::transport::websocket
