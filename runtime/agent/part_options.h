// What each part takes from the configuration alone: its timings, random source, clock, log
// and hooks. The links to the other parts are left to the caller (the agent, or a test that
// builds parts of its own).
#pragma once

#include "runtime/agent/agent.h"
#include "runtime/agent/list_follower.h"
#include "runtime/agent/probe_schedule.h"
#include "runtime/agent/self_measure.h"
#include "runtime/agent/upgrades.h"

namespace velmar::agent::detail {

// c has passed WithDefaults.
ListFollower::Options FollowerOptions(const Config& c);
ProbeSchedule::Options ProbeOptions(const Config& c);
// Without a measurement hook, the measure is left empty for the caller.
SelfMeasure::Options PerfOptions(const Config& c);
// Without the upgrader and its guard.
Upgrades::Options UpgradeOptions(const Config& c);

}  // namespace velmar::agent::detail
