/*
 * Checks TCP connections and listeners over loopback: data in both directions, large and vectored
 * writes, half and full close, separate read and write deadlines, context cancellation, socket
 * options, and the exact error kinds and messages of each failure. Most tests build a connected
 * client and server with MakeTcpPair and run blocking calls on background threads via Async. Each
 * wait is bounded with Finishes, so a stuck call fails the test instead of hanging it. Close and
 * deadline changes are made from a thread other than the blocked one, to check that they wake it.
 * Dial failures come from a bound but non-listening socket (refused) and from a listener whose
 * accept queue is full (hangs).
 */
#include "base/net/tcp.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "base/net/net_test_util.h"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::Finishes;
using testing::kGenerous;
using testing::MakeTcpPair;
using testing::Pattern;
using testing::ReadExactly;

// Views the characters as bytes without copying; the span is only valid while s's storage is,
// which for literals is the whole run.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// After an echo in each direction, each side's local address must equal the other side's remote
// address. A listener bound to port 0 must report the port the kernel chose, not 0.
TEST(TcpTest, EchoesBothWaysAndReportsAddressesCrosswise) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);

  ASSERT_TRUE(pair.client->Write(bytesOf("ping")));
  auto got = ReadExactly(*pair.server, 4);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(pair.server->Write(*got));
  auto back = ReadExactly(*pair.client, 4);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::string(back->begin(), back->end()), "ping");

  EXPECT_EQ(pair.client->LocalAddr().Network(), "tcp");
  EXPECT_EQ(pair.client->RemoteAddr().String(), pair.listener->Addr().String());
  EXPECT_EQ(pair.client->LocalAddr().String(), pair.server->RemoteAddr().String());
  EXPECT_EQ(pair.client->RemoteAddr().String(), pair.server->LocalAddr().String());
  EXPECT_NE(pair.listener->endpoint().port(), 0);
  EXPECT_EQ(pair.listener->Addr().String(),
            fmt::format("127.0.0.1:{}", pair.listener->endpoint().port()));
}

// 8 << 20 is 8 MiB. The writer runs on its own thread because Write returns only once everything
// is sent, which needs this thread to drain the server side meanwhile.
TEST(TcpTest, LargeTransferThroughFullSocketBuffersArrivesIntact) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  // Far more than the socket buffers hold, so that writes block part-way.
  auto data = Pattern(8 << 20, 3);
  auto writer = Async([&] { return pair.client->Write(data); });
  auto got = ReadExactly(*pair.server, data.size());
  ASSERT_TRUE(Finishes(writer));
  auto wrote = writer.get();
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, data.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == data);
}

TEST(TcpTest, WriteVSendsPartsBackToBackAcrossPartialWrites) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  // More parts than one sendmsg takes, empty ones among them, and more bytes
  // than the socket buffers hold while nobody reads yet, so that a write
  // stops in the middle of a part and the rest follows later.
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<const std::uint8_t>> parts;
  std::vector<std::uint8_t> expected;
  // Every fifth part (i % 5 == 0) is empty; the other 240 hold 20000+i bytes each. That is
  // 4,836,000 bytes in all, far more than the socket buffers, so the write has to resume inside a
  // part.
  for (int i = 0; i < 300; ++i) {
    storage.push_back(Pattern(i % 5 == 0 ? 0 : 20000 + i, static_cast<std::uint8_t>(i)));
  }
  for (const auto& s : storage) {
    parts.emplace_back(s);
    expected.insert(expected.end(), s.begin(), s.end());
  }
  auto writer = Async([&] { return pair.client->WriteV(parts); });
  // Lets WriteV fill the buffers and block mid-part before any reading starts.
  std::this_thread::sleep_for(50ms);
  auto got = ReadExactly(*pair.server, expected.size());
  ASSERT_TRUE(Finishes(writer));
  auto wrote = writer.get();
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(*wrote, expected.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == expected);
}

// Once the buffered data is read, the next Read fails with kEndOfStream and the text "EOF" rather
// than returning a zero count.
TEST(TcpTest, PeerCloseIsEndOfStream) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.client->Write(bytesOf("last")));
  ASSERT_TRUE(pair.client->Close());
  auto got = ReadExactly(*pair.server, 4);
  ASSERT_TRUE(got);  // data sent before the close is still delivered
  std::uint8_t buf[16];
  auto end = pair.server->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::kEndOfStream);
  EXPECT_EQ(end.error().message(), "EOF");
}

