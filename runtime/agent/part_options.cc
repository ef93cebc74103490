/*
 * Copies the settings of each part out of one Config, so that parts built from the same Config get
 * the same random source and clock. The log is dereferenced in each function, so it must be set
 * before the calls.
 */
#include "runtime/agent/part_options.h"

namespace velmar::agent::detail {

ListFollower::Options FollowerOptions(const Config& c) {
  const Timings& t = c.timings;
  ListFollower::Options o;
  o.migrate_max_delay = t.migrate_max_delay;
  o.switch_max_delay = t.switch_max_delay;
  o.refresh_every = t.refresh_every;
  o.drain_timeout = t.drain_timeout;
  o.rand = c.rand;
  o.clock = c.clock;
  o.log = *c.log;
  o.prober = c.test.prober;
  return o;
}

// ProbeSchedule calls listed, running and probe_config without testing them, and they are not set
// here, so the caller has to fill them before Run.
ProbeSchedule::Options ProbeOptions(const Config& c) {
  const Timings& t = c.timings;
  ProbeSchedule::Options o;
  o.every = t.probe_every;
  o.spacing = t.probe_spacing;
  o.settle = t.probe_settle;
  o.idle_below = t.probe_idle_below;
  o.busy_retry = t.probe_busy_retry;
  o.rand = c.rand;
  o.clock = c.clock;
  o.log = *c.log;
  o.probe = c.test.probe_gateway;
  return o;
}

SelfMeasure::Options PerfOptions(const Config& c) {
  const Timings& t = c.timings;
  SelfMeasure::Options o;
  o.first = t.perf_first;
  o.every = t.perf_every;
  o.busy_retry = t.perf_busy_retry;
  o.max_postpone = t.perf_max_postpone;
  o.rand = c.rand;
  o.clock = c.clock;
  o.log = *c.log;
  o.measure = c.test.measure_perf;
  o.log_counters = c.log_counters;
  return o;
}

Upgrades::Options UpgradeOptions(const Config& c) {
  Upgrades::Options o;
  // FollowerOptions copies the same setting, so a change to it reaches both parts.
  o.drain_timeout = c.timings.drain_timeout;
  o.health = c.settings.upgrade_health;
  o.chain_refresh_every = c.timings.chain_refresh_every;
  o.rand = c.rand;
  o.clock = c.clock;
  o.log = *c.log;
  return o;
}

}  // namespace velmar::agent::detail
