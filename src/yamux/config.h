#pragma once

// Settings of one multiplexer session. The defaults are the multiplexer's
// own; the node's sessions override most of them (see connection/session).

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/time.h"

namespace ostrel::yamux {

struct Config {
  // Incoming streams that may wait for AcceptStream; a SYN beyond this is
  // answered with RST.
  std::size_t accept_backlog = 256;
  // Ping requests from the peer whose answers may be pending at once.
  std::size_t ping_backlog = 32;
  bool enable_keepalive = true;
  Duration keepalive_interval = std::chrono::seconds(30);
  // How often the session measures the round trip with a ping of its own
  // (0: never).
  Duration measure_rtt_interval = Duration::zero();
  // A write to the connection that takes longer ends the session.
  Duration connection_write_timeout = std::chrono::seconds(10);
  // Streams opened by the peer and not yet closed; more are refused with RST.
  std::size_t max_incoming_streams = 1000;
  // Every stream starts with this receive window (the protocol fixes 256 KiB
  // as the window both sides assume at the start).
  std::uint32_t initial_stream_window = 256 * 1024;
  // The receive window may grow up to this when the reader keeps up.
  std::uint32_t max_stream_window = 256 * 1024;
  // Bytes the reading side asks of the connection at a time for headers.
  std::size_t read_buffer_size = 4096;
  // Largest payload of one data frame the session sends.
  std::uint32_t max_message_size = 64 * 1024;
  // How long control frames (window updates, pings and their answers, FINs,
  // resets) may wait to be written together; stream data leaves at once.
  Duration write_coalesce_delay = Duration::zero();
  // OpenStream waits at most this long for the peer's ACK before reset
  // (0: no limit).
  Duration stream_open_timeout = std::chrono::seconds(75);
  // After a local Close, how long to wait for the peer's FIN before reset.
  Duration stream_close_timeout = std::chrono::minutes(5);
};

// Refuses settings the protocol cannot work with (zero windows, a window
// below the protocol's initial one, zero message size, ...).
Status VerifyConfig(const Config& config);

}  // namespace ostrel::yamux
