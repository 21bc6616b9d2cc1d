/*
 * Exercises the TCP transport against real loopback sockets. The cases check that Dial and Listen
 * carry bytes both ways, that dialled connections get TCP_NODELAY and enlarged buffers while
 * accepted ones stay untuned, and that failed dials and listens come back wrapped with their errno
 * or timeout kind. They also check that listeners honour accept deadlines, that Close shuts only
 * the last listener made, and that punching is refused. Helpers read socket options through
 * TcpConn::Control, read kernel limits from /proc and find a port with no listener. Blocking calls
 * run under std::async with a bounded wait, so a broken transport fails a test instead of hanging
 * it.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "base/net/tcp.h"
#include "logger/capture.h"
#include "transport/tcp/transport.h"

namespace ostrel::transport::tcp {
namespace {

using namespace std::chrono_literals;

// Long enough never to trip on a loaded machine: running out means a hang.
constexpr auto kGenerous = 10s;

template <typename T>
bool finishes(std::future<T>& future) {
  // Returns false instead of waiting forever, so the caller's ASSERT fails the test; for example,
  // an Accept that never returns gives false after ten seconds.
  return future.wait_for(kGenerous) == std::future_status::ready;
}

int intOption(net::TcpConn& conn, int level, int name) {
  int value = -1;
  // Runs getsockopt on the connection's descriptor. The result is -1 if getsockopt fails or if
  // Control never calls the lambda, and the EXPECT also flags a failed Control.
  EXPECT_TRUE(conn.Control([&](int fd) {
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) != 0) value = -1;
  }));
  return value;
}

long procValue(const char* path) {
  std::ifstream in(path);
  long value = 0;
  in >> value;
  return value;
}

// A loopback port where nothing listens right now.
std::string closedPort() {
  // Port 0 makes the kernel pick a free port, and closing the listener right away leaves that port
  // with nothing listening.
  auto listener = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(listener);
  // On failure this returns an empty string, which the callers assert against.
  if (!listener) return {};
  std::string address = (*listener)->Addr().String();
  (void)(*listener)->Close();
  return address;
}

TEST(TcpTransport, DialAndListenCarryBytesBothWays) {
  logger::ScopedLogCapture logs;
  Transport transport;
  auto listener = transport.Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string address = (*listener)->Addr().String();
  EXPECT_EQ(logs.Count(fmt::format("TCP listener started: addr={}", address)), 1u);

  // Accept runs on another thread because it blocks until the Dial below connects.
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->Accept(); });
  auto client = transport.Dial(address);
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(finishes(accepted));
  auto server = accepted.get();
  ASSERT_TRUE(server) << server.error().message();
  // The connection manager tunes accepted connections itself, which needs
  // the TCP type behind the interface.
  EXPECT_NE(dynamic_cast<net::TcpConn*>(server->get()), nullptr);
  EXPECT_EQ((*client)->RemoteAddr().String(), address);

  const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
  const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g', '!'};
  ASSERT_TRUE((*client)->Write(ping));
  std::vector<std::uint8_t> buf(16);
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  // Only the first *n bytes of the 16-byte buffer are compared, on the assumption that one Read on
  // loopback returns the whole short message.
  EXPECT_EQ(std::vector(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), ping);
  ASSERT_TRUE((*server)->Write(pong));
  n = (*client)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), pong);
}

TEST(TcpTransport, DialedConnectionIsTuned) {
  Transport transport;
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto conn = transport.Dial((*listener)->Addr().String());
  ASSERT_TRUE(conn) << conn.error().message();
  auto* tcp = dynamic_cast<net::TcpConn*>(conn->get());
  ASSERT_NE(tcp, nullptr);

  EXPECT_EQ(intOption(*tcp, IPPROTO_TCP, TCP_NODELAY), 1);
  // The kernel caps the request at its maximum (and reports double what it
  // granted); an untuned loopback socket starts far below either.
  const long readCap = std::min<long>(kSocketBufferBytes, procValue("/proc/sys/net/core/rmem_max"));
  const long writeCap =
      std::min<long>(kSocketBufferBytes, procValue("/proc/sys/net/core/wmem_max"));
  // For example, if kSocketBufferBytes exceeds rmem_max, the kernel grants rmem_max and reports
  // twice that, so the reading is at least readCap in either case.
  EXPECT_GE(intOption(*tcp, SOL_SOCKET, SO_RCVBUF), readCap);
  EXPECT_GE(intOption(*tcp, SOL_SOCKET, SO_SNDBUF), writeCap);

  // The accepted side is left alone: the transport only tunes what it dials.
  auto accepted = (*listener)->AcceptTCP();
  ASSERT_TRUE(accepted);
  // A value of 0 means Nagle's algorithm is still on for the accepted socket.
  EXPECT_EQ(intOption(**accepted, IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST(TcpTransport, RefusedDialIsWrapped) {
  Transport transport;
  const std::string address = closedPort();
  ASSERT_FALSE(address.empty());
  auto conn = transport.Dial(address);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().HasErrno(ECONNREFUSED)) << conn.error().message();
  EXPECT_EQ(conn.error().message().rfind("failed to dial TCP: ", 0), 0u) << conn.error().message();
  EXPECT_NE(conn.error().message().find(address), std::string::npos) << conn.error().message();
}

// A listener whose accept queue is full drops further handshakes, so a dial
// to it hangs like one to a host that never answers.
TEST(TcpTransport, DialGivesUpAfterItsTimeout) {
  // With backlog 0 very few handshakes can wait. The filler dials, each with a 300 ms deadline,
  // fill the queue, and the loop stops at the first dial that fails.
  auto full = net::ListenTCP("127.0.0.1:0", /*backlog=*/0);
  ASSERT_TRUE(full);
  std::vector<std::unique_ptr<net::TcpConn>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto conn = net::DialTCP((*full)->endpoint(), Clock::now() + 300ms);
    if (!conn) break;
    fillers.push_back(std::move(*conn));
  }

  // The constructor argument bounds the dial, so 200 ms against the full queue must end with
  // kTimeout rather than a refusal.
  Transport transport(200ms);
  auto conn = transport.Dial((*full)->Addr().String());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout) << conn.error().message();
  EXPECT_EQ(conn.error().message().rfind("failed to dial TCP: ", 0), 0u) << conn.error().message();
}

