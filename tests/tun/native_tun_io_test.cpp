// Creation, lifecycle and packet I/O of the TUN device.
//
//   namespace ostrel-t<pid>-<n> (one per test)
//   +----------------------------------------------------------------+
//   |  UDP socket --sendto 10.88.0.5:9--+                            |
//   |                                   v                            |
//   |                 route 10.88.0.0/24 dev ot<n> (metric 10)       |
//   |                                   |                            |
//   |  ot<n> 10.77.0.1/24  -------------+--> BatchRead (offset 17)   |
//   |    ^                                                           |
//   |    +-- BatchWrite (offset 16): 10.77.0.2:4000 -> 10.77.0.1:p,  |
//   |    |   received by a UDP socket bound in the namespace         |
//   |    +-- BatchWrite: 10.77.0.2 -> 10.88.0.5, forwarded by the    |
//   |        kernel (ip_forward=1) back into ot<n> for a reader      |
//   |        thread while the writer thread goes on                  |
//   +----------------------------------------------------------------+

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "logger/capture.h"
#include "support/scoped_netns.h"
#include "tun/native_tun.h"
#include "tun/tun_test_util.h"

namespace ostrel::tun {
namespace {

using test_support::ScopedNetns;
using tun_test::IpJson;

// The name may be a pattern such as "ot%d" that Create completes; an mtu of 0 is used below to
// keep the kernel's default.
config::TUNConfig Config(std::string name, int mtu = 1400) {
  config::TUNConfig config;
  config.name = std::move(name);
  config.mtu = mtu;
  return config;
}

// A text that does not parse records a test failure and yields a default Prefix, so the calling
// test still runs on to its own checks.
net::Prefix P(const char* text) {
  auto prefix = net::Prefix::Parse(text);
  EXPECT_TRUE(prefix.has_value()) << text;
  return prefix.value_or(net::Prefix());
}

// On a NativeTUN that was never created, I/O reports "not created". Link operations report an
// empty name, because they look up the link by name. Queries give 0 or empty, and Close succeeds
// without logging anything. BatchIO returns the object itself even in this state.
TEST(NativeTunBeforeCreate, EveryOperationSaysSoAndCloseIsQuiet) {
  logger::ScopedLogCapture logs;
  NativeTUN tun;
  std::vector<std::uint8_t> buffer(64);
  std::array<std::span<std::uint8_t>, 1> buffers{buffer};
  std::array<std::size_t, 1> sizes{};

  EXPECT_EQ(tun.BatchSize(), 0);
  EXPECT_EQ(tun.BatchIO(), &tun);
  auto read = tun.BatchRead(buffers, sizes, 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "TUN interface is not created");
  auto written = tun.BatchWrite(buffers, 16);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "TUN interface is not created");
  auto single = tun.Read(buffer);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "TUN interface is not created");
  // Only the failure of the single Write is pinned here, not its message.
  ASSERT_FALSE(tun.Write(buffer));

  // No name yet: the link cannot be looked up.
  auto added = tun.AddAddress(P("10.0.0.1/24"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "TUN interface name is empty");
  EXPECT_EQ(tun.Up().error().message(), "TUN interface name is empty");
  EXPECT_EQ(tun.AddRoute(P("10.1.0.0/16"), 5).error().message(), "TUN interface name is empty");
  EXPECT_TRUE(tun.Addresses().empty());
  EXPECT_EQ(tun.Name(), "");
  EXPECT_EQ(tun.MTU(), 0);

  EXPECT_TRUE(tun.Close());
  EXPECT_EQ(logs.Count("TUN interface closed"), 0u);
  EXPECT_EQ(logs.Count("Failed"), 0u);
}

// Two devices made from the same pattern must get distinct completed names, both starting with
// "ot". The MTU is checked both through MTU() and in the kernel's own view from ip's JSON.
TEST(NativeTunCreate, PatternNameIsCompletedAndMtuSet) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  logger::ScopedLogCapture logs;
  NativeTUN first;
  NativeTUN second;
  ASSERT_TRUE(first.Create(Config("ot%d", 1380)));
  ASSERT_TRUE(second.Create(Config("ot%d", 0)));

