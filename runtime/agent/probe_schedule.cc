/*
 * Gives each listed gateway its own randomly spread due time and probes the gateways one after
 * another as they fall due. Run alternates between Due, which collects them, and Round, which
 * takes each one with Claim and reports its end with Done. The due times live in next_ under mu_,
 * which is not held during a wait or a probe, so overlapping sessions can share one schedule.
 */
#include "runtime/agent/probe_schedule.h"

#include <algorithm>
#include <set>

namespace velmar::agent::detail {

ProbeSchedule::ProbeSchedule(Options o) : o_(std::move(o)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
}

Duration ProbeSchedule::Period() const { return Spread(o_.rand, o_.every, 1.0, 0.2); }

std::pair<std::vector<proto::GatewayInfo>, Duration> ProbeSchedule::Due() {
  std::vector<proto::GatewayInfo> listed = o_.listed();
  const clock::Time now = o_.clock->Now();
  std::vector<proto::GatewayInfo> due;
  // Caps the wait at one plain period, even for an empty list, so that Run reads the list again
  // and notices new gateways.
  Duration next = o_.every;
  std::set<std::string> seen;
  std::lock_guard lock(mu_);
  for (proto::GatewayInfo& g : listed) {
    if (!seen.insert(g.id).second) continue;
    auto it = next_.find(g.id);
    if (it == next_.end()) it = next_.emplace(g.id, now.Add(Period())).first;
    const Duration d = clock::Sub(it->second, now);
    if (d > Duration::zero()) {
      next = std::min(next, d);
    } else {
      due.push_back(std::move(g));
    }
  }
  return {std::move(due), next};
}

bool ProbeSchedule::Claim(const std::string& id) {
  const clock::Time now = o_.clock->Now();
  std::lock_guard lock(mu_);
  auto it = next_.find(id);
  // The answer of Due may be old by now. Testing and moving the time under one lock lets only one
  // of two loops take the same gateway.
  if (it == next_.end() || clock::Before(now, it->second)) return false;
  it->second = now.Add(Period());
  return true;
}

void ProbeSchedule::Done(const std::string& id) {
  const clock::Time t = o_.clock->Now().Add(Period());
  std::lock_guard lock(mu_);
  auto it = next_.find(id);
  // The time only moves later, so a longer delay set meanwhile survives.
  if (it != next_.end() && clock::Before(it->second, t)) it->second = t;
}

void ProbeSchedule::Postpone(std::span<const proto::GatewayInfo> entries, Duration d) {
  const clock::Time now = o_.clock->Now();
  std::lock_guard lock(mu_);
  for (const proto::GatewayInfo& g : entries) {
    auto it = next_.find(g.id);
    // An entry that is no longer due, such as one claimed by another loop, keeps its time.
    if (it != next_.end() && !clock::Before(now, it->second)) it->second = now.Add(d);
  }
}

void ProbeSchedule::Run(const std::shared_ptr<Live>& l) {
  const clock::Clock& clk = *o_.clock;
  if (clk.Wait(l->ctx, RandUpTo(o_.rand, o_.settle))) return;
  for (;;) {
    auto [due, next] = Due();
    if (!due.empty()) {
      Round(l, due);
      if (l->ctx.Done()) return;
      continue;
    }
    if (clk.Wait(l->ctx, next)) return;
  }
}

void ProbeSchedule::Round(const std::shared_ptr<Live>& l,
                          const std::vector<proto::GatewayInfo>& due) {
  const gwprobe::Config pc = o_.probe_config();
  int probed = 0;
  int ok = 0;
  for (size_t i = 0; i < due.size(); ++i) {
    // Spacing follows a real probe only; entries whose claim failed cost no wait.
    if (probed > 0 && o_.clock->Wait(l->ctx, RandUpTo(o_.rand, o_.spacing))) break;
    if (l->ctx.Done()) break;
    // Read again for each gateway, so a task that starts in mid-round puts off the rest.
    const int running = o_.running();
    if (running >= o_.idle_below) {
      std::span<const proto::GatewayInfo> rest(due.begin() + static_cast<ptrdiff_t>(i), due.end());
      Postpone(rest, o_.busy_retry);
      o_.log.Debug("probes put off: tasks are running", "running", running, "gateways",
                   rest.size());
      break;
    }
    const proto::GatewayInfo& g = due[i];
    if (!Claim(g.id)) continue;
    Error err = o_.probe(l->ctx, pc, g);
    Done(g.id);
    ++probed;
    if (!err) {
      ++ok;
    } else if (!l->ctx.Done()) {
      o_.log.Debug("probe failed", "gateway", g.id, "err", err);
    }
  }
  if (probed >= 1 && !l->ctx.Done()) {
    o_.log.Info("probed the gateways", "gateways", probed, "ok", ok);
  }
}

}  // namespace velmar::agent::detail