TEST(TcpTransport, BadAddresses) {
  Transport transport;
  auto occupied = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(occupied);

  auto dialEmpty = transport.Dial("");
  ASSERT_FALSE(dialEmpty);
  EXPECT_EQ(dialEmpty.error().message(), "address cannot be empty");
  auto listenEmpty = transport.Listen("");
  ASSERT_FALSE(listenEmpty);
  EXPECT_EQ(listenEmpty.error().message(), "address cannot be empty");

  // The port is already held by `occupied`, so the wrapped error must carry EADDRINUSE.
  auto inUse = transport.Listen((*occupied)->Addr().String());
  ASSERT_FALSE(inUse);
  EXPECT_TRUE(inUse.error().HasErrno(EADDRINUSE)) << inUse.error().message();
  EXPECT_EQ(inUse.error().message().rfind("failed to listen TCP: ", 0), 0u)
      << inUse.error().message();

  // A missing port fails inside the dial with the dial prefix, not with the empty-address check.
  auto noPort = transport.Dial("127.0.0.1");
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message().rfind("failed to dial TCP: ", 0), 0u)
      << noPort.error().message();
}

TEST(TcpTransport, ListenerHonoursAcceptDeadline) {
  Transport transport;
  auto listener = transport.Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // With the deadline 20 ms ahead and no client pending, Accept returns kTimeout instead of
  // blocking.
  ASSERT_TRUE((*listener)->SetDeadline(Clock::now() + 20ms));
  auto timedOut = (*listener)->Accept();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout) << timedOut.error().message();

  // Clearing the deadline makes it accept again.
  ASSERT_TRUE((*listener)->SetDeadline(std::nullopt));
  auto client = transport.Dial((*listener)->Addr().String());
  ASSERT_TRUE(client);
  EXPECT_TRUE((*listener)->Accept());
}

TEST(TcpTransport, CloseClosesTheLastListener) {
  Transport transport;
  EXPECT_TRUE(transport.Close());  // nothing listened yet

  auto first = transport.Listen("127.0.0.1:0");
  auto second = transport.Listen("127.0.0.1:0");
  ASSERT_TRUE(first && second);
  // This Accept blocks on the newer listener, and Close must wake it with kClosed.
  auto blocked = std::async(std::launch::async, [&] { return (*second)->Accept(); });
  ASSERT_TRUE(transport.Close());
  ASSERT_TRUE(finishes(blocked));
  auto result = blocked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::kClosed) << result.error().message();

  // Only the remembered listener is closed.
  auto client = transport.Dial((*first)->Addr().String());
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_TRUE((*first)->Accept());

  // A listener its owner already destroyed leaves Close nothing to do.
  auto third = transport.Listen("127.0.0.1:0");
  ASSERT_TRUE(third);
  const std::string thirdAddress = (*third)->Addr().String();
  // Destroying the listener through its owner makes the transport's later Close a no-op that still
  // succeeds, and a dial to the old address then fails.
  third->reset();
  EXPECT_TRUE(transport.Close());
  EXPECT_FALSE(transport.Dial(thirdAddress));
}

TEST(TcpTransport, CannotPunch) {
  Transport transport;
  EXPECT_FALSE(transport.CanPunch());
  // Punch fails even for a well-formed peer address, with a fixed message.
  auto punched = transport.Punch(Background(), {"127.0.0.1:4001"});
  ASSERT_FALSE(punched);
  EXPECT_EQ(punched.error().message(), "tcp transport does not support hole punching");
}

}  // namespace
}  // namespace ostrel::transport::tcp
