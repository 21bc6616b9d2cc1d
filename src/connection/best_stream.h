#pragma once

// Choosing a peer's best data stream: the rules that say which of the peer's
// data streams the send path uses. A stream qualifies only on evidence that
// it works now (a recent round trip on its session, or data received on it
// recently); among those, lower round trip wins, then more recent traffic,
// then a direct link over a relayed one, then the lower stream number. The
// current best keeps its place unless a candidate is clearly better, so that
// traffic does not flap between near-equal links.
//
// Everything here is a pure function of the facts it is given (time
// included), so the rules can be checked without sessions or clocks; the
// stream manager gathers the facts from live streams.
//
// Thread-safety: the functions are pure; a BestStreamSelection belongs to one
// thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/time.h"

namespace ostrel::connection {

class StreamContext;

// A peer's data or control streams by multiplexer stream number. Tables are
// never changed once published: a change builds a new table.
using StreamTable = std::map<std::uint32_t, std::shared_ptr<StreamContext>>;

// How old a round-trip sample or a received packet may be and still count.
inline constexpr Duration kStreamEvidenceMaxAge = std::chrono::seconds(30);

// How many streams the selection log lines describe.
inline constexpr int kCandidateSummaryLimit = 8;

// What says a stream works at a given moment.
struct StreamEvidence {
  bool hasRecentRTT = false;
  Duration rtt{0};  // the session's mean round trip; 0 without a recent one
  bool hasRecentRecv = false;
  WallClock::time_point lastRecvAt{};  // meaningful only with hasRecentRecv

  bool HasEvidence() const { return hasRecentRTT || hasRecentRecv; }
};

// The evidence of `stream` at `now`. A stream without a session has none.
StreamEvidence CollectStreamEvidence(const StreamContext& stream, WallClock::time_point now);

// The evidence from its two sources: the session's recent mean round trip
// and the stream's last receive time, if any.
StreamEvidence MakeStreamEvidence(std::optional<Duration> recentRTT,
                                  std::optional<WallClock::time_point> lastRecvAt,
                                  WallClock::time_point now);

// What the comparison rules look at for one stream.
struct CandidateFacts {
  std::uint32_t streamId = 0;
  std::string protocol;  // the session's protocol; empty without a session
  StreamEvidence evidence;
};

struct ReplaceDecision {
  bool replace = false;
  std::string reason;  // set when replace is true
};

// While the current best is still the selection: only a strictly lower round
// trip, or a round trip against a selection known only by received traffic,
// displaces it.
ReplaceDecision ShouldReplaceCurrentBest(const CandidateFacts& selected,
                                         const CandidateFacts& candidate);

// Between two candidates on equal footing: round trip, then receive time,
// then direct over relay, then the lower stream number.
ReplaceDecision ShouldReplaceWithoutCurrentBias(const CandidateFacts& selected,
                                                const CandidateFacts& candidate);

// One run of the selection: optionally start from the current best, then
// offer every other active, evidenced stream in the table's visiting order.
class BestStreamSelection {
 public:
  // Starts from the current best (still registered, active and evidenced):
  // it is kept unless a candidate beats it under ShouldReplaceCurrentBest.
  void RetainPrevious(const CandidateFacts& previous);

  // Offers a stream other than the current selection; true when it became
  // the selection. A candidate without evidence is never taken.
  bool Offer(const CandidateFacts& candidate);

  bool HasSelection() const { return selected_.has_value(); }
  const CandidateFacts& Selected() const { return *selected_; }
  // The rule that made the selection.
  const std::string& Reason() const { return reason_; }

 private:
  std::optional<CandidateFacts> selected_;
  std::string reason_;
  bool currentBias_ = false;  // the selection is the retained current best
};

// `time` in RFC 3339 with the fraction of the second to at most nine digits,
// trailing zeros dropped, and the local zone's offset ("Z" for UTC):
// "2024-05-01T10:00:00.5+02:00".
std::string FormatTimeRFC3339Nano(WallClock::time_point time);

// "#0{map_stream_id=3, <stream>}; #1{...}; ...+2 more" over the first `limit`
// entries of `table` (a limit below 1 counts as 1); "empty" for no entries.
std::string SummarizeStreamCandidates(const StreamTable& table, int limit);

}  // namespace ostrel::connection