  EXPECT_EQ(first.Name().rfind("ot", 0), 0u);
  EXPECT_NE(first.Name(), "ot%d");
  EXPECT_NE(first.Name(), second.Name());
  EXPECT_EQ(first.MTU(), 1380);
  // BatchSize is 0 before Create (see the test above) and Device::kBatchSize after it.
  EXPECT_EQ(first.BatchSize(), Device::kBatchSize);

  auto link = IpJson(netns, "link show dev " + first.Name());
  ASSERT_TRUE(link.is_array());
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].at("ifname"), first.Name());
  EXPECT_EQ(link[0].at("mtu"), 1380);
  // MTU 0 leaves the kernel's default.
  EXPECT_EQ(IpJson(netns, "link show dev " + second.Name())[0].at("mtu"), 1500);
  EXPECT_EQ(logs.Count(fmt::format("TUN interface created: name={}, mtu=1380", first.Name())), 1u);

  ASSERT_TRUE(first.Up());
  EXPECT_TRUE(first.IsUp());
  auto flags = IpJson(netns, "link show dev " + first.Name())[0].at("flags");
  EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags;
  ASSERT_TRUE(first.Down());
  flags = IpJson(netns, "link show dev " + first.Name())[0].at("flags");
  EXPECT_EQ(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags;
  // This pins the current behaviour: IsUp stays true after Down, so a change to it shows here.
  EXPECT_TRUE(first.IsUp()) << "the up state is never cleared";

  // Close removes the interface; a second Close has nothing left to do.
  ASSERT_TRUE(first.Close());
  EXPECT_EQ(logs.Count(fmt::format("TUN interface closed: name={}", first.Name())), 1u);
  EXPECT_NE(netns.Run("ip link show dev " + first.Name()).exitStatus, 0);
  EXPECT_TRUE(first.Close());
  EXPECT_EQ(logs.Count("TUN interface closed"), 1u);
  // The completed name stays after Close, which lets the log check and the ip lookup above use it.
  EXPECT_EQ(first.Name().empty(), false) << "the name stays after Close";
}

// Each refused config must give a message that starts with "failed to create TUN interface: " and
// contains its cause. It must also log exactly one line naming the name and mtu, and leave
// BatchSize at 0 and Name empty. So a failure in a later step, such as setting the MTU, must also
// undo what was already set up.
TEST(NativeTunCreate, RefusedRequestsFailWithTheirCause) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  struct Case {
    const char* what;
    config::TUNConfig config;
    const char* cause;
  };
  const Case cases[] = {
      {"name longer than the kernel allows", Config("ostrel-name-too-long"), "longer than"},
      {"name with a slash", Config("ot/0"), "Invalid argument"},
      {"an existing interface that is not a TUN device", Config("lo"), "Invalid argument"},
      {"MTU above the device's limit", Config("ot%d", 70000), "Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logger::ScopedLogCapture logs;
    NativeTUN tun;
    auto created = tun.Create(c.config);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message().rfind("failed to create TUN interface: ", 0), 0u)
        << created.error().message();
    EXPECT_NE(created.error().message().find(c.cause), std::string::npos)
        << created.error().message();
    EXPECT_EQ(logs.Count(fmt::format("Failed to create TUN interface: name={}, mtu={}, error=",
                                     c.config.name, c.config.mtu)),
              1u);
    EXPECT_EQ(tun.BatchSize(), 0);
    EXPECT_EQ(tun.Name(), "");
  }
  // A refused MTU must not leave a half-made interface behind.
  auto links = IpJson(netns, "link show");
  // A fresh namespace holds only "lo", so any other link name here means a refused Create left an
  // interface behind.
  for (const auto& link : links)
    EXPECT_EQ(link.at("ifname"), "lo");
}

// A device that is up, addressed and routed, as the packet tests need it.
void Bring(NativeTUN& tun) {
  // Each step is a fatal assertion, which only returns from this helper; callers wrap Bring in
  // ASSERT_NO_FATAL_FAILURE so that the test itself stops as well.
  ASSERT_TRUE(tun.Create(Config("ot%d")));
  ASSERT_TRUE(tun.AddAddress(P("10.77.0.1/24")));
  ASSERT_TRUE(tun.Up());
  ASSERT_TRUE(tun.AddRoute(P("10.88.0.0/24"), 10));
}

// Binds an IPv4 UDP socket on any address in the namespace. Port 0 lets the kernel choose, and
// LocalPort reads the choice back. The receive timeout makes a recv for a packet that never comes
// fail after 5 seconds instead of hanging.
int UdpSocket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  timeval timeout{5, 0};  // a bound on a missing packet, not a measurement
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Returns the bound port converted from network byte order.
std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

