/*
 * Builds rtnetlink requests for links, addresses and routes in page-sized buffers and hands each
 * to Transact, which opens a fresh socket, stamps the request with the next value of a
 * process-wide sequence counter, sends it and reads datagrams until an acknowledgement, an error
 * or the end of a dump. Messages from the answer that are not control messages go to a per-request
 * callback, which copies fields out while the receive buffer is still alive. Kernel refusals
 * become errors through Refusal, which appends the kernel's extended-ack text when present. The
 * counter is the only state shared between calls.
 */
#include "tun/netlink.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace ostrel::tun {
namespace {

// Large enough for a dump's multi-part answers (the kernel fills up to a page
// or two per datagram).
constexpr std::size_t kReceiveSize = 32 * 1024;
// A kernel that never answers would hold a start or stop sequence forever.
constexpr int kReceiveTimeoutSeconds = 5;

// Shared by every Transact; each call takes one value. Relaxed ordering is enough because the
// value only has to differ between concurrent requests. Wrapping past the top of the 32-bit range
// is harmless.
std::atomic<std::uint32_t> nextSequence{1};

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using Socket = std::unique_ptr<mnl_socket, SocketCloser>;

// Only bind and the receive time-out must succeed. The three netlink options are requested without
// checking their results.
Result<Socket> OpenSocket() {
  Socket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return FailErrno(errno, "netlink socket");
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return FailErrno(errno, "netlink bind");
  }
  int on = 1;
  // The kernel's explanation of a refusal, and acknowledgements that do not
  // echo the whole request back.
  mnl_socket_setsockopt(socket.get(), NETLINK_EXT_ACK, &on, sizeof(on));
  mnl_socket_setsockopt(socket.get(), NETLINK_CAP_ACK, &on, sizeof(on));
  // Dumps filtered by the kernel, which also refuses a filter naming a link
  // that is gone instead of answering with an empty list.
  mnl_socket_setsockopt(socket.get(), NETLINK_GET_STRICT_CHK, &on, sizeof(on));
  // After 5 seconds of silence recvfrom fails with EAGAIN, which Transact reports as a "netlink
  // receive" error instead of waiting forever.
  timeval timeout{kReceiveTimeoutSeconds, 0};
  if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout,
                   sizeof(timeout)) != 0) {
    return FailErrno(errno, "netlink receive time-out");
  }
  return socket;
}

// The kernel's refusal: its errno, behind its own words when it gave any.
Error Refusal(const nlmsghdr* message, const nlmsgerr* err) {
  // The kernel stores a negative errno, so it is negated here; for example -19 becomes ENODEV.
  Error error = Error::FromErrno(-err->error, "");
  // Without this flag the kernel attached no attributes, so there is no text to look for.
  if ((message->nlmsg_flags & NLM_F_ACK_TLVS) == 0) return error;
  std::size_t offset = sizeof(nlmsgerr);
  // An uncapped acknowledgement echoes the whole request after the error code, so the attributes
  // start past it. nlmsgerr already contains the echoed header, so only the echoed payload is
  // added. For a 52-byte request the offset is 20 + (52 - 16) = 56.
  if ((message->nlmsg_flags & NLM_F_CAPPED) == 0) {
    offset += err->msg.nlmsg_len - sizeof(nlmsghdr);
  }
  // No bytes are left for attributes after the offset.
  if (offset >= mnl_nlmsg_get_payload_len(message)) return error;
  const char* text = nullptr;
  // Keeps only a message attribute that validates as a NUL-terminated string. If there are
  // several, the last one wins.
  auto onAttribute = [](const nlattr* attribute, void* data) -> int {
    if (mnl_attr_get_type(attribute) == NLMSGERR_ATTR_MSG &&
        mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0) {
      *static_cast<const char**>(data) = mnl_attr_get_str(attribute);
    }
    return MNL_CB_OK;
  };
  mnl_attr_parse(message, static_cast<unsigned>(offset), onAttribute, &text);
  // An empty or missing text leaves the bare errno error.
  if (text == nullptr || *text == '\0') return error;
  return Wrap(std::move(error), text);
}

using MessageHandler = std::function<void(const nlmsghdr*)>;
using AttributeHandler = std::function<void(const nlattr*)>;

// Every attribute after the message's fixed header of `headerSize` bytes.
void ForEachAttribute(const nlmsghdr* message, std::size_t headerSize,
                      const AttributeHandler& onAttribute) {
  // Adapts the std::function to libmnl's C callback. It always returns MNL_CB_OK, so every
  // attribute is visited.
  auto trampoline = [](const nlattr* attribute, void* data) -> int {
    (*static_cast<const AttributeHandler*>(data))(attribute);
    return MNL_CB_OK;
  };
  mnl_attr_parse(message, static_cast<unsigned>(headerSize), trampoline,
                 const_cast<AttributeHandler*>(&onAttribute));
}

