// The trace and MTR runs: one prober per task, TTL after TTL towards the target.
//
//   auto [res, err] = Trace(c, env, params, [&](long ttl, const std::string& ip,
//                                               const std::vector<double>& rtts) { ... });
//   auto [res, err] = MTR(c, env, params, [&](long round, const std::vector<proto::MTRHop>&) {});
//
// Both callbacks run on the calling thread, one call at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/net/resolver.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "probe/traceprobe/prober.h"
#include "proto/params.h"
#include "proto/results.h"

namespace velmar::traceprobe {

inline constexpr std::chrono::seconds kProbeTimeout{1};
inline constexpr int kWindow = 8;
inline constexpr std::chrono::seconds kRoundInterval{1};

struct Env {
  std::shared_ptr<const netguard::Checker> guard;
  std::shared_ptr<const net::Resolver> resolver;
  netguard::Family family = 0;
  std::chrono::nanoseconds timeout{0};         // one probe's wait; <= 0: kProbeTimeout
  int parallel = 0;                            // TTLs of a trace in flight; <= 0: kWindow
  std::chrono::nanoseconds round_interval{0};  // period of MTR rounds; <= 0: kRoundInterval
};

using OnHop = std::function<void(long ttl, const std::string& ip, const std::vector<double>& rtts)>;
using OnRound = std::function<void(long round, const std::vector<proto::MTRHop>& hops)>;

std::pair<std::optional<proto::TraceResult>, Error> Trace(const ctx::Context& c, const Env& env,
                                                          const proto::TraceParams& p,
                                                          const OnHop& on_hop);
std::pair<std::optional<proto::MTRResult>, Error> MTR(const ctx::Context& c, const Env& env,
                                                      const proto::MTRParams& p,
                                                      const OnRound& on_round);

// One TTL of a trace.
struct HopResult {
  proto::TraceHop hop{};
  bool reached = false;
  bool stop = false;
  Error err{};
  std::int64_t kernel = 0;  // answers timed by a kernel stamp
  std::int64_t user = 0;    // answers timed by our clock
};

// Probes TTLs 1 to limit with at most window of them started and not yet consumed, and hands
// each outcome to consume in TTL order until it answers false or c ends. Does not wait for TTLs
// still in flight: their walk context is cancelled and their outcomes dropped. probe must keep
// what it touches alive by itself (it is copied to the TTL threads).
void RunHops(const ctx::Context& c, int limit, int window,
             std::function<HopResult(const ctx::Context& c, int ttl)> probe,
             const std::function<bool(HopResult& h)>& consume);

// queries probes of the TTL at once, waited for; a fault in one is raised again here.
HopResult ProbeHop(const ctx::Context& c, const std::shared_ptr<Prober>& p, int ttl, int queries,
                   std::chrono::nanoseconds timeout);

// One TTL of an MTR run across its rounds.
struct HopStat {
  std::string ip{};
  std::int64_t sent = 0, lost = 0;
  double last = 0, sum = 0, sum_sq = 0, best = 0, worst = 0, prev = 0, jsum = 0;
  std::int64_t jn = 0, kernel = 0, user = 0;

  void Add(double rtt, const netip::Addr& from, bool kernel_stamp);
  proto::MTRHop Snapshot(long ttl) const;
};

// The hop table of TTLs 1 to l (stats[0] is TTL 1): trailing hops without an answer are left
// out once a lower one answered.
std::vector<proto::MTRHop> MTRHops(const std::vector<HopStat>& stats, int l);

// Waits until the instant or the end of c; true at the instant (at once when it has passed and
// c is live).
bool SleepUntil(const ctx::Context& c, std::chrono::steady_clock::time_point t);
using SleepUntilFunc =
    std::function<bool(const ctx::Context& c, std::chrono::steady_clock::time_point t)>;
// The wait MTR uses between rounds: SleepUntil unless a test put another in its place.
SleepUntilFunc& SleepUntilHook();

}  // namespace velmar::traceprobe
