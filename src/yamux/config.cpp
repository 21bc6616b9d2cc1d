/*
 * Checks a multiplexer Config before a session uses it. It returns the first rule the settings
 * break as a kInvalidArgument failure, or Ok when every check passes.
 */
#include "yamux/config.h"

#include "yamux/frame.h"

namespace ostrel::yamux {

Status VerifyConfig(const Config& config) {
  const auto invalid = [](std::string_view what) {
    return Fail(Error(fmt::format("invalid yamux config: {}", what), ErrorKind::kInvalidArgument));
  };
  if (config.accept_backlog == 0) return invalid("accept backlog must be positive");
  if (config.enable_keepalive && config.keepalive_interval <= Duration::zero()) {
    return invalid("keep-alive interval must be positive");
  }
  // Zero is allowed here and turns the round-trip pings off; only the keep-alive interval, and
  // only while keep-alive is enabled, must be above zero.
  if (config.measure_rtt_interval < Duration::zero()) {
    return invalid("round-trip measurement interval must not be negative");
  }
  if (config.connection_write_timeout <= Duration::zero()) {
    return invalid("connection write timeout must be positive");
  }
  // Both sides start from the protocol's fixed initial window, so a smaller configured window
  // could not be honoured.
  if (config.initial_stream_window < kInitialStreamWindow) {
    return invalid("initial stream window must be at least 256 KiB");
  }
  if (config.max_stream_window < config.initial_stream_window) {
    return invalid("maximum stream window must not be below the initial one");
  }
  if (config.max_message_size == 0) return invalid("maximum message size must be positive");
  // A buffer shorter than kHeaderSize could not hold one whole frame header.
  if (config.read_buffer_size < kHeaderSize) return invalid("read buffer too small for a header");
  if (config.write_coalesce_delay < Duration::zero()) {
    return invalid("write coalescing delay must not be negative");
  }
  if (config.stream_open_timeout < Duration::zero() ||
      config.stream_close_timeout < Duration::zero()) {
    return invalid("stream time-outs must not be negative");
  }
  return Ok();
}

}  // namespace ostrel::yamux