// Sends `request` and reads the answer up to its acknowledgement (or, for a
// dump, its end), handing every other message of the answer to `onMessage`.
Status Transact(nlmsghdr* request, const MessageHandler& onMessage) {
  auto socket = OpenSocket();
  if (!socket) return Fail(std::move(socket.error()));
  // The port id is read after binding so that replies can be matched against the socket's own
  // kernel-assigned id.
  std::uint32_t sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
  request->nlmsg_seq = sequence;
  unsigned portid = mnl_socket_get_portid(socket->get());
  // NLM_F_DUMP is two bits, ROOT and MATCH, so both must be set for the request to count as a
  // dump.
  bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (mnl_socket_sendto(socket->get(), request, request->nlmsg_len) < 0) {
    return FailErrno(errno, "netlink send");
  }
  // A dump can arrive as several datagrams. Each one is parsed fully before the next recvfrom
  // overwrites the buffer.
  std::vector<char> buffer(kReceiveSize);
  for (;;) {
    ssize_t received = mnl_socket_recvfrom(socket->get(), buffer.data(), buffer.size());
    if (received < 0) {
      // A signal interrupting the wait is retried with the same sequence. A time-out or any other
      // error ends the transaction.
      if (errno == EINTR) continue;
      return FailErrno(errno, "netlink receive");
    }
    int remaining = static_cast<int>(received);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());
         mnl_nlmsg_ok(message, remaining); message = mnl_nlmsg_next(message, &remaining)) {
      // Another request's late answer, or a message for another socket.
      if (!mnl_nlmsg_seq_ok(message, sequence) || !mnl_nlmsg_portid_ok(message, portid)) continue;
      switch (message->nlmsg_type) {
        // A no-op message is ignored.
        case NLMSG_NOOP: break;
        case NLMSG_ERROR: {
          if (mnl_nlmsg_get_payload_len(message) < sizeof(nlmsgerr)) {
            return Fail(Error("netlink: truncated error message"));
          }
          const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(message));
          // A zero error is the acknowledgement. For requests sent with NLM_F_ACK, any reply such
          // as RTM_NEWLINK arrives before it and has already reached onMessage.
          if (err->error == 0) return Ok();
          return Fail(Refusal(message, err));
        }
        case NLMSG_DONE: {
          // The end-of-dump payload may carry an int status. memcpy reads it without assuming
          // alignment. A negative value is a refusal reported through errno.
          if (mnl_nlmsg_get_payload_len(message) >= sizeof(int)) {
            int status = 0;
            std::memcpy(&status, mnl_nlmsg_get_payload(message), sizeof(status));
            if (status < 0) return FailErrno(-status, "");
          }
          return Ok();
        }
        // Replies and dump entries alike go here. The handler must copy what it needs, because the
        // buffer is reused.
        default: onMessage(message);
      }
    }
    // A non-dump answer that leaves unparsed bytes is rejected. A dump without its DONE message
    // yet goes back to recvfrom for the next datagram.
    if (!dump && remaining > 0) return Fail(Error("netlink: malformed answer"));
  }
}

// For requests where only success or refusal matters; replies are discarded.
Status Transact(nlmsghdr* request) {
  return Transact(request, [](const nlmsghdr*) {});
}

// Anything that is not IPv4 is sent as IPv6.
unsigned char FamilyOf(const net::Prefix& prefix) {
  return prefix.Is4() ? AF_INET : AF_INET6;
}

// The address as the family needs it: an IPv4-mapped IPv6 prefix keeps an
// IPv4 address, but the kernel expects its 16 bytes.
std::span<const std::uint8_t> AddressBytes(const net::Prefix& prefix,
                                           const std::array<std::uint8_t, 16>& wide) {
  // The returned span points either into the prefix or into `wide`, so the caller must keep `wide`
  // alive until the request is sent.
  if (prefix.Is4()) return prefix.address().bytes();
  return wide;
}

// IFA_LOCAL and IFA_ADDRESS carry the same bytes, so the address has no separate peer. The extra
// flags come from AddrAdd or AddrDel.
Status ChangeAddress(std::uint16_t type, std::uint16_t flags, int index,
                     const net::Prefix& prefix) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  ifa->ifa_family = FamilyOf(prefix);
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix.bits());
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(index);
  // Kept as a named local so that the span below stays valid while mnl_attr_put copies it.
  const auto wide = prefix.Bytes16();
  auto bytes = AddressBytes(prefix, wide);
  mnl_attr_put(request, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(request, IFA_ADDRESS, bytes.size(), bytes.data());
  return Transact(request);
}

