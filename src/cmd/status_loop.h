#pragma once

// The node's status output on standard output: the system-status log line,
// and the loop that prints, every period, how each configured peer is
// reached and how long a ping to it takes.
//
// The loop only asks questions that take the controller's read lock and the
// connection manager's ping, so it may run at any time while the node runs.

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "config/model.h"
#include "types/connection_manager.h"
#include "types/status.h"

namespace ostrel::cmd {

// What the status loop asks about the node; the controller answers in the
// real run.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  // Copies of every configured peer, in no fixed order.
  virtual std::vector<config::PeerConfig> PeerRoutes() const = 0;
  virtual Result<types::PeerConnectionStatus> GetPeerStatus(const std::string& peerId) const = 0;
  // May be null.
  virtual std::shared_ptr<types::ConnectionManager> ConnMgr() const = 0;
};

struct StatusLoopOptions {
  std::ostream* out = nullptr;
  Duration period = std::chrono::seconds(30);
  // Drives the period.
  TimeSource* time = &SystemTime();
  // The text after "Status Check at"; default: LocalClockText of now.
  std::function<std::string()> clockText;
};

inline constexpr Duration kStatusPingTimeout = std::chrono::seconds(2);

// "System Status: tun_interface=ostrel0, active_peers=2, peers=[a b], ...".
std::string SystemStatusLine(const types::SystemStatus& status);

// "14:03:59": the local wall-clock time, 24-hour.
std::string LocalClockText(WallClock::time_point when);

// One round: nothing without peers; otherwise an empty line, the heading and
// each peer's status (with its best address and a ping when it is linked).
void PrintStatusRound(const StatusSource& source, std::ostream& out, const std::string& clock);

// Prints the banner, then a round every period until `ctx` is done. Flushes
// the stream after the banner and after each round.
void RunStatusLoop(const Context& ctx, const StatusSource& source,
                   const StatusLoopOptions& options);

}  // namespace ostrel::cmd
