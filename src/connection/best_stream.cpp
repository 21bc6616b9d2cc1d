/*
 * Implements the best-stream rules. Round-trip and receive-time samples become StreamEvidence, and
 * two pairwise rules decide whether a candidate displaces the selection; BestStreamSelection
 * applies one of them to each offered candidate. A run may begin with RetainPrevious, which arms
 * the biased rule. The first replacement drops the bias, so every later Offer is judged on equal
 * footing. The file also holds the log helpers that format receive times and summarise a stream
 * table.
 */
#include "connection/best_stream.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <time.h>

#include "base/duration.h"
#include "connection/session.h"
#include "connection/stream_context.h"

namespace ostrel::connection {
namespace {

constexpr std::string_view kRelayProtocol = "relay";

// A stream counts as direct only when its protocol is known and is not "relay". With an empty
// protocol (no session) it is neither direct nor relayed, so the direct-over-relay rule never
// fires for it.
bool isRelayed(const CandidateFacts& s) {
  return s.protocol == kRelayProtocol;
}

bool isDirect(const CandidateFacts& s) {
  return !s.protocol.empty() && s.protocol != kRelayProtocol;
}

ReplaceDecision keep() {
  return {};
}

ReplaceDecision replaceBecause(std::string reason) {
  return {true, std::move(reason)};
}

std::string lowerRTTReason(const CandidateFacts& selected, const CandidateFacts& candidate) {
  return fmt::format("prefer_lower_recent_rtt({}<{})", FormatDuration(candidate.evidence.rtt),
                     FormatDuration(selected.evidence.rtt));
}

}  // namespace

StreamEvidence MakeStreamEvidence(std::optional<Duration> recentRTT,
                                  std::optional<WallClock::time_point> lastRecvAt,
                                  WallClock::time_point now) {
  StreamEvidence evidence;
  // A zero or negative round trip counts as no sample, leaving rtt at 0. A receive counts only at
  // most kStreamEvidenceMaxAge old: one 30 s before now counts, one 31 s before does not.
  if (recentRTT && *recentRTT > Duration::zero()) {
    evidence.hasRecentRTT = true;
    evidence.rtt = *recentRTT;
  }
  if (lastRecvAt && now - *lastRecvAt <= kStreamEvidenceMaxAge) {
    evidence.hasRecentRecv = true;
    evidence.lastRecvAt = *lastRecvAt;
  }
  return evidence;
}

StreamEvidence CollectStreamEvidence(const StreamContext& stream, WallClock::time_point now) {
  const std::shared_ptr<Session> session = stream.GetSession();
  // A stream without a session yields empty evidence, which Offer refuses. The session is asked
  // for a round trip no older than the same 30 s limit.
  if (!session) return {};
  return MakeStreamEvidence(session->GetRecentRTT(now, kStreamEvidenceMaxAge),
                            stream.GetLastRecvAt(), now);
}

ReplaceDecision ShouldReplaceCurrentBest(const CandidateFacts& selected,
                                         const CandidateFacts& candidate) {
  const StreamEvidence& sel = selected.evidence;
  const StreamEvidence& cand = candidate.evidence;
  // Under the bias, a selection with a round trip yields only to a strictly lower one. With 40 ms
  // selected, a 40 ms candidate is kept out and a 39 ms one replaces it; receive times, directness
  // and stream numbers are not consulted.
  if (sel.hasRecentRTT) {
    if (cand.hasRecentRTT && cand.rtt < sel.rtt) {
      return replaceBecause(lowerRTTReason(selected, candidate));
    }
    return keep();
  }
  // A selection known only by received traffic yields to any candidate with a round trip, whatever
  // its value. A candidate that also has only traffic is kept out.
  if (sel.hasRecentRecv && cand.hasRecentRTT) {
    return replaceBecause(
        fmt::format("prefer_recent_rtt_over_recent_recv(new_rtt={})", FormatDuration(cand.rtt)));
  }
  return keep();
}

ReplaceDecision ShouldReplaceWithoutCurrentBias(const CandidateFacts& selected,
                                                const CandidateFacts& candidate) {
  const StreamEvidence& sel = selected.evidence;
  const StreamEvidence& cand = candidate.evidence;
  if (!sel.HasEvidence()) return replaceBecause("first_evidenced_candidate");

  // When exactly one side has a round trip, that side wins, so the candidate replaces only if it
  // is the one with it.
  if (sel.hasRecentRTT != cand.hasRecentRTT) {
    if (cand.hasRecentRTT) return replaceBecause("prefer_recent_rtt_over_recent_recv");
    return keep();
  }

  // Equal round trips fall through to the receive-time and later tie-breakers.
  if (sel.hasRecentRTT) {
    if (cand.rtt < sel.rtt) return replaceBecause(lowerRTTReason(selected, candidate));
    if (cand.rtt > sel.rtt) return keep();
  }
  // This applies only when both have a receive time; equal times, or only one side having one,
  // fall through to directness.
  if (sel.hasRecentRecv && cand.hasRecentRecv) {
    if (cand.lastRecvAt > sel.lastRecvAt) {
      return replaceBecause(fmt::format("prefer_more_recent_recv({}>{})",
                                        FormatTimeRFC3339Nano(cand.lastRecvAt),
                                        FormatTimeRFC3339Nano(sel.lastRecvAt)));
    }
    if (cand.lastRecvAt < sel.lastRecvAt) return keep();
  }
  if (isRelayed(selected) && isDirect(candidate)) {
    return replaceBecause("prefer_direct_over_relay");
  }
  // A relayed candidate never wins on its number against a direct selection;
  // otherwise the order would depend on which of the two was met first.
  const bool directOverRelay = isDirect(selected) && isRelayed(candidate);
  // Selected direct stream 5 against relayed candidate 3 is kept. Both direct, 3 against 5,
  // replaces. Relayed 5 against direct 7 was already replaced at the rule above.
  if (!directOverRelay && candidate.streamId < selected.streamId) {
    return replaceBecause(
        fmt::format("prefer_lower_stream_id({}<{})", candidate.streamId, selected.streamId));
  }
  return keep();
}

// The previous best is stored without checking its evidence, and the bias makes later Offers use
// ShouldReplaceCurrentBest.
void BestStreamSelection::RetainPrevious(const CandidateFacts& previous) {
  selected_ = previous;
  reason_ = "retain_previous_evidenced_best";
  currentBias_ = true;
}

bool BestStreamSelection::Offer(const CandidateFacts& candidate) {
  if (!candidate.evidence.HasEvidence()) return false;
  if (!selected_) {
    selected_ = candidate;
    reason_ = "first_evidenced_candidate";
    return true;
  }
  ReplaceDecision decision = currentBias_ ? ShouldReplaceCurrentBest(*selected_, candidate)
                                          : ShouldReplaceWithoutCurrentBias(*selected_, candidate);
  if (!decision.replace) return false;
  selected_ = candidate;
  reason_ = std::move(decision.reason);
  // Once any candidate wins, the bias is off for the rest of the run, so the remaining candidates
  // are compared on equal footing with the new selection.
  currentBias_ = false;
  return true;
}

std::string FormatTimeRFC3339Nano(WallClock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch());
  auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
  // duration_cast truncates toward zero, so for -0.5 s it gives 0 s, which is above -0.5 s.
  // Stepping down to -1 s leaves nanos at 500000000, always within 0..999999999.
  if (wholeSeconds > sinceEpoch) wholeSeconds -= seconds(1);  // floor for times before 1970
  const auto nanos = static_cast<std::uint32_t>((sinceEpoch - wholeSeconds).count());

