// The stream manager's best-data-stream bookkeeping: the packet path's
// lookup and the recomputation that keeps the per-peer entry current.

#include <fmt/format.h>

#include "connection/stream_manager.h"

namespace ostrel::connection {
namespace {

// Builds the selection's view of one stream. Without a session only the stream number is filled in
// and the other facts keep their defaults. Otherwise the evidence combines the session's recent
// round-trip time, no older than kStreamEvidenceMaxAge, with the stream's last receive time.
CandidateFacts factsOf(const StreamContext& stream, WallClock::time_point now) {
  CandidateFacts facts;
  facts.streamId = stream.StreamID();
  const std::shared_ptr<Session> session = stream.GetSession();
  if (!session) return facts;
  facts.protocol = session->Protocol();
  facts.evidence = MakeStreamEvidence(session->GetRecentRTT(now, kStreamEvidenceMaxAge),
                                      stream.GetLastRecvAt(), now);
  return facts;
}

// Same stream number on a session of the same protocol and number: the
// selection has not really moved, so it is not worth a log line.
bool sameLink(const StreamContext& a, const StreamContext& b) {
  // A missing session counts as an empty protocol and number 0, so two session-less streams with
  // the same number count as the same link.
  if (a.StreamID() != b.StreamID()) return false;
  const std::shared_ptr<Session> sa = a.GetSession();
  const std::shared_ptr<Session> sb = b.GetSession();
  const std::string protocolA = sa ? sa->Protocol() : std::string();
  const std::string protocolB = sb ? sb->Protocol() : std::string();
  const std::uint64_t idA = sa ? sa->ID() : 0;
  const std::uint64_t idB = sb ? sb->ID() : 0;
  return protocolA == protocolB && idA == idB;
}

bool isUsable(const StreamContext& stream, WallClock::time_point now) {
  return stream.IsActive() && CollectStreamEvidence(stream, now).HasEvidence();
}

}  // namespace

std::shared_ptr<StreamContext> StreamManager::GetBestDataStream(const std::string& peer) {
  return GetBestDataStreamAt(peer, WallClock::now());
}

std::shared_ptr<StreamContext> StreamManager::GetBestDataStreamAt(const std::string& peer,
                                                                  WallClock::time_point now) {
  // No entry means no best stream is held. One recompute is tried before returning null, so the
  // first send to a peer can find a stream without waiting for a table change.
  std::optional<std::shared_ptr<StreamContext>> best = bestDataStreams_.Load(peer);
  if (!best) {
    UpdateBestDataStreamAt(peer, now);
    best = bestDataStreams_.Load(peer);
    if (!best) return nullptr;
  }
  // The held stream is returned while it stays active and evidenced, even if another stream would
  // now rank higher. A newer pick happens only when a data table changes or the held stream stops
  // qualifying.
  if (*best && isUsable(**best, now)) return std::move(*best);

  // Reads the entry again after recomputing. A concurrent update may have stored or deleted it in
  // between, and whatever is there then is returned, or null.
  UpdateBestDataStreamAt(peer, now);
  return bestDataStreams_.Load(peer).value_or(nullptr);
}

void StreamManager::UpdateBestDataStream(const std::string& peer) {
  UpdateBestDataStreamAt(peer, WallClock::now());
}

void StreamManager::UpdateBestDataStreamAt(const std::string& peer, WallClock::time_point now) {
  // Runs without mu_; the table is a snapshot from the concurrent map, which no later change
  // alters.
  std::optional<StreamTablePtr> table = dataStreams_.Load(peer);
  std::optional<std::string> line = recomputeBest(peer, table ? *table : nullptr, now);
  // Logged at once because no lock is held here, whereas dataTableChangedLocked collects lines for
  // its caller to write after releasing mu_.
  if (line) log_.Infof("{}", *line);
}

void StreamManager::dataTableChangedLocked(const std::string& peer, const StreamTablePtr& table,
                                           WallClock::time_point now,
                                           std::vector<std::string>& logLines) {
  // A gone table means the peer has no data streams, so the entry is dropped without a log line.
  if (!table) {
    bestDataStreams_.Delete(peer);
    return;
  }
  if (std::optional<std::string> line = recomputeBest(peer, table, now)) {
    logLines.push_back(std::move(*line));
  }
}

std::optional<std::string> StreamManager::recomputeBest(const std::string& peer,
                                                        const StreamTablePtr& table,
                                                        WallClock::time_point now) {
  std::optional<std::shared_ptr<StreamContext>> held = bestDataStreams_.Load(peer);
  std::shared_ptr<StreamContext> prev = held.value_or(nullptr);
  // Without an entry there is nothing to delete; skipping the call keeps the
  // send path's retries for a peer without evidence off the map's lock.
  auto forgetBest = [&] {
    if (held) bestDataStreams_.Delete(peer);
  };

  if (!table) {
    forgetBest();
    if (!prev) return std::nullopt;
    return fmt::format("Best data stream cleared: peer={}, reason=no_streams, prev={{{}}}", peer,
                       DescribeStreamContext(prev.get()));
  }

  BestStreamSelection selection;
  std::shared_ptr<StreamContext> selected;
  // The previous stream is kept only if it is still the same object under its number, is active
  // and has evidence. A second session's stream with that number may have replaced it.
  // RetainPrevious seeds the selection, so others must beat it through Offer.
  if (prev) {
    auto it = table->find(prev->StreamID());
    if (it != table->end() && it->second == prev && prev->IsActive()) {
      CandidateFacts facts = factsOf(*prev, now);
      if (facts.evidence.HasEvidence()) {
        selection.RetainPrevious(facts);
        selected = prev;
      }
    }
  }
  // Skips the retained stream so it is not offered twice. Offer returns true when a candidate
  // takes the lead, so `selected` ends as the last one it accepted.
  for (const auto& [id, stream] : *table) {
    if (!stream || stream == selected || !stream->IsActive()) continue;
    if (selection.Offer(factsOf(*stream, now))) selected = stream;
  }

  if (!selected) {
    forgetBest();
    if (!prev) return std::nullopt;
    return fmt::format(
        "Best data stream cleared: peer={}, reason=no_evidenced_streams, prev={{{}}}, "
        "candidates=[{}]",
        peer, DescribeStreamContext(prev.get()),
        SummarizeStreamCandidates(*table, kCandidateSummaryLimit));
  }

  // Stores only on change, keeping the common case of a retained stream off the map's write path.
  if (selected != prev) bestDataStreams_.Store(peer, selected);

  // Example: prev is stream 3 on session 7 over protocol P, and the pick is another context for
  // stream 3 on that same session. The new context is stored but not logged.
  if (prev && sameLink(*prev, *selected)) return std::nullopt;
  return fmt::format(
      "Best data stream updated: peer={}, reason={}, prev={{{}}}, next={{{}}}, candidates=[{}]",
      peer, selection.Reason(), DescribeStreamContext(prev.get()),
      DescribeStreamContext(selected.get()),
      SummarizeStreamCandidates(*table, kCandidateSummaryLimit));
}

}  // namespace ostrel::connection
