/*
 * Runs the Python wire client as a child process and records what it prints. Start turns
 * WireClientOptions into command-line flags and launches it through PeerProcess. WaitFor and
 * Finish read its stdout one line at a time and append every line to lines_, and Transcript
 * formats those lines for error messages. NewClientIdentity makes the key pair whose hex seed a
 * test can pass in WireClientOptions. Finish is what reaps the process and returns its exit
 * status, including after Terminate.
 */
#include "interop/wire/wire_client_process.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "crypto/identity.h"

#ifndef OSTREL_WIRE_PYTHON
#error "OSTREL_WIRE_PYTHON must name the Python interpreter"
#endif
#ifndef OSTREL_WIRE_CLIENT
#error "OSTREL_WIRE_CLIENT must name wire_client.py"
#endif

namespace ostrel::wire_interop {

namespace {

using namespace std::chrono_literals;

// Generous: the client's own waits are 10 s each, and a sanitizer build of
// the node can be slow to answer.
constexpr auto kLineTimeout = 30s;
// Bounds the wait for the process to exit once its output has been drained.
constexpr auto kExitTimeout = 30s;

// Lowercase, two digits per byte, so {0x0a, 0xff} becomes "0aff" and an empty span becomes "".
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

ClientIdentity NewClientIdentity() {
  ClientIdentity identity;
  auto generated = crypto::GenerateKeyPair();
  if (generated) identity.keys = *generated;
  identity.id = crypto::PublicKeyToNodeID(identity.keys.publicKey);
  // Only the first 32 bytes of the private key go to the client as its seed, so privateKey must
  // hold at least 32 bytes for first(32).
  identity.seedHex = Hex(std::span(identity.keys.privateKey).first(32));
  return identity;
}

// --pings is always passed, even when zero; each other flag is added only when its option is set,
// so unset options leave the client's own defaults.
Result<WireClient> WireClient::Start(const WireClientOptions& options) {
  std::vector<std::string> args = {OSTREL_WIRE_CLIENT,
                                   "--connect",
                                   options.connect,
                                   "--node-id",
                                   options.nodeId,
                                   "--pings",
                                   std::to_string(options.pings)};
  if (!options.seedHex.empty()) args.insert(args.end(), {"--seed", options.seedHex});
  if (!options.claimId.empty()) args.insert(args.end(), {"--claim-id", options.claimId});
  if (options.plainToken) args.push_back("--plain-token");
  // The packet travels hex-encoded, so {0x01, 0x02} becomes "--send-packet 0102".
  if (!options.packet.empty()) args.insert(args.end(), {"--send-packet", Hex(options.packet)});
  if (options.holdSeconds > 0)
    args.insert(args.end(), {"--hold", std::to_string(options.holdSeconds)});
  auto process = testing::PeerProcess::Start(OSTREL_WIRE_PYTHON, args);
  if (!process) return Fail(process.error());
  return WireClient(std::move(*process));
}

// Lines that do not match are kept in lines_ too, so they appear in Transcript and a later WaitFor
// continues after them rather than seeing them again.
Result<std::string> WireClient::WaitFor(std::string_view prefix) {
  // Bounded: a client prints a handful of lines per run.
  for (int i = 0; i < 100; ++i) {
    auto line = process_.ReadLine(kLineTimeout);
    if (!line)
      return Fail(Wrapf(line.error(), "waiting for {:?}; client said:\n{}", prefix, Transcript()));
    lines_.push_back(*line);
    if (line->starts_with(prefix)) return *line;
  }
  return Failf("no {:?} among the client's lines:\n{}", prefix, Transcript());
}

// Drains at most 100 lines and stops at the first failed read (end of output or 30 s of silence).
// That read error is dropped, and only Wait's outcome is returned.
Result<int> WireClient::Finish() {
  for (int i = 0; i < 100; ++i) {
    auto line = process_.ReadLine(kLineTimeout);
    if (!line) break;
    lines_.push_back(*line);
  }
  return process_.Wait(kExitTimeout);
}

// Only sends the signal; Finish is still needed to collect the remaining lines and the exit
// status.
void WireClient::Terminate() {
  process_.Signal(SIGTERM);
}

// Each line is indented by two spaces and ends with a newline; the result is empty when nothing
// has been read.
std::string WireClient::Transcript() const {
  std::string out;
  for (const auto& line : lines_)
    out += "  " + line + "\n";
  return out;
}

}  // namespace ostrel::wire_interop