// A null priority omits RTA_PRIORITY, so a deletion is not narrowed to one metric.
Status ChangeRoute(std::uint16_t type, std::uint16_t flags, int index,
                   const net::Prefix& destination, const std::uint32_t* priority) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  rtm->rtm_family = FamilyOf(destination);
  rtm->rtm_dst_len = static_cast<unsigned char>(destination.bits());
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_type = RTN_UNICAST;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_scope = RT_SCOPE_LINK;
  } else {
    // A deletion matches the route whatever protocol and scope it has.
    rtm->rtm_protocol = RTPROT_UNSPEC;
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  const auto wide = destination.Bytes16();
  auto bytes = AddressBytes(destination, wide);
  mnl_attr_put(request, RTA_DST, bytes.size(), bytes.data());
  mnl_attr_put_u32(request, RTA_OIF, static_cast<std::uint32_t>(index));
  if (priority != nullptr) mnl_attr_put_u32(request, RTA_PRIORITY, *priority);
  return Transact(request);
}

}  // namespace

Result<Link> LinkByName(std::string_view name) {
  // IFNAMSIZ counts the terminating NUL, so names longer than 15 characters, or empty ones, fail
  // with ENODEV without asking the kernel.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return FailErrno(ENODEV, "");
  }
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETLINK;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  // The view need not be NUL-terminated, and mnl_attr_put_strz reads up to a NUL.
  std::string terminated(name);
  mnl_attr_put_strz(request, IFLA_IFNAME, terminated.c_str());

  Link link;
  bool found = false;
  // Any RTM_NEWLINK reply counts as found. The fields of the last one win, and attributes that
  // fail validation leave their defaults.
  auto status = Transact(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    link.index = info->ifi_index;
    link.flags = info->ifi_flags;
    ForEachAttribute(message, sizeof(ifinfomsg), [&](const nlattr* attribute) {
      switch (mnl_attr_get_type(attribute)) {
        case IFLA_IFNAME:
          if (mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) == 0) {
            link.name = mnl_attr_get_str(attribute);
          }
          break;
        case IFLA_MTU:
          if (mnl_attr_validate(attribute, MNL_TYPE_U32) == 0) {
            link.mtu = mnl_attr_get_u32(attribute);
          }
          break;
        default: break;
      }
    });
    found = true;
  });
  if (!status) return Fail(std::move(status.error()));
  // An acknowledgement without a link reply is treated as no such device.
  if (!found) return FailErrno(ENODEV, "");
  return link;
}

Status LinkSetUp(int index, bool up) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_NEWLINK;
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  // The change mask limits the request to IFF_UP and leaves the other flags as they are.
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  return Transact(request);
}

Status AddrAdd(int index, const net::Prefix& prefix) {
  // NLM_F_EXCL makes an existing identical address a refusal rather than a silent success.
  return ChangeAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, prefix);
}

Status AddrDel(int index, const net::Prefix& prefix) {
  return ChangeAddress(RTM_DELADDR, 0, index, prefix);
}

Result<std::vector<net::Prefix>> AddrList(int index) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = RTM_GETADDR;
  // The dump is answered with NLMSG_DONE instead of an acknowledgement. The index in the header
  // lets the kernel filter under strict checking.
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  ifa->ifa_index = static_cast<unsigned>(index);

  std::vector<net::Prefix> prefixes;
  auto status = Transact(request, [&](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    // Entries for other links are dropped here as well, in case the kernel did not filter them.
    if (static_cast<int>(info->ifa_index) != index) return;
    // Address length by family: AF_INET gives 4 bytes, AF_INET6 gives 16. Entries of any other
    // family are skipped.
    std::size_t length = info->ifa_family == AF_INET ? 4 : info->ifa_family == AF_INET6 ? 16 : 0;
    if (length == 0) return;
    // With a peer address IFA_ADDRESS names the peer; IFA_LOCAL is ours.
    const void* local = nullptr;
    const void* address = nullptr;
    ForEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
      // Attributes whose size does not match the family are ignored rather than read past their
      // end.
      if (mnl_attr_get_payload_len(attribute) != length) return;
      if (mnl_attr_get_type(attribute) == IFA_LOCAL) local = mnl_attr_get_payload(attribute);
      if (mnl_attr_get_type(attribute) == IFA_ADDRESS) address = mnl_attr_get_payload(attribute);
    });
    // With a peer configured, the local address is the link's own. Otherwise IFA_ADDRESS alone
    // carries it.
    const void* chosen = local != nullptr ? local : address;
    if (chosen == nullptr) return;
    net::IpAddress ip;
    if (length == 4) {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), chosen, bytes.size());
      ip = net::IpAddress::V4(bytes);
    } else {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), chosen, bytes.size());
      ip = net::IpAddress::V6(bytes);
    }
    // The prefix keeps the kernel's prefix length unchanged.
    prefixes.emplace_back(std::move(ip), info->ifa_prefixlen);
  });
  if (!status) return Fail(std::move(status.error()));
  return prefixes;
}

Status RouteAdd(int index, const net::Prefix& destination, std::uint32_t priority) {
  // The pointer refers to this call's own copy of `priority`, which outlives the transaction.
  return ChangeRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, index, destination, &priority);
}

Status RouteDel(int index, const net::Prefix& destination) {
  // A null priority means the route is matched whatever its metric.
  return ChangeRoute(RTM_DELROUTE, 0, index, destination, nullptr);
}

}  // namespace ostrel::tun
