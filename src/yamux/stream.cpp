/*
 * Forwards each net::Conn call on a stream to the session that owns it, passing the stream's state
 * so the session does the framing and flow control. The handle keeps nothing but the shared
 * StreamImpl pointer.
 */
#include "yamux/stream.h"

#include "yamux/session_impl.h"

namespace ostrel::yamux {

Stream::Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() {
  // A stream dropped without Close still ends politely, so that neither side
  // keeps it in its table.
  (void)impl_->session().StreamClose(impl_->state());
}

std::uint32_t Stream::StreamID() const {
  return impl_->state().id;
}

Result<std::size_t> Stream::Read(std::span<std::uint8_t> buf) {
  return impl_->session().StreamRead(impl_->state(), buf);
}

Result<std::size_t> Stream::Write(std::span<const std::uint8_t> data) {
  // A one-element array lets a single buffer take the same vectored path as WriteV.
  const std::span<const std::uint8_t> parts[] = {data};
  return impl_->session().StreamWriteV(impl_->state(), parts);
}

Result<std::size_t> Stream::WriteV(std::span<const std::span<const std::uint8_t>> parts) {
  return impl_->session().StreamWriteV(impl_->state(), parts);
}

Status Stream::Close() {
  return impl_->session().StreamClose(impl_->state());
}

Status Stream::CloseWrite() {
  return impl_->session().StreamCloseWrite(impl_->state());
}

Status Stream::Reset() {
  return impl_->session().StreamReset(impl_->state());
}

net::Addr Stream::LocalAddr() const {
  // Both addresses belong to the session, so every stream on it reports the same pair.
  return impl_->session().LocalAddr();
}

net::Addr Stream::RemoteAddr() const {
  return impl_->session().RemoteAddr();
}

Status Stream::SetReadDeadline(net::Deadline deadline) {
  // The flag selects the read deadline (true) or the write deadline (false).
  return impl_->session().SetStreamDeadline(impl_->state(), true, deadline);
}

Status Stream::SetWriteDeadline(net::Deadline deadline) {
  return impl_->session().SetStreamDeadline(impl_->state(), false, deadline);
}

}  // namespace ostrel::yamux
