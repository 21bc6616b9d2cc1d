// How many packets per second the read loop moves from a real TUN interface
// to the connection manager, with a connection manager whose SendBatch only
// counts. UDP sender threads blast datagrams of one size at two addresses
// routed into the interface (one per peer, so the loop groups and resolves as
// it would for real traffic); every measurement window is 200 ms of counting
// what the loop handed over. Packets the kernel drops because the reader fell
// behind never reach the count, so the figure is what the loop sustains.
//
// Needs root: the program moves itself into a network namespace of its own
// (unshare) before it makes anything, so the interface, its routes and the
// traffic never touch the host's network.
//
//   sudo build/release/bench/tun_read_bench

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/context.h"
#include "buffer/wait_pool.h"
#include "core/forwarding/packet_forwarder.h"
#include "core/supervision/reconnector.h"
#include "routing/router.h"
#include "support/fake_connection_manager.h"
#include "tun/native_tun.h"

namespace {

using namespace std::chrono_literals;
using namespace ostrel;

constexpr auto kWindow = 200ms;
constexpr int kWindows = 10;
constexpr std::size_t kIpUdpHeaders = 28;

// Counts what it is given and sends nothing.
class CountingConnectionManager final : public test_support::FakeConnectionManager {
 public:
  Status SendBatch(const std::string&, std::span<buffer::Buffer* const>,
                   std::span<const std::int64_t>, std::span<const std::int64_t> lengths) override {
    std::uint64_t bytes = 0;
    for (auto length : lengths)
      bytes += static_cast<std::uint64_t>(length);
    packets_.fetch_add(lengths.size(), std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return Ok();
  }
  std::uint64_t packets() const { return packets_.load(std::memory_order_relaxed); }
  std::uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

class NoReconnect final : public core::Reconnector {
 public:
  bool ShouldReconnect(const std::string&) override { return false; }
  void ResetReconnectState(const std::string&) override {}
  void ConnectInBackground(const std::string&, config::PeerConfigPtr) override {}
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tun_read_bench: %s\n", what.c_str());
  std::exit(1);
}

void must(const Status& status, const char* step) {
  if (!status) die(fmt::format("{}: {}", step, status.error().message()));
}

// The interface, the route table and the read loop, made once for the run.
class Rig {
 public:
  Rig() {
    config::TUNConfig section;
    section.name = "obench%d";
    section.mtu = 1500;
    must(tun_.Create(section), "create TUN");
    must(tun_.AddAddress(*net::Prefix::Parse("10.80.0.1/24")), "add address");
    must(tun_.Up(), "up");
    must(tun_.AddRoute(*net::Prefix::Parse("10.81.0.0/24"), 100), "route A");
    must(tun_.AddRoute(*net::Prefix::Parse("10.82.0.0/24"), 100), "route B");
    must(router_->AddRoute(*net::IpNet::ParseCIDR("10.81.0.0/24"), "peer-a"), "table A");
    must(router_->AddRoute(*net::IpNet::ParseCIDR("10.82.0.0/24"), "peer-b"), "table B");
    forwarder_ = std::make_unique<core::PacketForwarder>(core::PacketForwarderDeps{
        .ctx = ctx_,
        .tun = &tun_,
        .router = router_,
        .connMgr = conn_,
        .config = nullptr,
        .packetPool = buffer::NewPacketPool(),
        .reconnector = &reconnector_,
        .isRunning = [] { return false; },
    });
    loop_ = std::thread([this] { forwarder_->ReadLoop(); });
  }
  ~Rig() {
    ctx_->Cancel();
    (void)tun_.Close();
    loop_.join();
  }

  const CountingConnectionManager& conn() const { return *conn_; }

 private:
  ContextPtr ctx_ = WithCancel(Background());
  tun::NativeTUN tun_;
  std::shared_ptr<routing::Router> router_ = std::make_shared<routing::Router>();
  std::shared_ptr<CountingConnectionManager> conn_ = std::make_shared<CountingConnectionManager>();
  NoReconnect reconnector_;
  std::unique_ptr<core::PacketForwarder> forwarder_;
  std::thread loop_;
};

Rig* rig = nullptr;

// Sends `payload`-byte datagrams to 10.81.0.5 and 10.82.0.5 in turn until
// told to stop.
void blast(std::size_t payload, const std::atomic<bool>& stop) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  std::vector<char> data(payload, 'x');
  sockaddr_in to[2]{};
  for (int i = 0; i < 2; ++i) {
    to[i].sin_family = AF_INET;
    to[i].sin_port = htons(9);
    ::inet_pton(AF_INET, i == 0 ? "10.81.0.5" : "10.82.0.5", &to[i].sin_addr);
  }
  for (std::uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
    (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to[n & 1]),
                   sizeof(to[0]));
  }
  ::close(fd);
}

// Args: IP packet size, sender threads.
void BM_TunReadLoop(benchmark::State& state) {
  auto packetSize = static_cast<std::size_t>(state.range(0));
  auto senders = static_cast<int>(state.range(1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back(blast, packetSize - kIpUdpHeaders, std::cref(stop));
  }
  std::this_thread::sleep_for(50ms);  // let the queues fill

  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t p0 = rig->conn().packets();
    std::uint64_t b0 = rig->conn().bytes();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    std::uint64_t p1 = rig->conn().packets();
    std::uint64_t b1 = rig->conn().bytes();
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed.count());
    packets += p1 - p0;
    bytes += b1 - b0;
  }
  stop = true;
  for (auto& t : threads)
    t.join();

  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_TunReadLoop)
    ->ArgNames({"size", "senders"})
    ->Args({64, 1})
    ->Args({64, 2})
    ->Args({1400, 1})
    ->Args({1400, 2})
    ->UseManualTime()
    ->Iterations(kWindows)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) die("needs root (a TUN interface in a network namespace of its own)");
  // Before any thread exists, so that every thread made later is born inside.
  if (::unshare(CLONE_NEWNET) != 0) die(fmt::format("unshare: {}", std::strerror(errno)));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Rig theRig;
    rig = &theRig;
    benchmark::RunSpecifiedBenchmarks();
    rig = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