TEST(NativeTunBatchRead, DatagramsRoutedIntoTheInterfaceArriveAtTheOffset) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  NativeTUN tun;
  ASSERT_NO_FATAL_FAILURE(Bring(tun));

  constexpr std::size_t kOffset = 17;
  constexpr int kDatagrams = 5;
  int sender = UdpSocket(0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(0x0a580005);  // 10.88.0.5
  for (int i = 0; i < kDatagrams; ++i) {
    std::vector<std::uint8_t> payload(100 + i * 50, static_cast<std::uint8_t>('a' + i));
    ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&target), sizeof(target)),
              static_cast<ssize_t>(payload.size()));
  }

  // 2048 bytes leave room for the 17-byte offset plus the largest packet, 28 + 300 = 328 bytes.
  std::vector<std::vector<std::uint8_t>> storage(8, std::vector<std::uint8_t>(2048, 0xEE));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(buffers.size());
  int seen = 0;
  // If reads block too long, the watchdog closes the device after 10 seconds, so a stuck BatchRead
  // returns an error instead of hanging the test; fired() tells whether that happened.
  tun_test::Watchdog watchdog(std::chrono::seconds(10), [&] { (void)tun.Close(); });
  // Other traffic (IPv6 neighbour discovery) may come through too; only our
  // datagrams count, in the order they were sent.
  for (int reads = 0; reads < 20 && seen < kDatagrams; ++reads) {
    auto count = tun.BatchRead(buffers, sizes, kOffset);
    ASSERT_TRUE(count) << count.error().message();
    // A successful BatchRead returns at least one packet and never more than the number of buffers
    // given.
    ASSERT_GE(*count, 1u);
    ASSERT_LE(*count, buffers.size());
    for (std::size_t i = 0; i < *count; ++i) {
      auto packet = buffers[i].subspan(kOffset, sizes[i]);
      // The high nibble of byte 0 is the IP version and byte 9 the IPv4 protocol field, where 17
      // is UDP; any other packet is skipped without counting.
      if ((packet[0] >> 4) != 4 || packet[9] != 17) continue;
      std::size_t payloadLength = 100 + seen * 50;
      // 28 is a 20-byte IPv4 header without options plus the 8-byte UDP header; the third datagram
      // (seen 2) carries 200 bytes, so its size is 228.
      EXPECT_EQ(sizes[i], 28 + payloadLength);
      EXPECT_EQ((packet[2] << 8) | packet[3], static_cast<int>(sizes[i])) << "IPv4 total length";
      // Bytes 16 to 19 of the packet hold the IPv4 destination address, checked here against
      // 10.88.0.5.
      EXPECT_EQ(packet[16], 10);
      EXPECT_EQ(packet[17], 88);
      EXPECT_EQ(packet[19], 5);
      for (std::size_t b = 28; b < packet.size(); ++b) {
        ASSERT_EQ(packet[b], 'a' + seen) << "datagram " << seen << " byte " << b;
      }
      // The packet ends where its size says.
      EXPECT_EQ(buffers[i][kOffset + sizes[i]], 0xEE);
      ++seen;
    }
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(seen, kDatagrams);
  ::close(sender);
}

// Each buffer has room for 100 bytes after offset 10. With headers the packets are 528, 100, 101
// and 48 bytes long. The 100-byte packet fills its room exactly; the 528 and 101-byte packets must
// be dropped whole rather than returned cut, leaving only 100 and 48, in that order.
TEST(NativeTunBatchRead, APacketLongerThanItsRoomIsDroppedNotCut) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  NativeTUN tun;
  ASSERT_NO_FATAL_FAILURE(Bring(tun));

  int sender = UdpSocket(0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(0x0a580005);  // 10.88.0.5
  // 28 + 72 bytes fill a 100-byte room exactly and still fit.
  const std::size_t lengths[] = {500, 72, 73, 20};
  for (std::size_t length : lengths) {
    std::vector<std::uint8_t> payload(length, static_cast<std::uint8_t>(length));
    ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&target), sizeof(target)),
              static_cast<ssize_t>(length));
  }

  constexpr std::size_t kOffset = 10;
  std::vector<std::vector<std::uint8_t>> storage(4, std::vector<std::uint8_t>(kOffset + 100));
  std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(buffers.size());
  std::vector<std::size_t> seen;
  tun_test::Watchdog watchdog(std::chrono::seconds(10), [&] { (void)tun.Close(); });
  // The 48-byte packet was sent last, so seeing it ends the loop; 20 reads bound the wait.
  for (int reads = 0; reads < 20 && (seen.empty() || seen.back() != 28 + 20); ++reads) {
    auto count = tun.BatchRead(buffers, sizes, kOffset);
    ASSERT_TRUE(count) << count.error().message();
    for (std::size_t i = 0; i < *count; ++i) {
      auto packet = buffers[i].subspan(kOffset, sizes[i]);
      if ((packet[0] >> 4) == 4 && packet[9] == 17) seen.push_back(sizes[i]);
    }
  }
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(seen, (std::vector<std::size_t>{28 + 72, 28 + 20}));
  ::close(sender);
}