// CloseWrite shuts only the sending direction: the server reads end of stream, but its own writes
// still reach the client.
TEST(TcpTest, CloseWriteEndsOneDirectionOnly) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.client->CloseWrite());
  std::uint8_t buf[16];
  auto end = pair.server->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), ErrorKind::kEndOfStream);
  // The other direction still carries data.
  ASSERT_TRUE(pair.server->Write(bytesOf("reply")));
  auto got = ReadExactly(*pair.client, 5);
  ASSERT_TRUE(got) << got.error().message();
}

// An expired read deadline gives kTimeout with a message naming both ends as local->remote. It
// does not close the connection: after clearing it with nullopt, reads succeed.
TEST(TcpTest, ReadDeadlineTimesOutAndClearingItMakesTheConnUsableAgain) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.server->SetReadDeadline(Clock::now() + 50ms));
  std::uint8_t buf[8];
  auto r = pair.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(r.error().message(),
            fmt::format("read tcp {}->{}: i/o timeout", pair.server->LocalAddr().String(),
                        pair.server->RemoteAddr().String()));

  ASSERT_TRUE(pair.server->SetReadDeadline(std::nullopt));
  ASSERT_TRUE(pair.client->Write(bytesOf("ok")));
  auto got = ReadExactly(*pair.server, 2);
  ASSERT_TRUE(got) << got.error().message();
}

// A deadline already in the past fails the call at once, even with six bytes waiting to be read.
// SetDeadline sets both directions, so clearing only the read side leaves writes failing.
TEST(TcpTest, PastDeadlineFailsReadsAndWritesAtOnceEvenWithDataWaiting) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.client->Write(bytesOf("queued")));
  ASSERT_TRUE(pair.server->SetDeadline(Clock::now() - 1s));
  std::uint8_t buf[8];
  auto r = pair.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
  auto w = pair.server->Write(bytesOf("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::kTimeout);
  // Only the read deadline cleared: reads work, writes still time out.
  ASSERT_TRUE(pair.server->SetReadDeadline(std::nullopt));
  auto got = ReadExactly(*pair.server, 6);
  ASSERT_TRUE(got);
  auto w2 = pair.server->Write(bytesOf("x"));
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().kind(), ErrorKind::kTimeout);
}

// The flag only shows the thread is about to call Read; whether or not it has blocked yet, a
// deadline of now must end it with kTimeout. The unblock closure closes the server, so a missed
// wakeup fails the test instead of hanging it.
TEST(TcpTest, DeadlineSetFromAnotherThreadWakesABlockedRead) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  std::atomic<bool> reading{false};
  auto reader = Async([&] {
    std::uint8_t buf[8];
    reading = true;
    return pair.server->Read(buf);
  });
  while (!reading)
    std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let it block; the outcome is the same if it has not yet
  ASSERT_TRUE(pair.server->SetReadDeadline(Clock::now()));
  ASSERT_TRUE(Finishes(reader, [&] { pair.server->Close(); }));
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kTimeout);
}

// The read may start under the 200ms deadline, which is then cleared. A blocked read must follow
// the new deadline, not the one in force when it began; the reader may also start after the
// clearing, and the outcome must be the same.
TEST(TcpTest, MovingADeadlineLaterWhileBlockedKeepsTheReadWaiting) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.server->SetReadDeadline(Clock::now() + 200ms));
  auto reader = Async([&] { return ReadExactly(*pair.server, 3); });
  ASSERT_TRUE(pair.server->SetReadDeadline(std::nullopt));
  // Well past the first deadline: a read still bound to it would have failed.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(pair.client->Write(bytesOf("abc")));
  ASSERT_TRUE(Finishes(reader));
  auto r = reader.get();
  ASSERT_TRUE(r) << r.error().message();
}

// The reader waits for data that never comes, and the 64 MiB write cannot finish. One Close on the
// client must wake both with kClosed; the read's message ends in "use of closed network
// connection".
TEST(TcpTest, CloseFromAnotherThreadWakesBlockedReadAndWrite) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  auto reader = Async([&] {
    std::uint8_t buf[8];
    return pair.client->Read(buf);
  });
  // Nobody reads the server side, so this write fills the buffers and blocks.
  auto big = Pattern(64 << 20, 1);
  auto writer = Async([&] { return pair.client->Write(big); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pair.client->Close());
  ASSERT_TRUE(Finishes(reader));
  ASSERT_TRUE(Finishes(writer));
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_TRUE(r.error().message().ends_with("use of closed network connection"));
  auto w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::kClosed);
}

