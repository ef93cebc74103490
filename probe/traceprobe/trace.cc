/*
 * Runs a trace as a sliding window of TTLs and an MTR run as rounds of parallel probes, both over
 * one prober that Start builds and that is closed when the run returns. In a trace, detached
 * threads store each TTL's outcome in a shared slot, while the calling thread takes the slots in
 * TTL order, adds them to the result and calls the callback. MTR joins a round's threads before it
 * reads their replies, so its statistics need no lock. A fault in a probe thread is raised again
 * on the calling thread. Once started, a run that fails or is cancelled returns what it has
 * gathered along with the error.
 */
#include "probe/traceprobe/trace.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "probe/core/panics.h"
#include "probe/rxstamp/rxstamp.h"

namespace velmar::traceprobe {
namespace {

// Closes the prober on every way out of a run, faults included.
struct CloseOnExit {
  std::shared_ptr<Prober> p;
  // Closing is not destroying: TTL threads still in flight hold their own reference and may call
  // the prober after this.
  ~CloseOnExit() { p->Close(); }
};

// The state a walk shares with its producer and TTL threads, which may outlive the walk.
struct Walk {
  std::mutex mu;
  std::condition_variable cv;
  // Sized once before the threads start, so a reference to an element stays valid while others are
  // filled.
  std::vector<std::optional<HopResult>> slots;  // guarded by mu; index ttl - 1
  int free = 0;                                 // semaphore slots, guarded by mu
  core::Panics pan;
  std::function<HopResult(const ctx::Context&, int)> probe;

