// What several benchmarks share: CPU clocks, a median, the CPU cost of first and reused queries and
// their times beside a reference tool's, a guard that admits loopback only and a resolver that
// knows no name.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "base/netip/netip.h"
#include "netguard/guard.h"

namespace velmar::benchutil {

// Seconds of CPU time on clock id (the process's, or CLOCK_THREAD_CPUTIME_ID for the caller's).
inline double CPUSeconds(clockid_t id = CLOCK_PROCESS_CPUTIME_ID) {
  timespec t{};
  ::clock_gettime(id, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The middle element (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The CPU time of a first query (with its connection's handshake) and of a reused one, as
// medians over the iterations: each runs a task of one query, ask(1), and one of 1 + reused; a
// reused query costs the difference over `reused`, which a handshake's own spread cannot swamp
// (with five queries it could, and the estimate went negative). The first error ends the
// benchmark.
template <class Ask>
void FirstAndReusedCPU(benchmark::State& state, Ask ask, int reused = 100) {
  std::vector<double> first, per_reused;
  for (auto _ : state) {
    double t0 = CPUSeconds();
    auto one = ask(1);
    double t1 = CPUSeconds();
    auto many = ask(1 + reused);
    double t2 = CPUSeconds();
    if (one.err || many.err) {
      state.SkipWithError((one.err ? one.err : many.err).Message().c_str());
      return;
    }
    first.push_back(t1 - t0);
    per_reused.push_back(((t2 - t1) - (t1 - t0)) / reused);
  }
  state.counters["cpu_us_first_query"] = Median(first) * 1e6;
  state.counters["cpu_us_reused_query"] = Median(per_reused) * 1e6;
}

// rounds tasks of two queries, ask() (an encrypted-DNS report), each followed by the reference
// tool's two times, reference(); reports the medians of both and the ratios ours/reference.
template <class Ask, class Reference>
void FirstAndReusedVs(benchmark::State& state, int rounds, Ask ask, Reference reference,
                      const std::string& name) {
  std::vector<double> cold, reused, rcold, rreused;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      auto rep = ask();
      if (rep.err || rep.record->queries.size() != 2) {
        state.SkipWithError(rep.err ? rep.err.Message().c_str() : "a query failed");
        return;
      }
      cold.push_back(rep.record->timing.cold_ms);
      reused.push_back(rep.record->queries[1].ms);
      std::vector<double> r = reference();
      if (r.size() != 2) {
        state.SkipWithError((name + " printed no times").c_str());
        return;
      }
      rcold.push_back(r[0]);
      rreused.push_back(r[1]);
    }
  }
  state.counters["cold_ms"] = Median(cold);
  state.counters["reused_ms"] = Median(reused);
  state.counters[name + "_first_ms"] = Median(rcold);
  state.counters[name + "_second_ms"] = Median(rreused);
  state.counters["cold_ratio"] = Median(rcold) > 0 ? Median(cold) / Median(rcold) : 0;
  state.counters["reused_ratio"] = Median(rreused) > 0 ? Median(reused) / Median(rreused) : 0;
}

class LoopbackOnly final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& a) const override {
    return a.Unmap().IsLoopback() ? Error() : netguard::Blocked("", a, "not_loopback");
  }
};

class NoNames final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    return Fail(errors::Wrap(net::ErrNoSuchHost, "bench: no names here"));
  }
};

}  // namespace velmar::benchutil
