#pragma once

// Reading an exact count of bytes from a byte stream: wire formats whose
// fields have fixed or announced sizes need every byte of a field before they
// can look at it, however the transport splits the stream.
//
// Thread-safety: as the Conn's own Read (one reader at a time).

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/net/conn.h"

namespace ostrel::connection {

// Fills all of `buf` or fails. An end of stream before the first byte is the
// connection's own error (kind kEndOfStream); one after some bytes arrived is
// "unexpected EOF" (also kind kEndOfStream), so that a truncated field reads
// differently from a stream that simply ended. Other errors (time-out, close)
// are returned unchanged.
Status ReadFull(net::Conn& conn, std::span<std::uint8_t> buf);

}  // namespace ostrel::connection