TEST(NativeTunBatchWrite, PacketsToTheOwnAddressReachALocalSocket) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  NativeTUN tun;
  ASSERT_NO_FATAL_FAILURE(Bring(tun));
  int receiver = UdpSocket(0);
  const std::uint16_t port = LocalPort(receiver);

  constexpr std::size_t kOffset = 16;
  constexpr int kPackets = 4;
  std::vector<std::vector<std::uint8_t>> storage;
  std::vector<std::span<std::uint8_t>> buffers;
  for (int i = 0; i < kPackets; ++i) {
    std::vector<std::uint8_t> payload(10 + i * 300, static_cast<std::uint8_t>(0x30 + i));
    std::vector<std::uint8_t> buffer(kOffset + 28 + payload.size(), 0xAB);
    std::size_t length = tun_test::BuildUdp4(std::span(buffer).subspan(kOffset), {10, 77, 0, 2},
                                             {10, 77, 0, 1}, 4000, port, payload);
    // The built packet must fill the buffer after the offset exactly, so that nothing trails it on
    // the write.
    ASSERT_EQ(length + kOffset, buffer.size());
    storage.push_back(std::move(buffer));
  }
  for (auto& buffer : storage)
    buffers.emplace_back(buffer);

  // BatchWrite returns the number of packets written, here all 4.
  auto written = tun.BatchWrite(buffers, kOffset);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, static_cast<std::size_t>(kPackets));

  // The single form carries one more, the whole buffer from its start.
  std::vector<std::uint8_t> single(28 + 7);
  std::array<std::uint8_t, 7> last{'s', 'i', 'n', 'g', 'l', 'e', '!'};
  tun_test::BuildUdp4(single, {10, 77, 0, 2}, {10, 77, 0, 1}, 4000, port, last);
  auto one = tun.Write(single);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(*one, single.size());

  // Four datagrams come first, in batch order (10, 310, 610 and 910 bytes), then the 7-byte single
  // one. A lost packet fails after the socket's 5-second timeout.
  for (int i = 0; i <= kPackets; ++i) {
    std::array<std::uint8_t, 2048> received{};
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t n = ::recvfrom(receiver, received.data(), received.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_GT(n, 0) << "packet " << i << " did not arrive: " << std::strerror(errno);
    // Source address and port must be the ones built into the packets.
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), 0x0a4d0002u);
    EXPECT_EQ(ntohs(from.sin_port), 4000);
    if (i < kPackets) {
      ASSERT_EQ(n, 10 + i * 300);
      for (ssize_t b = 0; b < n; ++b)
        ASSERT_EQ(received[b], 0x30 + i) << "byte " << b;
    } else {
      ASSERT_EQ(n, static_cast<ssize_t>(last.size()));
      EXPECT_EQ(std::memcmp(received.data(), last.data(), last.size()), 0);
    }
  }
  ::close(receiver);
}

