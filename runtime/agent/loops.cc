// The agent's background loops: the device self-measurement, the gateway probes of each
// welcomed session and the release key-chain refresh.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "runtime/agent/internal.h"
#include "runtime/gwprobe/gwprobe.h"

namespace velmar::agent::detail {

namespace {

// Waits d on c (no wait for d <= 0); whether c still runs.
bool SleepOn(const ctx::Context& c, Duration d) {
  if (d <= Duration::zero()) return !c.Done();
  return !c.Wait(d);
}

// d stretched by a factor in [lo, lo + span].
Duration Spread(const Config& c, Duration d, double lo, double span) {
  // With d of 10 minutes, lo 0.9 and span 0.2, the result lies between 9 and 11 minutes.
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * (lo + span * Rand(c))));
}

}  // namespace

void Agent::PerfLoop(const ctx::Context& c) {
  Duration wait = RandUpTo(c_, c_.perf_first);
  for (;;) {
    if (!SleepOn(c, wait) || !PerfIdle(c)) return;
    const clock::Time start = clock::SystemClock().Now();
    Result<proto::Perf> p = c_.measure_perf(c);
    log::Attrs extra;
    if (c_.log_counters) extra = c_.log_counters();
    // A measurement during which c ended is neither logged nor stored.
    if (c.Done()) return;
    if (!p) {
      log_.Warn("self-measurement failed", "err", p.error(), extra);
    } else if (proto::WellFormed(*p)) {
      // The record goes first, then its generation: a heartbeat reads them the other way round.
      perf_last_.store(std::make_shared<const proto::Perf>(*p));
      perf_gen_.fetch_add(1);
      const Duration took = std::chrono::round<std::chrono::milliseconds>(
          clock::Sub(clock::SystemClock().Now(), start));
      log_.Info("self-measurement", "took", took, "tls_us", p->tls_us, "parse_us", p->parse_us,
                "wake_us", p->wake_us, "wake_p90_us", p->wake_p90_us, "wake_p99_us", p->wake_p99_us,
                "wake_over_1ms_share", p->wake_over_1ms_share, "sleep_p90_us", p->sleep_p90_us,
                "cpus", p->cpus, "load1", p->load1, extra);
    } else {
      Result<std::string> text = json::Encode(*p);
      log_.Warn("self-measurement out of bounds, not reported", "perf",
                text ? *text : std::string(), extra);
    }
    wait = Spread(c_, c_.perf_every, 0.9, 0.2);
  }
}

bool Agent::PerfIdle(const ctx::Context& c) {
  Duration postponed{0};
  while (mgr_->Running() > 0) {
    // Busy agents are measured in the end: with a retry of 10 s and a limit of 30 s, three waits
    // pass and the measurement then runs beside the tasks. The sum counts the waits asked for, not
    // the time that passed.
    if (postponed >= c_.perf_max_postpone) break;
    if (!SleepOn(c, c_.perf_busy_retry)) return false;
    postponed += c_.perf_busy_retry;
  }
  return !c.Done();
}

Duration Agent::ProbePeriod() { return Spread(c_, c_.probe_every, 1.0, 0.2); }

void Agent::ProbeLoop(const std::shared_ptr<Live>& l) {
  if (!SleepOn(l->ctx, RandUpTo(c_, c_.probe_settle))) return;
  for (;;) {
    auto [due, next] = DueProbes();
    if (!due.empty()) {
      ProbeRound(l, due);
      if (l->ctx.Done()) return;
      // The due gateways have been claimed or put off by now, so asking again at once yields the
      // time to sleep.
      continue;
    }
    if (!SleepOn(l->ctx, next)) return;
  }
}

std::pair<std::vector<proto::GatewayInfo>, Duration> Agent::DueProbes() {
  std::vector<proto::GatewayInfo> listed;
  {
    std::lock_guard lock(reg_mu_);
    // Copied so that reg_mu_ is released before probe_mu_ is taken; the two are not held together
    // here.
    listed = boot_.gateways;
  }
  const clock::Time now = c_.now();
  std::vector<proto::GatewayInfo> due;
  // The upper bound of the sleep: even with an empty list, the list is read again after
  // probe_every.
  Duration next = c_.probe_every;
  std::set<std::string> seen;
  std::lock_guard lock(probe_mu_);
  for (proto::GatewayInfo& g : listed) {
    // A repeated id counts once, with its first entry.
    if (!seen.insert(g.id).second) continue;
    auto it = probe_next_.find(g.id);
    // A gateway seen for the first time is not due at once: with probe_every of 1 hour, its first
    // probe falls 60 to 72 minutes later.
    if (it == probe_next_.end()) it = probe_next_.emplace(g.id, now.Add(ProbePeriod())).first;
    const Duration d = clock::Sub(it->second, now);
    if (d > Duration::zero()) {
      next = std::min(next, d);
    } else {
      due.push_back(std::move(g));
    }
  }
  return {std::move(due), next};
}

