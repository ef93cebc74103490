/*
 * Defines the storage for the counters the TCP prober adds to.
 */
#include "probe/traceprobe/counters.h"

namespace velmar::traceprobe {

std::atomic<std::int64_t> SyncCapped{0};
std::atomic<std::int64_t> RefusedAfterDrops{0};

}  // namespace velmar::traceprobe
