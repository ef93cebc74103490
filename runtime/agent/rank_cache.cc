/*
 * Keeps one ranking together with the key of the list it was made from, and answers from it while
 * the key matches and its age is below kLife. Unreachable reorders the kept ranking between calls,
 * so the next Candidates call offers a failed candidate later without measuring again.
 */
#include "runtime/agent/rank_cache.h"

#include <algorithm>

#include "runtime/agent/classify.h"

namespace velmar::agent::detail {

std::string RankKey(const proto::Bootstrap& b) {
  std::string key;
  for (const proto::GatewayInfo& g : b.gateways) {
    key += g.id;
    // The separators keep field borders apart: without them "ab" and "c" would give the same key
    // as "a" and "bc".
    key += '\0';
    key += g.url;
    key += '\0';
    key += g.cert_pin;
    key += '\0';
    for (size_t i = 0; i < g.addrs.size(); ++i) {
      if (i > 0) key += ',';
      key += g.addrs[i];
    }
    key += '\x01';
  }
  key += b.fallback_url;
  return key;
}

std::vector<gwselect::Candidate> RankCache::Candidates(const ctx::Context& c,
                                                       const proto::Bootstrap& boot,
                                                       const RankFunc& rank,
                                                       const clock::Clock& clk) {
  std::string key = RankKey(boot);
  if (key == key_ && !at_.IsZero() && clock::Sub(clk.Now(), at_) < kLife) return list_;
  std::vector<gwselect::Candidate> ranked = rank(c, boot);
  // A ranking cut short by cancellation says little about the gateways, so it is returned but not
  // kept.
  if (c.Done()) {
    Clear();
    return ranked;
  }
  bool answered = std::any_of(ranked.begin(), ranked.end(),
                              [](const gwselect::Candidate& x) { return !x.fallback && !x.err; });
  key_ = std::move(key);
  list_ = ranked;
  const clock::Time ranked_at = clk.Now();
  // A ranking in which no gateway answered is backdated: 120 - 105 leaves it 15 seconds of life.
  at_ = answered ? ranked_at : ranked_at.Add(-kNoneAnsweredAge);
  return ranked;
}

void RankCache::Unreachable(const gwselect::Candidate& cand, const Error& err) {
  if (cand.fallback || !NetworkFailure(err)) return;
  auto it = std::find_if(list_.begin(), list_.end(), [&](const gwselect::Candidate& x) {
    return x.url == cand.url && x.pin == cand.pin;
  });
  if (it == list_.end() || it->err) return;
  it->err = err;
  // A failure moves a candidate down within its group only, so a failed one without a pin still
  // precedes a pinned one that answered.
  auto group = [](const gwselect::Candidate& x) {
    return x.fallback ? 2 : (x.pin.empty() ? 0 : 1);
  };
  std::stable_sort(list_.begin(), list_.end(),
                   [&](const gwselect::Candidate& a, const gwselect::Candidate& b) {
                     int ga = group(a), gb = group(b);
                     if (ga != gb) return ga < gb;
                     return !a.err && b.err;
                   });
}

void RankCache::Clear() {
  key_.clear();
  at_ = clock::Time{};
  list_.clear();
}

}  // namespace velmar::agent::detail