bool Agent::ClaimProbe(const std::string& id) {
  const clock::Time now = c_.now();
  std::lock_guard lock(probe_mu_);
  auto it = probe_next_.find(id);
  // The check and the new time share one lock, so of two loops that both found the gateway due,
  // only one gets to probe it.
  if (it == probe_next_.end() || clock::Before(now, it->second)) return false;
  it->second = now.Add(ProbePeriod());
  return true;
}

void Agent::ProbeDone(const std::string& id) {
  const clock::Time now = c_.now();
  const clock::Time t = now.Add(ProbePeriod());
  std::lock_guard lock(probe_mu_);
  auto it = probe_next_.find(id);
  // Counts the next period from the end of the probe, and only ever moves the time later: the
  // claim's own random time stands if it is the later one.
  if (it != probe_next_.end() && clock::Before(it->second, t)) it->second = t;
}

void Agent::PostponeProbes(std::span<const proto::GatewayInfo> entries, Duration d) {
  const clock::Time now = c_.now();
  std::lock_guard lock(probe_mu_);
  for (const proto::GatewayInfo& g : entries) {
    auto it = probe_next_.find(g.id);
    // Only entries still due are moved; one that another loop has claimed meanwhile keeps its
    // later time.
    if (it != probe_next_.end() && !clock::Before(now, it->second)) it->second = now.Add(d);
  }
}

void Agent::ProbeRound(const std::shared_ptr<Live>& l, const std::vector<proto::GatewayInfo>& due) {
  gwprobe::Config pc;
  pc.identity = id_;
  pc.hello = BaseHello();
  pc.tls = c_.tls;
  pc.user_agent = UserAgent(c_);
  pc.log = log_;
  int probed = 0;
  int ok = 0;
  for (size_t i = 0; i < due.size(); ++i) {
    // The spacing applies only after a real probe, so gateways skipped because their claim failed
    // cost no wait.
    if (probed > 0 && !SleepOn(l->ctx, RandUpTo(c_, c_.probe_spacing))) break;
    if (l->ctx.Done()) break;
    // Read again before each probe, so a round stops midway when tasks arrive.
    const int running = mgr_->Running();
    if (running >= c_.probe_idle_below) {
      // Starts at the current gateway, which has not been claimed yet and must be put off with the
      // others.
      std::span<const proto::GatewayInfo> rest(due.begin() + static_cast<ptrdiff_t>(i), due.end());
      PostponeProbes(rest, c_.probe_busy_retry);
      log_.Debug("probes put off: tasks are running", "running", running, "gateways", rest.size());
      break;
    }
    const proto::GatewayInfo& g = due[i];
    if (!ClaimProbe(g.id)) continue;
    Error err = c_.probe_gateway(l->ctx, pc, g);
    // Called after a failed probe as well, so an unreachable gateway also waits a full period.
    ProbeDone(g.id);
    ++probed;
    if (!err) {
      ++ok;
    } else if (!l->ctx.Done()) {
      log_.Debug("probe failed", "gateway", g.id, "err", err);
    }
  }
  if (probed >= 1 && !l->ctx.Done()) log_.Info("probed the gateways", "gateways", probed, "ok", ok);
}

void Agent::ChainLoop(const ctx::Context& c) {
  // The first refresh falls at a random point within one whole period; later ones follow at 0.9 to
  // 1.1 periods.
  Duration wait = RandUpTo(c_, c_.chain_refresh_every);
  while (SleepOn(c, wait)) {
    if (upg_) upg_->RefreshChainPeriodic(c);
    wait = Spread(c_, c_.chain_refresh_every, 0.9, 0.2);
  }
}

}  // namespace velmar::agent::detail