// A second Close succeeds too. Every other call then fails with kClosed.
TEST(TcpTest, EverythingAfterCloseFailsClosedAndCloseRepeats) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  ASSERT_TRUE(pair.client->Close());
  ASSERT_TRUE(pair.client->Close());
  std::uint8_t buf[4];
  EXPECT_EQ(pair.client->Read(buf).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(pair.client->Write(bytesOf("x")).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(pair.client->SetDeadline(std::nullopt).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(pair.client->SetNoDelay(true).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(pair.client->CloseWrite().error().kind(), ErrorKind::kClosed);
  // Addresses stay readable for log lines about the closed connection.
  EXPECT_EQ(pair.client->RemoteAddr().String(), pair.server->LocalAddr().String());
}

// 50 rounds; odd rounds sleep 1ms first, so the close lands both before and after the three loops
// get going. Each loop stops at its first failure, so each Finishes shows that Close made that
// call fail.
TEST(TcpTest, CloseRacingReadsAndWritesLeavesNothingBehind) {
  // Run under the sanitizers: a descriptor closed while another thread still
  // polls it, or a data race on the close state, shows up here.
  for (int i = 0; i < 50; ++i) {
    auto pair = MakeTcpPair();
    ASSERT_TRUE(pair.client && pair.server);
    auto reader = Async([&] {
      std::uint8_t buf[64];
      while (pair.client->Read(buf)) {
      }
    });
    auto writer = Async([&] {
      auto chunk = Pattern(4096, 0);
      while (pair.client->Write(chunk)) {
      }
    });
    auto deadlines = Async([&] {
      // The deadline is an hour away, so it never causes a timeout; it only races the close.
      while (pair.client->SetReadDeadline(Clock::now() + 1h)) {
      }
    });
    if (i % 2 == 1) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pair.client->Close());
    ASSERT_TRUE(Finishes(reader));
    ASSERT_TRUE(Finishes(writer));
    ASSERT_TRUE(Finishes(deadlines));
  }
}

TEST(TcpTest, SocketOptionsReachTheSocket) {
  auto pair = MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  // Reads an int option straight from the descriptor that Control exposes. value starts at -1, so
  // a failed getsockopt cannot pass as 0 or 1.
  auto intOption = [&](int level, int name) {
    int value = -1;
    EXPECT_TRUE(pair.client->Control([&](int fd) {
      socklen_t len = sizeof value;
      ::getsockopt(fd, level, name, &value, &len);
    }));
    return value;
  };
  ASSERT_TRUE(pair.client->SetNoDelay(true));
  EXPECT_EQ(intOption(IPPROTO_TCP, TCP_NODELAY), 1);
  ASSERT_TRUE(pair.client->SetNoDelay(false));
  EXPECT_EQ(intOption(IPPROTO_TCP, TCP_NODELAY), 0);
  // The kernel doubles the request for its bookkeeping and caps it at the
  // system maximum; 64 KiB is under every default cap.
  ASSERT_TRUE(pair.client->SetReadBuffer(64 << 10));
  ASSERT_TRUE(pair.client->SetWriteBuffer(48 << 10));
  // Worked: 64 << 10 = 65536 requested gives 131072 reported; 48 << 10 = 49152 gives 98304.
  EXPECT_EQ(intOption(SOL_SOCKET, SO_RCVBUF), 2 * (64 << 10));
  EXPECT_EQ(intOption(SOL_SOCKET, SO_SNDBUF), 2 * (48 << 10));
}

// A timed-out Accept says "accept tcp <addr>: i/o timeout". Once the deadline is cleared, a dial
// completes and Accept returns its peer.
TEST(TcpListenerTest, AcceptDeadlineTimesOutThenAcceptsOnceCleared) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().message();
  ASSERT_TRUE((*listener)->SetDeadline(Clock::now() + 50ms));
  auto timedOut = (*listener)->Accept();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(timedOut.error().message(),
            fmt::format("accept tcp {}: i/o timeout", (*listener)->Addr().String()));

  ASSERT_TRUE((*listener)->SetDeadline(std::nullopt));
  auto dialed = DialTCP((*listener)->Addr().String(), kGenerous);
  ASSERT_TRUE(dialed) << dialed.error().message();
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ((*accepted)->RemoteAddr().String(), (*dialed)->LocalAddr().String());
}

// Close wakes the blocked Accept with kClosed. Addr() still answers after Close, which the dial
// below relies on.
TEST(TcpListenerTest, CloseFromAnotherThreadWakesABlockedAccept) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto acceptor = Async([&] { return (*listener)->Accept(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*listener)->Close());
  ASSERT_TRUE(Finishes(acceptor));
  auto r = acceptor.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  // The port is released: new dials are refused.
  auto dial = DialTCP((*listener)->Addr().String(), kGenerous);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().HasErrno(ECONNREFUSED)) << dial.error().message();
}

