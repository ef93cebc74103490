// The ranking cache of the connect loop: the last ranking of a gateway list, reused for a short
// while, with the candidates that failed on the network moved down.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "proto/center.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::agent::detail {

// The key of a gateway list for the ranking cache: the list's content that the ranking reads.
std::string RankKey(const proto::Bootstrap& b);

// Used by one thread only (the connect loop's); it has no lock.
class RankCache {
 public:
  static constexpr std::chrono::nanoseconds kLife = std::chrono::seconds(120);
  static constexpr std::chrono::nanoseconds kNoneAnsweredAge = std::chrono::seconds(105);

  using RankFunc =
      std::function<std::vector<gwselect::Candidate>(const ctx::Context&, const proto::Bootstrap&)>;

  // The ranked candidates of boot: the cached ranking while it is fresh, else a new one. The
  // clock is read again after a ranking, which can take many seconds, so that its lifetime
  // starts then.
  std::vector<gwselect::Candidate> Candidates(const ctx::Context& c, const proto::Bootstrap& boot,
                                              const RankFunc& rank, const clock::Clock& clk);
  // Demotes a candidate whose attempt failed on the network.
  void Unreachable(const gwselect::Candidate& cand, const Error& err);
  void Clear();

 private:
  std::string key_;
  clock::Time at_{};
  std::vector<gwselect::Candidate> list_;
};

}  // namespace velmar::agent::detail
