/*
 * Loops Read over the still-empty tail of buf until every byte has arrived. An end of stream after
 * a partial fill becomes unexpected EOF.
 */
#include "connection/read_full.h"

namespace ostrel::connection {

Status ReadFull(net::Conn& conn, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = conn.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrorKind::kEndOfStream))
        return Fail(Error("unexpected EOF", ErrorKind::kEndOfStream));
      return Fail(std::move(n.error()));
    }
    got += *n;
  }
  return Ok();
}

}  // namespace ostrel::connection
