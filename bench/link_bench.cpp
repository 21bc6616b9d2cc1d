// What a direct link costs per packet: 1,400-byte packets in the data-stream
// framing (4-byte big-endian length, then the packet) through the secure
// channel and one multiplexed stream over loopback TCP, with a reader thread
// draining the far end. Packets leave either in batches of 32 (one stream
// write of 32 frames) or one by one. The same bytes over a bare loopback TCP
// pair are the ceiling; the program ends with the link's share of it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/byte_order.h"
#include "base/context.h"
#include "base/net/tcp.h"
#include "crypto/secure_conn.h"
#include "yamux/config.h"
#include "yamux/session.h"
#include "yamux/stream.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kFrameSize = 4 + kPacketSize;
constexpr std::size_t kBatchPackets = 32;
constexpr std::uint8_t kDataStreamKind = 2;

constexpr std::array<std::uint8_t, 32> kKey = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                               2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};

[[noreturn]] void die(const ostrel::Error& error) {
  std::fprintf(stderr, "link_bench: %s\n", error.message().c_str());
  std::abort();
}

template <typename T>
T must(ostrel::Result<T> result) {
  if (!result) die(result.error());
  return std::move(*result);
}

// The settings the node gives the multiplexer on every link.
ostrel::yamux::Config nodeConfig() {
  ostrel::yamux::Config config;
  config.keepalive_interval = 10s;
  config.measure_rtt_interval = 30s;
  config.connection_write_timeout = 90s;
  config.initial_stream_window = 256 * 1024;
  config.max_stream_window = 4 * 1024 * 1024;
  config.read_buffer_size = 4096;
  config.max_message_size = 64 * 1024;
  config.write_coalesce_delay = 100us;
  return config;
}

struct TcpPair {
  std::unique_ptr<ostrel::net::TcpConn> dialled;
  std::unique_ptr<ostrel::net::TcpConn> accepted;
};

TcpPair loopbackPair() {
  auto listener = must(ostrel::net::ListenTCP("127.0.0.1:0"));
  TcpPair pair;
  pair.dialled = must(ostrel::net::DialTCP(listener->Addr().String(), 5s));
  pair.accepted = must(listener->AcceptTCP());
  // As the TCP transport sets up its links.
  (void)pair.dialled->SetNoDelay(true);
  (void)pair.accepted->SetNoDelay(true);
  return pair;
}

// The two ends of one path: `tx` is written, `rx` drained.
struct Path {
  std::shared_ptr<ostrel::net::Conn> tx;
  std::shared_ptr<ostrel::net::Conn> rx;
  // Kept alive for the multiplexed path.
  std::shared_ptr<ostrel::yamux::Session> client;
  std::shared_ptr<ostrel::yamux::Session> server;

  void close() {
    (void)tx->Close();
    (void)rx->Close();
    if (client) (void)client->Close();
    if (server) (void)server->Close();
  }
};

Path plainPath() {
  auto pair = loopbackPair();
  return {std::move(pair.dialled), std::move(pair.accepted), nullptr, nullptr};
}

// Secure channel, multiplexer and one data stream, as a direct link carries
// packets.
Path linkPath() {
  auto pair = loopbackPair();
  std::shared_ptr<ostrel::net::Conn> dialSide =
      must(ostrel::crypto::WrapConn(std::move(pair.dialled), kKey, true));
  std::shared_ptr<ostrel::net::Conn> acceptSide =
      must(ostrel::crypto::WrapConn(std::move(pair.accepted), kKey, false));
  Path path;
  path.client =
      must(ostrel::yamux::Session::Create(dialSide, ostrel::yamux::Role::kClient, nodeConfig()));
  path.server =
      must(ostrel::yamux::Session::Create(acceptSide, ostrel::yamux::Role::kServer, nodeConfig()));
  auto opened = must(path.client->OpenStream(ostrel::Background()));
  const std::array<std::uint8_t, 1> kind{kDataStreamKind};
  must(opened->Write(kind));
  auto accepted = must(path.server->AcceptStream(ostrel::Background()));
  std::array<std::uint8_t, 1> got{};
  must(accepted->Read(got));
  path.tx = std::move(opened);
  path.rx = std::move(accepted);
  return path;
}

// `count` framed packets back to back.
std::vector<std::uint8_t> frames(std::size_t count) {
  std::vector<std::uint8_t> bytes(count * kFrameSize, 0x5a);
  for (std::size_t i = 0; i < count; ++i)
    ostrel::StoreBE32(bytes.data() + i * kFrameSize, kPacketSize);
  return bytes;
}

// Payload rates of each benchmark's final run, for the closing comparison.
std::mutex ratesMu;
std::map<std::string, double> packetRates;  // guarded by ratesMu

// Each round writes range(0) packets in one Write; the time includes draining
// what is still in flight when the loop ends.
void BM_Path(benchmark::State& state, Path (*makePath)(), const char* name) {
  Path path = makePath();
  const auto perWrite = static_cast<std::size_t>(state.range(0));
  const auto data = frames(perWrite);

  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(64 << 10);
    while (true) {
      auto n = path.rx->Read(buf);
      if (!n) return;
      received.fetch_add(*n, std::memory_order_release);
    }
  });

  std::uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (auto n = path.tx->Write(data); !n) die(n.error());
    sent += data.size();
  }
  while (received.load(std::memory_order_acquire) < sent)
    std::this_thread::yield();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  path.close();
  reader.join();

  const double packets = double(sent / kFrameSize);
  state.SetBytesProcessed(std::int64_t(packets * kPacketSize));
  state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["MB"] =
      benchmark::Counter(packets * kPacketSize / 1e6, benchmark::Counter::kIsRate);
  std::lock_guard lock(ratesMu);
  packetRates[fmt::format("{}/{}", name, perWrite)] = packets / elapsed.count();
}

}  // namespace

BENCHMARK_CAPTURE(BM_Path, plain_tcp, &plainPath, "plain_tcp")
    ->Arg(kBatchPackets)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Path, link, &linkPath, "link")->Arg(kBatchPackets)->Arg(1)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::lock_guard lock(ratesMu);
  for (const std::size_t perWrite : {kBatchPackets, std::size_t(1)}) {
    const auto link = packetRates.find(fmt::format("link/{}", perWrite));
    const auto plain = packetRates.find(fmt::format("plain_tcp/{}", perWrite));
    if (link == packetRates.end() || plain == packetRates.end()) continue;
    std::printf("link / plain TCP, %zu packet(s) per write: %.0f / %.0f packets/s = %.1f%%\n",
                perWrite, link->second, plain->second, 100.0 * link->second / plain->second);
  }
  return 0;
}
