/*
 * Produces the node's console status output: a one-line system summary and periodic rounds of
 * per-peer lines. RunStatusLoop waits on a Ticker's channel until the context is done. On each
 * tick it builds the clock text and hands it to PrintStatusRound. PrintStatusRound asks the
 * StatusSource for the peers, each peer's status and, for linked peers, a ping through the
 * connection manager.
 */
#include "cmd/status_loop.h"

#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/duration.h"
#include "base/timer.h"

namespace ostrel::cmd {

std::string SystemStatusLine(const types::SystemStatus& status) {
  return fmt::format(
      "System Status: tun_interface={}, active_peers={}, peers=[{}], active_routes={}, "
      "relay_enabled={}, nat_traversal_enabled={}",
      status.tunInterface, status.activePeers.size(), fmt::join(status.activePeers, " "),
      status.activeRoutes, status.relayEnabled, status.natTraversalEnabled);
}

std::string LocalClockText(WallClock::time_point when) {
  std::time_t seconds = WallClock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's struct instead of a shared static buffer, so the loop thread
  // does not race other callers of localtime.
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

void PrintStatusRound(const StatusSource& source, std::ostream& out, const std::string& clock) {
  std::vector<config::PeerConfig> peers = source.PeerRoutes();
  if (peers.empty()) return;
  out << fmt::format("\n--- Status Check at {} ---\n", clock);
  for (const auto& peer : peers) {
    const std::string& id = peer.id;
    auto status = source.GetPeerStatus(id);
    if (!status) {
      out << fmt::format("Peer {}: Error getting status: {}\n", id, status.error());
      continue;
    }
    out << fmt::format("Peer {}: Status={}\n", id, status->status);
    // Only P2P and relay peers get an address line and a ping; any other status ends at the status
    // line.
    if (status->status != types::kStatusP2P && status->status != types::kStatusRelay) continue;
    out << fmt::format("  Best Addr: {}\n", status->bestAddr);
    auto connMgr = source.ConnMgr();
    if (!connMgr) continue;
    // A failed ping is printed rather than returned, so one unreachable peer does not cut the
    // round short for the peers after it.
    auto rtt = connMgr->Ping(id, kStatusPingTimeout);
    if (rtt) {
      out << fmt::format("  Ping: {}\n", FormatDuration(*rtt));
    } else {
      out << fmt::format("  Ping: Failed ({})\n", rtt.error());
    }
  }
}

void RunStatusLoop(const Context& ctx, const StatusSource& source,
                   const StatusLoopOptions& options) {
  std::ostream& out = *options.out;
  // The banner predates the 30-second period and keeps its wording.
  out << "Demo loop started: checking peers every 5s..." << std::endl;
  Ticker ticker(options.period, *options.time);
  // Recv returns false once ctx is done, which is the only way out of the loop.
  while (ticker.C().Recv(ctx)) {
    std::string clock = options.clockText ? options.clockText() : LocalClockText(WallClock::now());
    PrintStatusRound(source, out, clock);
    out.flush();
  }
}

}  // namespace ostrel::cmd
