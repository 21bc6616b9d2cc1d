/*
 * Every operation fails at once, without looking at its arguments. The error is kNotAvailable's
 * text wrapped with the name of the operation.
 */
#include "transport/kcp/transport.h"

namespace ostrel::transport::kcp {
namespace {

Error notAvailable(std::string_view operation) {
  // Gives, for example, "failed to dial KCP: " followed by kNotAvailable.
  return Wrap(Error(std::string(kNotAvailable)), operation);
}

}  // namespace

Result<std::unique_ptr<net::Conn>> Transport::Dial(std::string_view /*address*/) {
  return Fail(notAvailable("failed to dial KCP"));
}

Result<std::unique_ptr<net::Listener>> Transport::Listen(std::string_view /*address*/) {
  return Fail(notAvailable("failed to listen KCP"));
}

Status Transport::Punch(const ContextPtr& /*ctx*/, const std::vector<std::string>& /*addresses*/) {
  return Fail(notAvailable("failed to punch KCP"));
}

}  // namespace ostrel::transport::kcp
