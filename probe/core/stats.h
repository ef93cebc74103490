// RTT statistics and the milliseconds that results carry.
#pragma once

#include <chrono>
#include <span>

#include "proto/results.h"

namespace velmar::core {

// The statistics of samples in milliseconds, in their order; a negative sample is a lost probe.
// Loss, mean and jitter (the mean absolute difference between consecutive received samples)
// are rounded to three decimals; without a received sample the times are -1 (jitter 0 for
// exactly one). keep copies the samples into rtts.
proto::RTTStats Stats(std::span<const double> samples, bool keep);

// d in milliseconds with microsecond resolution: whole microseconds, truncated toward zero,
// divided by 1000.
double Ms(std::chrono::nanoseconds d);

}  // namespace velmar::core