// A second listener on a port that is already listening fails with EADDRINUSE, and the message
// names the bind step.
TEST(TcpListenerTest, PortInUseReportsEaddrinuse) {
  auto first = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(first);
  std::string address = (*first)->Addr().String();
  auto second = ListenTCP(address);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().HasErrno(EADDRINUSE)) << second.error().message();
  EXPECT_TRUE(second.error().message().starts_with(fmt::format("listen tcp {}: bind: ", address)))
      << second.error().message();
}

TEST(TcpListenerTest, ReusesAPortLeftInTimeWait) {
  // The side that closes first keeps TIME_WAIT; SO_REUSEADDR lets a new
  // listener bind the port at once anyway.
  std::string address;
  {
    auto pair = MakeTcpPair();
    ASSERT_TRUE(pair.client && pair.server);
    address = pair.listener->Addr().String();
    // The server closes first, and the client reading end of stream confirms the FIN arrived.
    // Leaving the block destroys all three objects before the port is listened on again.
    ASSERT_TRUE(pair.server->Close());
    std::uint8_t buf[1];
    EXPECT_EQ(pair.client->Read(buf).error().kind(), ErrorKind::kEndOfStream);
  }
  auto again = ListenTCP(address);
  ASSERT_TRUE(again) << again.error().message();
}

TEST(TcpListenerTest, RejectsMalformedAddresses) {
  // Missing port, port above 65535 and a missing ']' each fail with kInvalidArgument, and the
  // message starts with "listen tcp <address>: ".
  for (const char* address : {"127.0.0.1", "127.0.0.1:70000", "[::1:0"}) {
    SCOPED_TRACE(address);
    auto l = ListenTCP(address);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_TRUE(l.error().message().starts_with(fmt::format("listen tcp {}: ", address)));
  }
}

TEST(TcpListenerTest, Ipv6AndDualStackListenersFormatAndUnmapAddresses) {
  auto v6 = MakeTcpPair("[::1]:0");
  ASSERT_TRUE(v6.client && v6.server);
  EXPECT_EQ(v6.listener->Addr().String(), fmt::format("[::1]:{}", v6.listener->endpoint().port()));
  EXPECT_TRUE(v6.server->RemoteAddr().String().starts_with("[::1]:"));

  // An empty host listens on every address; an IPv4 client shows as IPv4.
  auto dual = MakeTcpPair(":0");
  ASSERT_TRUE(dual.client && dual.server);
  EXPECT_EQ(dual.listener->Addr().String(),
            fmt::format("[::]:{}", dual.listener->endpoint().port()));
  EXPECT_EQ(dual.server->RemoteAddr().String(), dual.client->LocalAddr().String());
  EXPECT_TRUE(dual.server->RemoteAddr().String().starts_with("127.0.0.1:"));
}

// A TCP socket bound to a port but not listening: dials to it are refused,
// and no other test can take the port meanwhile.
struct ClosedPort {
  // Binds port 0 on loopback so the kernel picks a free port, then reads the number back with
  // getsockname. Without listen, connection attempts to it are refused.
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
  }
  // Closing the descriptor releases the port.
  ~ClosedPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A refused dial has kind kErrno with ECONNREFUSED, and its message names the connect step.
TEST(TcpDialTest, ClosedPortIsRefused) {
  ClosedPort closed;
  std::string address = fmt::format("127.0.0.1:{}", closed.port);
  auto conn = DialTCP(address, kGenerous);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().HasErrno(ECONNREFUSED)) << conn.error().message();
  EXPECT_EQ(conn.error().kind(), ErrorKind::kErrno);
  EXPECT_TRUE(conn.error().message().starts_with(fmt::format("dial tcp {}: connect: ", address)))
      << conn.error().message();
}