// Requests without room after the offset are refused as kInvalidArgument before the device is
// touched: a 16-byte buffer read at offset 16, and the same buffer written at offset 17, past its
// end.
TEST(NativeTunBatchIo, MalformedRequestsAndPackets) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  NativeTUN tun;
  ASSERT_NO_FATAL_FAILURE(Bring(tun));

  // A read buffer without room after the offset is refused before any read.
  std::vector<std::uint8_t> small(16);
  std::array<std::span<std::uint8_t>, 1> smallList{small};
  std::array<std::size_t, 1> sizes{};
  auto read = tun.BatchRead(smallList, sizes, 16);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message().rfind("failed to batch read from TUN: ", 0), 0u);
  EXPECT_TRUE(read.error().Is(ErrorKind::kInvalidArgument));
  auto shortWrite = tun.BatchWrite(smallList, 17);
  ASSERT_FALSE(shortWrite);
  EXPECT_TRUE(shortWrite.error().Is(ErrorKind::kInvalidArgument));

  // The kernel judges a packet by its version nibble: neither 4 nor 6 is
  // refused outright, and so is nothing at all. A good packet in the same
  // batch still goes out.
  int receiver = UdpSocket(0);
  const std::uint16_t port = LocalPort(receiver);
  std::vector<std::uint8_t> good(16 + 28 + 3);
  std::array<std::uint8_t, 3> payload{1, 2, 3};
  tun_test::BuildUdp4(std::span(good).subspan(16), {10, 77, 0, 2}, {10, 77, 0, 1}, 4000, port,
                      payload);
  // garbage is 40 zero bytes after the offset, so its version nibble is 0; empty has only the 16
  // offset bytes and no packet.
  std::vector<std::uint8_t> garbage(16 + 40, 0x00);
  std::vector<std::uint8_t> empty(16);
  struct Case {
    const char* what;
    std::span<std::uint8_t> bad;
  };
  const Case cases[] = {{"version nibble 0", garbage}, {"no bytes after the offset", empty}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bad packet goes first and the good one second. The batch as a whole reports EINVAL, yet
    // the good packet must still arrive, so one refused packet does not stop the rest.
    std::array<std::span<std::uint8_t>, 2> batch{c.bad, std::span<std::uint8_t>(good)};
    auto written = tun.BatchWrite(batch, 16);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "failed to batch write to TUN: write: Invalid argument");
    EXPECT_TRUE(written.error().HasErrno(EINVAL));
    std::array<std::uint8_t, 64> received{};
    // recv returns 3 only when the good packet's three payload bytes arrived.
    ASSERT_EQ(::recv(receiver, received.data(), received.size(), 0), 3)
        << "the good packet after the bad one was not written";
  }
  ::close(receiver);
}

TEST(NativeTunBatchIo, OneThreadReadsWhileAnotherWrites) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  NativeTUN tun;
  ASSERT_NO_FATAL_FAILURE(Bring(tun));
  // Packets written to 10.88.0.5 are forwarded by the kernel back out
  // through the route into the interface, where the reader meets them.
  ASSERT_EQ(netns.Run("sysctl -qw net.ipv4.ip_forward=1").exitStatus, 0);

  constexpr int kBatches = 20;
  constexpr int kPerBatch = 8;
  constexpr std::size_t kOffset = 16;
  std::atomic<int> writeFailures{0};
  std::thread writer([&] {
    std::vector<std::vector<std::uint8_t>> storage(kPerBatch,
                                                   std::vector<std::uint8_t>(kOffset + 28 + 4));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    for (int batch = 0; batch < kBatches; ++batch) {
      for (int i = 0; i < kPerBatch; ++i) {
        // Sequence numbers run from 0 to 159; for example batch 3, packet 2 carries 26, stored as
        // bytes 0, 0, 0, 26.
        const std::uint32_t sequence = batch * kPerBatch + i;
        const std::array<std::uint8_t, 4> payload{
            static_cast<std::uint8_t>(sequence >> 24), static_cast<std::uint8_t>(sequence >> 16),
            static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence)};
        tun_test::BuildUdp4(buffers[i].subspan(kOffset), {10, 77, 0, 2}, {10, 88, 0, 5}, 4000, 9,
                            payload);
      }
      auto written = tun.BatchWrite(buffers, kOffset);
      // Failures are counted rather than asserted, so the writer always finishes every batch and
      // the count is judged on the main thread after join.
      if (!written || *written != kPerBatch) ++writeFailures;
    }
  });

  std::vector<bool> seen(kBatches * kPerBatch, false);
  int distinct = 0;
  {
    tun_test::Watchdog watchdog(std::chrono::seconds(10), [&] { (void)tun.Close(); });
    // One buffer per packet that a single BatchRead can return.
    std::vector<std::vector<std::uint8_t>> storage(tun.BatchSize(),
                                                   std::vector<std::uint8_t>(2048));
    std::vector<std::span<std::uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(buffers.size());
    // The 1600-read bound stops the loop if packets go missing; a duplicate sequence counts only
    // once toward distinct.
    for (int reads = 0; reads < 10 * kBatches * kPerBatch && distinct < kBatches * kPerBatch;
         ++reads) {
      auto count = tun.BatchRead(buffers, sizes, 10);
      if (!count) break;
      for (std::size_t i = 0; i < *count; ++i) {
        auto packet = buffers[i].subspan(10, sizes[i]);
        // Only 32-byte IPv4 UDP packets are the writer's (28 header bytes plus the 4-byte
        // sequence); other traffic is skipped.
        if (sizes[i] != 32 || (packet[0] >> 4) != 4 || packet[9] != 17) continue;
        // Byte 8 is the IPv4 TTL, which the kernel lowers by one on each forward.
        EXPECT_EQ(packet[8], 63) << "forwarded once";
        // Bytes 28 to 31 are the payload, read back big-endian as the writer stored them.
        std::uint32_t sequence =
            (packet[28] << 24) | (packet[29] << 16) | (packet[30] << 8) | packet[31];
        // A sequence of 160 or more would index past seen, so it ends the test here.
        ASSERT_LT(sequence, seen.size());
        if (!seen[sequence]) ++distinct;
        seen[sequence] = true;
      }
    }
    // A fired watchdog means the loop ended because Close failed a read, not because all packets
    // arrived.
    EXPECT_FALSE(watchdog.fired());
  }
  // The writer must finish all its batches before writeFailures is judged.
  writer.join();
  EXPECT_EQ(writeFailures, 0);
  EXPECT_EQ(distinct, kBatches * kPerBatch);
}