  const time_t secs = static_cast<time_t>(wholeSeconds.count());
  struct tm local {};
  // localtime_r breaks the seconds down in the local zone and fills tm_gmtoff with that zone's
  // offset in seconds east of UTC.
  localtime_r(&secs, &local);

  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 500000000 prints as "500000000" and trims to "5". nanos is non-zero here, so a non-zero
    // digit always exists and find_last_not_of never returns npos.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    text += 'Z';
  } else {
    // An offset of -19800 s is 330 minutes and prints "-05:30"; leftover seconds below a minute
    // are dropped.
    const long minutes = std::labs(offset) / 60;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return text;
}

std::string SummarizeStreamCandidates(const StreamTable& table, int limit) {
  if (table.empty()) return "empty";
  const auto size = static_cast<int>(table.size());
  // The empty check above guarantees size is at least 1, so the clamp bounds are ordered. With 10
  // entries and limit 8, it lists #0 to #7 in ascending stream-number order, then "...+2 more".
  limit = std::clamp(limit, 1, size);
  std::string text;
  int index = 0;
  for (const auto& [streamId, stream] : table) {
    if (index == limit) break;
    if (index > 0) text += "; ";
    // "{{" and "}}" are fmt escapes for literal braces around each entry.
    text += fmt::format("#{}{{map_stream_id={}, {}}}", index, streamId,
                        DescribeStreamContext(stream.get()));
    ++index;
  }
  if (limit < size) text += fmt::format("; ...+{} more", size - limit);
  return text;
}

}  // namespace ostrel::connection
