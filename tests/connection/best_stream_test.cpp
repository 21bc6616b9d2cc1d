// The selection rules on their own: evidence windows, both comparisons with
// their reason texts, the bias toward the current best, visiting-order
// independence, and the texts the selection log lines are made of.

#include "connection/best_stream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "buffer/byte_pool.h"
#include "buffer/wait_pool.h"
#include "connection/stream_context.h"
#include "connection/streams_fixture.h"

namespace ostrel::connection {
namespace {

using namespace std::chrono_literals;

// A fixed moment: 2024-05-01T10:00:00Z.
const WallClock::time_point kNow = WallClock::time_point(std::chrono::seconds(1714557600));

// Evidence with only a round-trip time; hasRecentRecv stays false, so the rules treat the stream
// as measured but not recently heard.
StreamEvidence Rtt(Duration rtt) {
  return {.hasRecentRTT = true, .rtt = rtt};
}

// Receive-only evidence at `at` with no round-trip time, the kind the rules rank below any recent
// RTT.
StreamEvidence Recv(WallClock::time_point at) {
  return {.hasRecentRecv = true, .lastRecvAt = at};
}

// Both kinds of evidence at once, for rows where RTTs tie and the receive times must decide.
StreamEvidence RttAndRecv(Duration rtt, WallClock::time_point at) {
  return {.hasRecentRTT = true, .rtt = rtt, .hasRecentRecv = true, .lastRecvAt = at};
}

// A candidate on protocol "tcp", which the link-kind rule counts as direct.
CandidateFacts Direct(std::uint32_t id, StreamEvidence evidence) {
  return {.streamId = id, .protocol = "tcp", .evidence = evidence};
}

// A candidate on protocol "relay", which loses to a direct candidate once the earlier rules tie.
CandidateFacts Relayed(std::uint32_t id, StreamEvidence evidence) {
  return {.streamId = id, .protocol = "relay", .evidence = evidence};
}

// Runs the process in UTC (or another zone) for the time texts, and puts the
// previous zone back afterwards.
class ScopedTimeZone {
 public:
  // TZ is saved only when it was set, so the destructor can tell restoring from unsetting; tzset
  // makes local-time conversion pick up the new zone before FormatTimeRFC3339Nano runs.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restores or removes TZ and calls tzset again, so the zone of one table row cannot leak into
  // the next row or into later tests.
  ~ScopedTimeZone() {
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was unset on entry.
  std::optional<std::string> previous_;
};

// RTT counts only when strictly positive, and a receive counts when it is at most 30s old, so kNow
// - 30s still counts and kNow - 31s does not.
TEST(StreamEvidenceTest, CountsOnlyPositiveRttAndReceivesWithinThirtySeconds) {
  struct Case {
    const char* name;
    std::optional<Duration> rtt;
    std::optional<WallClock::time_point> lastRecv;
    bool hasRTT;
    bool hasRecv;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false, false},
      {"rtt only", 20ms, std::nullopt, true, false},
      {"zero rtt is no rtt", 0ms, std::nullopt, false, false},
      {"receive just now", std::nullopt, kNow, false, true},
      {"receive exactly 30s ago", std::nullopt, kNow - 30s, false, true},
      {"receive 31s ago", std::nullopt, kNow - 31s, false, false},
      {"both", 7ms, kNow - 1s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEvidence e = MakeStreamEvidence(c.rtt, c.lastRecv, kNow);
    EXPECT_EQ(e.hasRecentRTT, c.hasRTT);
    EXPECT_EQ(e.hasRecentRecv, c.hasRecv);
    EXPECT_EQ(e.HasEvidence(), c.hasRTT || c.hasRecv);
    // An RTT that does not count, including the 0ms one, must read back as zero rather than the
    // value passed in.
    EXPECT_EQ(e.rtt, c.hasRTT ? *c.rtt : Duration::zero());
    // lastRecvAt is compared only when the receive counts; otherwise its value is left unchecked.
    if (c.hasRecv) {
      EXPECT_EQ(e.lastRecvAt, *c.lastRecv);
    }
  }
}

// One row for either replace rule: the current selection, the candidate offered against it, and
// the expected decision; reason is empty whenever the selection is kept.
struct ReplaceCase {
  const char* name;
  CandidateFacts selected;
  CandidateFacts candidate;
  bool replace;
  std::string reason;
};

// Takes the rule as a plain function pointer, so one table format drives both
// ShouldReplaceCurrentBest and ShouldReplaceWithoutCurrentBias.
void ExpectDecisions(const std::vector<ReplaceCase>& cases,
                     ReplaceDecision (*rule)(const CandidateFacts&, const CandidateFacts&)) {
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ReplaceDecision d = rule(c.selected, c.candidate);
    EXPECT_EQ(d.replace, c.replace);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// The biased rule replaces the best only for a strictly lower RTT or an RTT against a receive-only
// best; equal RTT, a receive-only candidate, a fresher receive and direct over relay all keep it.
// RTTs print without trailing zeros, so 12500us shows as 12.5ms.
TEST(ShouldReplaceCurrentBestTest, OnlyAClearlyBetterCandidateDisplacesTheBest) {
  ExpectDecisions(
      {
          {"higher rtt keeps", Direct(1, Rtt(20ms)), Direct(3, Rtt(25ms)), false, ""},
          {"lower rtt replaces", Direct(1, Rtt(20ms)), Direct(3, Rtt(15ms)), true,
           "prefer_lower_recent_rtt(15ms<20ms)"},
          {"equal rtt keeps", Direct(3, Rtt(20ms)), Direct(1, Rtt(20ms)), false, ""},
          {"receive-only candidate keeps", Direct(3, Rtt(20ms)), Direct(1, Recv(kNow)), false, ""},
          {"rtt over receive-only best", Direct(1, Recv(kNow)), Direct(3, Rtt(12500us)), true,
           "prefer_recent_rtt_over_recent_recv(new_rtt=12.5ms)"},
          {"fresher receive keeps", Direct(1, Recv(kNow - 5s)), Direct(3, Recv(kNow)), false, ""},
          {"direct does not beat relayed best", Relayed(3, Rtt(20ms)), Direct(1, Rtt(20ms)), false,
           ""},
      },
      ShouldReplaceCurrentBest);
}

// Rows follow the order the unbiased rule checks: any evidence beats none, RTT beats receive-only,
// lower RTT, later receive when both have one, direct over relay, then lower stream id. A relayed
// selection with the lower RTT stays, since RTT is decided before link kind.
TEST(ShouldReplaceWithoutCurrentBiasTest, RulesApplyInOrder) {
  // t1 is half a second after t0, so t1 is the more recent receive, and the reason prints both
  // times with t1's fraction as .5.
  const auto t0 = kNow - 2s;
  const auto t1 = kNow - 1500ms;
  // When only one side has a recent receive, the receive step decides nothing and the comparison
  // falls through to link kind, as the relayed-versus-direct row with a receive only on the
  // candidate shows.
  ExpectDecisions(
      {
          {"selection without evidence", Direct(1, {}), Direct(3, Recv(kNow)), true,
           "first_evidenced_candidate"},
          {"only candidate has rtt", Direct(1, Recv(kNow)), Relayed(9, Rtt(80ms)), true,
           "prefer_recent_rtt_over_recent_recv"},
          {"only selection has rtt", Relayed(9, Rtt(80ms)), Direct(1, Recv(kNow)), false, ""},
          {"lower rtt", Direct(1, Rtt(30ms)), Direct(3, Rtt(20ms)), true,
           "prefer_lower_recent_rtt(20ms<30ms)"},
          {"higher rtt keeps even a relayed selection", Relayed(5, Rtt(20ms)), Direct(1, Rtt(21ms)),
           false, ""},
          {"equal rtt, later receive", Direct(1, RttAndRecv(20ms, t0)),
           Direct(3, RttAndRecv(20ms, t1)), true,
           "prefer_more_recent_recv(2024-05-01T09:59:58.5Z>2024-05-01T09:59:58Z)"},
          {"earlier receive keeps", Relayed(5, Recv(t1)), Direct(1, Recv(t0)), false, ""},
          {"receive on one side only goes on to the link kind", Relayed(1, Rtt(20ms)),
           Direct(3, RttAndRecv(20ms, t1)), true, "prefer_direct_over_relay"},
          {"direct over relay", Relayed(1, Recv(t0)), Direct(3, Recv(t0)), true,
           "prefer_direct_over_relay"},
          {"relayed never wins on number against direct", Direct(5, Rtt(20ms)),
           Relayed(1, Rtt(20ms)), false, ""},
          {"lower number between direct links", Direct(5, Rtt(20ms)), Direct(3, Rtt(20ms)), true,
           "prefer_lower_stream_id(3<5)"},
          {"higher number keeps", Direct(3, Rtt(20ms)), Direct(5, Rtt(20ms)), false, ""},
          {"lower number between relayed links", Relayed(7, Recv(t0)), Relayed(2, Recv(t0)), true,
           "prefer_lower_stream_id(2<7)"},
      },
      ShouldReplaceWithoutCurrentBias);
}

// Pairs a candidate with a name, since the selection itself only answers whether each offer
// replaced it.
struct Offered {
  std::string name;
  CandidateFacts facts;
};

// Offers `candidates` in order; returns the name of the selection (empty
// when none) and its reason.
std::pair<std::string, std::string> Select(const std::vector<Offered>& candidates,
                                           const std::optional<Offered>& previous = std::nullopt) {
  // A fresh selection on every call, so no state carries between rows or permutations.
  BestStreamSelection selection;
  std::string selected;
  // With a previous best the selection starts from it under the bias, and its name stands as the
  // answer unless some Offer replaces it.
  if (previous) {
    selection.RetainPrevious(previous->facts);
    selected = previous->name;
  }
  for (const Offered& c : candidates) {
    // The previous best is skipped if listed again among candidates, so it is never offered
    // against itself.
    if (c.name == selected) continue;
    // Offer returns true when the candidate replaced the selection, so selected always names the
    // last winner.
    if (selection.Offer(c.facts)) selected = c.name;
  }
  // With no evidenced candidate there is no selection, and both strings come back empty.
  if (!selection.HasSelection()) return {"", ""};
  return {selected, selection.Reason()};
}

// Each list is tried in every order: sorting by name first lets next_permutation walk all n!
// orders before it returns false, so three candidates give six runs.
TEST(BestStreamSelectionTest, WinnerDoesNotDependOnVisitingOrder) {
  struct Case {
    const char* name;
    std::vector<Offered> candidates;
    std::string winner;
  };
  const std::vector<Case> cases = {
      {"direct beats relayed at equal rtt",
       {{"relay", Relayed(1, Rtt(20ms))}, {"direct", Direct(4, Rtt(20ms))}},
       "direct"},
      {"lowest number among equal direct links",
       {{"five", Direct(5, Rtt(20ms))},
        {"three", Direct(3, Rtt(20ms))},
        {"nine", Direct(9, Rtt(20ms))}},
       "three"},
      {"lowest rtt whatever the link",
       {{"relay", Relayed(1, Rtt(10ms))},
        {"direct", Direct(2, Rtt(20ms))},
        {"recv", Direct(3, Recv(kNow))}},
       "relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Offered> order = c.candidates;
    std::sort(order.begin(), order.end(),
              [](const Offered& a, const Offered& b) { return a.name < b.name; });
    int permutations = 0;
    do {
      EXPECT_EQ(Select(order).first, c.winner);
      ++permutations;
    } while (
        std::next_permutation(order.begin(), order.end(),
                              [](const Offered& a, const Offered& b) { return a.name < b.name; }));
    // Confirms the loop covered more than one order.
    EXPECT_GE(permutations, 2);
  }
  // The reason belongs to the last replacement; offering relay then direct ends on the link-kind
  // rule.
  EXPECT_EQ(Select({{"relay", Relayed(1, Rtt(20ms))}, {"direct", Direct(4, Rtt(20ms))}}).second,
            "prefer_direct_over_relay");
}

// A retained best survives a slower or equal candidate, even one with a lower stream id, with
// reason retain_previous_evidenced_best; only a strictly lower RTT takes over, with the usual
// reason text.
TEST(BestStreamSelectionTest, CurrentBestKeepsItsPlaceUntilClearlyBeaten) {
  const Offered best{"best", Direct(5, Rtt(20ms))};
  EXPECT_EQ(Select({{"near", Direct(1, Rtt(25ms))}}, best),
            std::make_pair(std::string("best"), std::string("retain_previous_evidenced_best")));
  EXPECT_EQ(Select({{"equal-lower-id", Direct(1, Rtt(20ms))}}, best).first, "best");
  EXPECT_EQ(
      Select({{"faster", Direct(7, Rtt(15ms))}}, best),
      std::make_pair(std::string("faster"), std::string("prefer_lower_recent_rtt(15ms<20ms)")));

  // A receive-only best gives way to the first round trip, but not to
  // fresher traffic, which without the bias would win.
  const Offered recvBest{"recv-best", Direct(1, Recv(kNow - 10s))};
  // Under the bias a fresher receive does not replace a receive-only best, while the next line
  // shows the same candidate winning when nothing is retained.
  EXPECT_EQ(Select({{"fresher", Direct(3, Recv(kNow))}}, recvBest).first, "recv-best");
  EXPECT_EQ(Select({{"fresher", Direct(3, Recv(kNow))}}).first, "fresher");
  EXPECT_EQ(Select({{"measured", Direct(3, Rtt(40ms))}}, recvBest),
            std::make_pair(std::string("measured"),
                           std::string("prefer_recent_rtt_over_recent_recv(new_rtt=40ms)")));
}

TEST(BestStreamSelectionTest, BiasEndsWithTheFirstReplacement) {
  // After "faster" displaces the best, "faster-lower-id" only ties it on rtt
  // and wins on its number, which the bias alone would never allow.
  const Offered best{"best", Direct(9, Rtt(20ms))};
  EXPECT_EQ(
      Select({{"faster", Direct(7, Rtt(15ms))}, {"faster-lower-id", Direct(2, Rtt(15ms))}}, best),
      std::make_pair(std::string("faster-lower-id"), std::string("prefer_lower_stream_id(2<7)")));
}

// Candidates without evidence are skipped even when no other exists; the first evidenced one is
// taken with first_evidenced_candidate whatever its protocol.
TEST(BestStreamSelectionTest, StreamsWithoutEvidenceAreNeverSelected) {
  EXPECT_EQ(Select({{"silent", Direct(1, {})}, {"also-silent", Relayed(2, {})}}).first, "");
  EXPECT_EQ(Select({{"silent", Direct(1, {})}, {"heard", Relayed(2, Recv(kNow))}}),
            std::make_pair(std::string("heard"), std::string("first_evidenced_candidate")));
}

// The fraction keeps nanosecond precision with trailing zeros trimmed (500ms gives .5, 120us gives
// .00012, a whole second none), UTC prints Z and other zones a signed hh:mm offset. POSIX TZ
// strings invert the sign, so UTC-2 prints +02:00; -1500ms borrows from the previous second and
// shows .5.
TEST(FormatTimeRFC3339NanoTest, FractionWithoutTrailingZerosAndZoneOffset) {
  struct Case {
    const char* tz;
    WallClock::time_point time;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", kNow, "2024-05-01T10:00:00Z"},
      {"UTC", kNow + 500ms, "2024-05-01T10:00:00.5Z"},
      {"UTC", kNow + 123456789ns, "2024-05-01T10:00:00.123456789Z"},
      {"UTC", kNow + 1ns, "2024-05-01T10:00:00.000000001Z"},
      {"UTC", kNow + 120us, "2024-05-01T10:00:00.00012Z"},
      {"UTC-2", kNow, "2024-05-01T12:00:00+02:00"},
      {"IST-5:30", kNow + 250ms, "2024-05-01T15:30:00.25+05:30"},
      {"EST5", kNow, "2024-05-01T05:00:00-05:00"},
      {"UTC", WallClock::time_point(-1500ms), "1969-12-31T23:59:58.5Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The zone is set per row and put back when the iteration ends.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatTimeRFC3339Nano(c.time), c.want);
  }
}

// Streams are listed by increasing id whatever the insertion order (7, 3, 5 go in), numbered from
// #0; entries past the limit collapse into "...+N more", and a limit of zero or below still lists
// one entry.
TEST(SummarizeStreamCandidatesTest, ListsTheFirstEntriesAndCountsTheRest) {
  auto bytePool = buffer::NewBytePool();
  auto packetPool = buffer::NewPacketPool();
  StreamTable table;
  // Each stream gets an inert connection and no session, which the summary shows as active=true
  // and session=nil.
  for (std::uint32_t id : {7u, 3u, 5u}) {
    table[id] = std::make_shared<StreamContext>(nullptr, "peer", nullptr,
                                                std::make_shared<testing::InertConn>(), id,
                                                kStreamKindData, nullptr, bytePool, packetPool);
  }
  const std::string three = "#0{map_stream_id=3, kind=data, stream_id=3, active=true, session=nil}";
  const std::string five = "#1{map_stream_id=5, kind=data, stream_id=5, active=true, session=nil}";
  const std::string seven = "#2{map_stream_id=7, kind=data, stream_id=7, active=true, session=nil}";

  // An empty table summarises as the word "empty", not an empty string.
  EXPECT_EQ(SummarizeStreamCandidates({}, 8), "empty");
  EXPECT_EQ(SummarizeStreamCandidates(table, 8), three + "; " + five + "; " + seven);
  // A limit equal to the count lists every entry with no "more" suffix.
  EXPECT_EQ(SummarizeStreamCandidates(table, 3), three + "; " + five + "; " + seven);
  EXPECT_EQ(SummarizeStreamCandidates(table, 2), three + "; " + five + "; ...+1 more");
  EXPECT_EQ(SummarizeStreamCandidates(table, 0), three + "; ...+2 more");
  EXPECT_EQ(SummarizeStreamCandidates(table, -4), three + "; ...+2 more");
}

}  // namespace
}  // namespace ostrel::connection