  // Locks mu so that the notification cannot fall between a waiter's check of its condition and
  // its sleep, where it would be lost.
  void Wake() {
    std::lock_guard l(mu);
    cv.notify_all();
  }
};

template <class Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

}  // namespace

void RunHops(const ctx::Context& c, int limit, int window,
             std::function<HopResult(const ctx::Context& c, int ttl)> probe,
             const std::function<bool(HopResult& h)>& consume) {
  auto [walk_ctx, cancel] = ctx::WithCancel(c);
  auto w = std::make_shared<Walk>();
  w->slots.resize(static_cast<std::size_t>(std::max(limit, 0)));
  w->free = window;
  w->probe = std::move(probe);
  // Cancelled without holding w->mu: the wake-ups below lock it.
  OnExit end_walk{[cancel = cancel] { cancel(); }};

  std::thread([w, walk_ctx = walk_ctx, limit] {
    w->pan.Do([&] {
      // The condition variable knows nothing of contexts, so the end of the walk has to wake the
      // wait below explicitly.
      ctx::Registration wake = ctx::AfterFunc(walk_ctx, [w] { w->Wake(); });
      for (int ttl = 1; ttl <= limit; ++ttl) {
        {
          std::unique_lock l(w->mu);
          w->cv.wait(l, [&] { return w->free > 0 || walk_ctx.Done(); });
          // Checked before a slot is taken: an ended walk starts no further TTL even when the
          // window has room.
          if (walk_ctx.Done()) return;
          // Given back when the outcome is consumed, not when the probe ends. With a window of 8
          // and TTL 1 still silent, TTL 9 waits although 2 to 8 are done.
          --w->free;
        }
        std::thread([w, walk_ctx, ttl] {
          HopResult h;
          // A fault leaves h at its defaults, and it is stored all the same: the consumer wakes on
          // the filled slot and finds the fault already recorded in pan.
          w->pan.Do([&] { h = w->probe(walk_ctx, ttl); });
          std::lock_guard l(w->mu);
          w->slots[static_cast<std::size_t>(ttl - 1)] = std::move(h);
          w->cv.notify_all();
        }).detach();
      }
    });
  }).detach();

  ctx::Registration wake = ctx::AfterFunc(c, [w] { w->Wake(); });
  for (int ttl = 1; ttl <= limit; ++ttl) {
    std::optional<HopResult> h;
    {
      std::unique_lock l(w->mu);
      auto& slot = w->slots[static_cast<std::size_t>(ttl - 1)];
      w->cv.wait(l, [&] { return slot.has_value() || c.Done(); });
      if (slot) h = std::move(slot);
      ++w->free;
      w->cv.notify_all();
    }
    // Comes before the checks below, so that a fault is neither mistaken for a cancelled run nor
    // handed to consume as an empty hop.
    w->pan.Rethrow();
    if (c.Done() || !h) return;
    if (!consume(*h)) return;
  }
}

HopResult ProbeHop(const ctx::Context& c, const std::shared_ptr<Prober>& p, int ttl, int queries,
                   std::chrono::nanoseconds timeout) {
  std::vector<Reply> replies(static_cast<std::size_t>(std::max(queries, 0)));
  core::Panics pan;
  {
    std::vector<std::thread> threads;
    threads.reserve(replies.size());
    for (Reply& r : replies) {
      Reply* slot = &r;
      // Each thread writes its own element of a vector that is not resized, so the replies need no
      // lock; the joins below make them readable.
      threads.emplace_back([&, slot] { pan.Do([&] { *slot = p->Probe(c, ttl, timeout); }); });
    }
    for (std::thread& t : threads) t.join();
  }
  pan.Rethrow();

  HopResult h;
  h.hop.ttl = ttl;
  for (const Reply& r : replies) {
    h.hop.rtts.push_back(r.rtt);
    // The first valid address in query order, not in order of arrival; other routers that answered
    // at this TTL are dropped.
    if (h.hop.ip.empty() && r.from.IsValid()) h.hop.ip = r.from.ToString();
    // A negative rtt marks a lost probe, which counts for neither clock.
    if (r.rtt >= 0) ++(r.kernel ? h.kernel : h.user);
    h.reached = h.reached || r.reached;
    h.stop = h.stop || r.stop;
    if (!h.err && r.err) h.err = r.err;
  }
  return h;
}

namespace {

struct Started {
  std::shared_ptr<Prober> prober;
  netip::Addr addr;
};

// Resolves the host and builds the task's prober, hiding routers the guard refuses.
Result<Started> Start(const ctx::Context& c, const Env& env, const std::string& host,
                      const std::string& protocol, long port) {
  Result<netip::Addr> addr = netguard::Resolve(c, *env.guard, *env.resolver, host, env.family);
  if (!addr) return velmar::Fail(addr.error());
  Result<std::shared_ptr<Prober>> p =
      NewProberHook()(protocol, *addr, static_cast<int>(port), env.guard);
  if (!p) return velmar::Fail(p.error());
  // The target's address goes along so that the target itself is not hidden when the guard refuses
  // it.
  return Started{.prober = HideLocalHops(std::move(*p), env.guard, *addr), .addr = *addr};
}

std::chrono::nanoseconds Or(std::chrono::nanoseconds v, std::chrono::nanoseconds dflt) {
  return v > std::chrono::nanoseconds(0) ? v : dflt;
}

}  // namespace

std::pair<std::optional<proto::TraceResult>, Error> Trace(const ctx::Context& c, const Env& env,
                                                          const proto::TraceParams& p,
                                                          const OnHop& on_hop) {
  Result<Started> s = Start(c, env, p.host, p.protocol, p.port);
  if (!s) return {std::nullopt, s.error()};
  CloseOnExit closer{s->prober};

  proto::TraceResult res{.resolved_ip = s->addr.ToString(), .protocol = p.protocol};
  const std::chrono::nanoseconds timeout = Or(env.timeout, kProbeTimeout);
  const int window = env.parallel > 0 ? env.parallel : kWindow;
  const int queries = static_cast<int>(p.queries);
  Error hop_err;
  std::int64_t kernel = 0, user = 0;
  RunHops(
      c, static_cast<int>(p.max_hops), window,
      [prober = s->prober, queries, timeout](const ctx::Context& wc, int ttl) {
        // The prober is captured by value because this runs on TTL threads that can outlive Trace;
        // wc is the walk's context, which ends with the walk.
        return ProbeHop(wc, prober, ttl, queries, timeout);
      },
      [&](HopResult& h) {
        // A hop with an error is dropped whole, answers of its other queries included, and is not
        // reported.
        if (h.err) {
          hop_err = h.err;
          return false;
        }
        kernel += h.kernel;
        user += h.user;
        res.hops.push_back(h.hop);
        if (on_hop) on_hop(h.hop.ttl, h.hop.ip, h.hop.rtts);
        if (h.reached) res.reached = true;
        // Decided after the hop is recorded, so the target or the stopping router is the last
        // entry.
        return !h.reached && !h.stop;
      });
  res.rx_clock = rxstamp::ClockName(kernel, user);
  Error err = hop_err ? hop_err : c.Err();
  return {std::move(res), std::move(err)};
}

void HopStat::Add(double rtt, const netip::Addr& from, bool kernel_stamp) {
  ++sent;
  last = rtt;
  // The latest address wins, unlike in ProbeHop, and a loss keeps the previous one.
  if (from.IsValid()) ip = from.ToString();
  if (rtt < 0) {
    ++lost;
    return;
  }
  ++(kernel_stamp ? kernel : user);
  const std::int64_t n = sent - lost;
  // best and worst start at 0, so the first answer must set both whatever its value.
  if (n == 1 || rtt < best) best = rtt;
  if (n == 1 || rtt > worst) worst = rtt;
  if (n > 1) {
    // Jitter compares successive answers and skips losses: 10, lost, 14 adds 4.
    jsum += std::abs(rtt - prev);
    ++jn;
  }
  prev = rtt;
  sum += rtt;
  sum_sq += rtt * rtt;
}

proto::MTRHop HopStat::Snapshot(long ttl) const {
  // Counts of one run's probes: they fit a 32-bit long.
  proto::MTRHop h{.ttl = ttl,
                  .ip = ip,
                  .sent = static_cast<long>(sent),
                  .lost = static_cast<long>(lost),
                  .last_ms = last};
  if (sent > 0) h.loss_pct = proto::Round3(static_cast<double>(lost) * 100 / sent);
  const std::int64_t n = sent - lost;
  if (n > 0) {
    const double mean = sum / static_cast<double>(n);
    h.avg_ms = proto::Round3(mean);
    h.best_ms = best;
    h.worst_ms = worst;
    // Rounding can push the variance of equal samples slightly below zero, and its root would be
    // NaN; hence the floor.
    h.stdev_ms =
        proto::Round3(std::sqrt(std::max(0.0, sum_sq / static_cast<double>(n) - mean * mean)));
    h.jitter_ms = jn > 0 ? proto::Round3(jsum / static_cast<double>(jn)) : 0;
  } else {
    h.avg_ms = h.best_ms = h.worst_ms = h.stdev_ms = h.jitter_ms = -1;
  }
  return h;
}

std::vector<proto::MTRHop> MTRHops(const std::vector<HopStat>& stats, int l) {
  l = std::min(l, static_cast<int>(stats.size()));
  int j = 0;
  for (int t = l; t >= 1; --t) {
    const HopStat& s = stats[static_cast<std::size_t>(t - 1)];
    // Equal counts mean no answer, also for a TTL with no counted probe (0 and 0).
    if (s.sent != s.lost) {
      j = t;
      break;
    }
  }
  // With no answer at all the whole range is kept, so a silent path still shows its hops.
  const int last = j > 0 && j < l ? j : l;
  std::vector<proto::MTRHop> out;
  out.reserve(static_cast<std::size_t>(std::max(last, 0)));
  for (int t = 1; t <= last; ++t) out.push_back(stats[static_cast<std::size_t>(t - 1)].Snapshot(t));
  return out;
}

bool SleepUntil(const ctx::Context& c, std::chrono::steady_clock::time_point t) {
  if (t <= std::chrono::steady_clock::now()) return !c.Done();
  // WaitUntil is true when c ended first, hence the negation.
  return !c.WaitUntil(t);
}

SleepUntilFunc& SleepUntilHook() {
  static SleepUntilFunc f = SleepUntil;
  return f;
}

std::pair<std::optional<proto::MTRResult>, Error> MTR(const ctx::Context& c, const Env& env,
                                                      const proto::MTRParams& p,
                                                      const OnRound& on_round) {
  Result<Started> s = Start(c, env, p.host, p.protocol, p.port);
  if (!s) return {std::nullopt, s.error()};
  CloseOnExit closer{s->prober};

  proto::MTRResult res{.resolved_ip = s->addr.ToString(), .protocol = p.protocol};
  const std::chrono::nanoseconds timeout = Or(env.timeout, kProbeTimeout);
  const std::chrono::nanoseconds interval = Or(env.round_interval, kRoundInterval);
  // Capped by the interval so that silent hops do not hold a round past the next one's start: 1 s
  // and 200 ms give 200 ms.
  const std::chrono::nanoseconds per_probe = std::min(timeout, interval);
  const int max_hops = static_cast<int>(p.max_hops);
  std::vector<HopStat> stats(static_cast<std::size_t>(std::max(max_hops, 0)));
  // probe_to is how far the next round probes; dest_ttl is the target's TTL, or max_hops until it
  // is reached.
  int probe_to = max_hops, dest_ttl = max_hops;
  bool reached = false;

  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= p.rounds; ++i) {
    // Counted from the start, not from the previous round, so delays do not add up.
    if (i >= 2 && !SleepUntilHook()(c, start + (i - 1) * interval)) break;

    std::vector<Reply> replies(static_cast<std::size_t>(probe_to));
    core::Panics pan;
    {
      std::vector<std::thread> threads;
      threads.reserve(replies.size());
      for (int ttl = 1; ttl <= probe_to; ++ttl) {
        threads.emplace_back([&, ttl] {
          pan.Do([&] {
            replies[static_cast<std::size_t>(ttl - 1)] = s->prober->Probe(c, ttl, per_probe);
          });
        });
      }
      for (std::thread& t : threads) t.join();
    }
    pan.Rethrow();
    for (const Reply& r : replies) {
      // Returns before any Add, so res still holds the last full round.
      if (r.err) return {std::move(res), r.err};
    }
    // Probes cut short by the cancellation would otherwise count as losses.
    if (c.Done()) break;

    int reached_at = 0, stop_at = 0;
    for (int ttl = 1; ttl <= probe_to; ++ttl) {
      const Reply& r = replies[static_cast<std::size_t>(ttl - 1)];
      stats[static_cast<std::size_t>(ttl - 1)].Add(r.rtt, r.from, r.kernel);
      if (r.reached) {
        reached_at = ttl;
        // TTLs beyond the target reach it too; their replies are left out of the statistics.
        break;
      }
      if (r.stop) {
        stop_at = ttl;
        break;
      }
    }
    if (reached_at > 0) {
      reached = true;
      dest_ttl = probe_to = reached_at;
    } else if (stop_at > 0) {
      // Holds for the next round only: when that one neither stops nor reaches the target, probing
      // goes back to dest_ttl.
      probe_to = stop_at;
    } else {
      probe_to = dest_ttl;
    }
    const int l = reached ? dest_ttl : stop_at > 0 ? stop_at : dest_ttl;
    res.rounds = i;
    res.hops = MTRHops(stats, l);
    std::int64_t kernel = 0, user = 0;
    for (const proto::MTRHop& h : res.hops) {
      // Counts are totals over all rounds, so they are summed afresh, and only for listed hops.
      kernel += stats[static_cast<std::size_t>(h.ttl - 1)].kernel;
      user += stats[static_cast<std::size_t>(h.ttl - 1)].user;
    }
    res.rx_clock = rxstamp::ClockName(kernel, user);
    if (on_round) on_round(i, res.hops);
  }
  return {std::move(res), c.Err()};
}

}  // namespace velmar::traceprobe
