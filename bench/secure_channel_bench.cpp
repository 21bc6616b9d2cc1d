// The cost the secure channel adds to every byte of a link: sealing and
// opening alone, and whole records through the channel over loopback TCP with
// a reader thread draining the far end, for each AEAD implementation. The
// channel runs on whichever implementation these figures favour.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/net/tcp.h"
#include "crypto/aead.h"
#include "crypto/secure_conn.h"

namespace {

using ostrel::crypto::Aead;
using ostrel::crypto::kAeadNonceSize;
using ostrel::crypto::kAeadTagSize;
using Factory = ostrel::Result<std::unique_ptr<Aead>> (*)(std::span<const std::uint8_t>);

constexpr std::array<std::uint8_t, 32> kKey = {7, 7, 7, 7, 7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8,
                                               9, 9, 9, 9, 9, 9, 9, 9, 0, 1, 0, 1, 0, 1, 0, 1};

[[noreturn]] void die(const ostrel::Error& error) {
  std::fprintf(stderr, "secure_channel_bench: %s\n", error.message().c_str());
  std::abort();
}

std::unique_ptr<Aead> makeAead(Factory make) {
  auto aead = make(kKey);
  if (!aead) die(aead.error());
  return std::move(*aead);
}

void BM_Seal(benchmark::State& state, Factory make) {
  auto aead = makeAead(make);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(size + kAeadTagSize, 0x5a);
  const std::span<std::uint8_t> all(buf);
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  std::uint64_t counter = 0;
  for (auto _ : state) {
    nonce[11] = static_cast<std::uint8_t>(++counter);
    if (auto ok = aead->Seal(nonce, all.first(size), {}, all); !ok) die(ok.error());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void BM_Open(benchmark::State& state, Factory make) {
  auto aead = makeAead(make);
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> sealed(size + kAeadTagSize, 0x5a);
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  if (auto ok = aead->Seal(nonce, std::span(sealed).first(size), {}, sealed); !ok) die(ok.error());
  // Opened out of place so that every round sees the same valid record.
  std::vector<std::uint8_t> plain(size);
  for (auto _ : state) {
    if (auto ok = aead->Open(nonce, sealed, {}, plain); !ok) die(ok.error());
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

// Writes of range(0) bytes through the channel; the time includes draining
// what is still in flight when the loop ends.
void BM_Channel(benchmark::State& state, Factory make) {
  auto listener = ostrel::net::ListenTCP("127.0.0.1:0");
  if (!listener) die(listener.error());
  auto dialled = ostrel::net::DialTCP((*listener)->Addr().String(), std::chrono::seconds(5));
  if (!dialled) die(dialled.error());
  auto accepted = (*listener)->AcceptTCP();
  if (!accepted) die(accepted.error());
  (void)(*dialled)->SetNoDelay(true);
  auto tx = std::make_unique<ostrel::crypto::SecureConn>(std::move(*dialled), makeAead(make), true);
  auto rx =
      std::make_unique<ostrel::crypto::SecureConn>(std::move(*accepted), makeAead(make), false);

  std::atomic<std::uint64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(64 << 10);
    while (true) {
      auto n = rx->Read(buf);
      if (!n) return;
      received.fetch_add(*n, std::memory_order_release);
    }
  });

  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> data(size, 0xa5);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    if (auto n = tx->Write(data); !n) die(n.error());
    sent += size;
    // The last round waits for the reader, so the timed span covers opening
    // every record, not only handing it to the socket.
    if (state.iterations() + 1 == state.max_iterations) {
      while (received.load(std::memory_order_acquire) < sent)
        std::this_thread::yield();
    }
  }
  while (received.load(std::memory_order_acquire) < sent)
    std::this_thread::yield();
  state.SetBytesProcessed(std::int64_t(sent));
  (void)tx->Close();
  reader.join();
  (void)rx->Close();
}

}  // namespace

using ostrel::crypto::NewOpenSslAead;
using ostrel::crypto::NewSodiumAead;

BENCHMARK_CAPTURE(BM_Seal, libsodium, &NewSodiumAead)->Arg(1400)->Arg(65509);
BENCHMARK_CAPTURE(BM_Seal, openssl, &NewOpenSslAead)->Arg(1400)->Arg(65509);
BENCHMARK_CAPTURE(BM_Open, libsodium, &NewSodiumAead)->Arg(1400)->Arg(65509);
BENCHMARK_CAPTURE(BM_Open, openssl, &NewOpenSslAead)->Arg(1400)->Arg(65509);
BENCHMARK_CAPTURE(BM_Channel, libsodium, &NewSodiumAead)->Arg(1400)->Arg(64 << 10)->UseRealTime();
BENCHMARK_CAPTURE(BM_Channel, openssl, &NewOpenSslAead)->Arg(1400)->Arg(64 << 10)->UseRealTime();