TEST(TcpDialTest, HostNamesAndAnEmptyHostReachLoopbackListeners) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto port = (*listener)->endpoint().port();
  for (std::string address : {fmt::format("localhost:{}", port), fmt::format(":{}", port)}) {
    SCOPED_TRACE(address);
    auto conn = DialTCP(address, kGenerous);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->RemoteAddr().String(), (*listener)->Addr().String());
    ASSERT_TRUE((*listener)->Accept());
  }
}

// No port, an empty string and a non-numeric port all fail with kInvalidArgument.
TEST(TcpDialTest, RejectsMalformedAddresses) {
  for (const char* address : {"127.0.0.1", "", "[::1]:x"}) {
    SCOPED_TRACE(address);
    auto conn = DialTCP(address, kGenerous);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind(), ErrorKind::kInvalidArgument);
  }
}

// A listener whose accept queue is full drops further handshakes, so a dial
// to it hangs until its time runs out; the loopback stand-in for a host that
// never answers. Returns the listener and the connections that filled it.
struct FullListener {
  std::unique_ptr<TcpListener> listener;
  std::vector<std::unique_ptr<TcpConn>> fillers;
};

// Backlog 0; each filler dial has an absolute 300ms deadline. The loop stops at the first dial
// that fails, normally the first one the full queue drops, so fillers holds only those that
// completed.
FullListener fillBacklog() {
  FullListener full;
  auto listener = ListenTCP("127.0.0.1:0", /*backlog=*/0);
  EXPECT_TRUE(listener);
  if (!listener) return full;
  full.listener = std::move(*listener);
  // The queue holds backlog+1 connections; a few more leave no doubt.
  for (int i = 0; i < 4; ++i) {
    // This overload takes an Endpoint and an absolute time point; the other tests pass text and a
    // duration.
    auto conn = DialTCP(full.listener->endpoint(), Clock::now() + 300ms);
    if (!conn) break;
    full.fillers.push_back(std::move(*conn));
  }
  return full;
}

TEST(TcpDialTest, DialToAFullListenerTimesOut) {
  auto full = fillBacklog();
  ASSERT_TRUE(full.listener);
  // The 200ms duration becomes a deadline; the dial then fails with "dial tcp <addr>: i/o
  // timeout".
  auto conn = DialTCP(full.listener->Addr().String(), 200ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(conn.error().message(),
            fmt::format("dial tcp {}: i/o timeout", full.listener->Addr().String()));
}

// A deadline already passed fails with kTimeout. The timed-out Accept afterwards shows no
// connection reached the listener.
TEST(TcpDialTest, DeadlineAlreadyPassedFailsWithoutDialling) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto conn = DialTCP((*listener)->Addr().String(), Clock::now() - 1ms);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kTimeout);
  ASSERT_TRUE((*listener)->SetDeadline(Clock::now() + 50ms));
  EXPECT_EQ((*listener)->Accept().error().kind(), ErrorKind::kTimeout);
}

// With an hour's timeout, only the cancel can end the dial to the full listener. The error is
// kCancelled with "context canceled", and Subscribers() falling to 0 shows the dial removed its
// cancel callback.
TEST(TcpDialTest, CancellingTheContextEndsAHangingDial) {
  auto full = fillBacklog();
  ASSERT_TRUE(full.listener);
  auto ctx = WithCancel(Background());
  auto dialer = Async([&] { return DialTCP(*ctx, full.listener->Addr().String(), 1h); });
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  ASSERT_TRUE(Finishes(dialer));
  auto conn = dialer.get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(conn.error().message(),
            fmt::format("dial tcp {}: context canceled", full.listener->Addr().String()));
  EXPECT_EQ(ctx->Subscribers(), 0u);
}

// A context cancelled before the call fails the dial with kCancelled. After a successful dial on a
// live context no callback stays registered, so a later Cancel leaves the connection writable.
TEST(TcpDialTest, ContextStates) {
  auto listener = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::string address = (*listener)->Addr().String();

  auto cancelled = WithCancel(Background());
  cancelled->Cancel();
  auto refused = DialTCP(*cancelled, address, kGenerous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kCancelled);

  // A live context leaves a successful dial alone and keeps no callback.
  auto live = WithCancel(Background());
  auto conn = DialTCP(*live, address, kGenerous);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(live->Subscribers(), 0u);
  live->Cancel();
  ASSERT_TRUE((*conn)->Write(bytesOf("still open")));
}

}  // namespace
}  // namespace ostrel::net
