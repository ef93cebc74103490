// Process-wide counters of the trace probers, read for the agent's periodic log line. Both start
// at 0 and only grow; any thread may add to or read them at any time.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmar::traceprobe {

// Refused TCP trace probes whose sync with the ICMP reply queue ran into its deadline.
extern std::atomic<std::int64_t> SyncCapped;
// Refused TCP trace probes after which the ICMP socket reported more receive-queue drops than
// when the probe registered.
extern std::atomic<std::int64_t> RefusedAfterDrops;

}  // namespace velmar::traceprobe