// The kernel's wait channel of a thread: where it sleeps.
std::string WaitChannel(pid_t tid) {
  std::ifstream file(fmt::format("/proc/self/task/{}/wchan", tid));
  std::string text;
  std::getline(file, text);
  return text;
}

// A device that is down and has no address receives nothing, so BatchRead blocks until Close wakes
// it. The read must then fail with kClosed and the "failed to batch read from TUN: " prefix. Later
// Read and Write calls must also fail with kClosed, and the close is logged once.
TEST(NativeTunClose, WakesABlockedReaderWhichFails) {
  OSTREL_REQUIRE_ROOT();
  ScopedNetns netns;
  ASSERT_TRUE(netns.ok());
  logger::ScopedLogCapture logs;
  NativeTUN tun;
  // Down and without addresses: nothing will ever arrive.
  ASSERT_TRUE(tun.Create(Config("ot%d")));

  std::atomic<pid_t> readerTid{0};
  std::atomic<bool> returned{false};
  // Starting from a success value means ASSERT_FALSE(result) can only pass if the reader stored a
  // failure.
  Result<std::size_t> result = 0;
  std::thread reader([&] {
    // Until this store readerTid is 0, whose wchan file does not exist, so the waiting loop below
    // keeps polling.
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    std::vector<std::uint8_t> buffer(2048);
    std::array<std::span<std::uint8_t>, 1> buffers{buffer};
    std::array<std::size_t, 1> sizes{};
    result = tun.BatchRead(buffers, sizes, 10);
    returned = true;
  });
  // Let the reader reach its wait in poll() so that Close has to wake it
  // (bounded; if it never gets there Close still has to fail the read).
  for (int i = 0; i < 2000 && WaitChannel(readerTid).find("poll") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The reader must still be blocked when Close is called, or the test would not exercise waking
  // it.
  EXPECT_FALSE(returned);
  ASSERT_TRUE(tun.Close());
  reader.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("failed to batch read from TUN: ", 0), 0u);
  EXPECT_TRUE(result.error().Is(ErrorKind::kClosed));

  // After Close every read and write fails the same way, not on a stale
  // descriptor number.
  std::vector<std::uint8_t> buffer(64);
  auto again = tun.Read(buffer);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::kClosed));
  auto write = tun.Write(buffer);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().Is(ErrorKind::kClosed));
  // Exactly one close log line, even though the blocked read and the later calls also met the
  // closed device.
  EXPECT_EQ(logs.Count("TUN interface closed"), 1u);
}

}  // namespace
}  // namespace ostrel::tun
