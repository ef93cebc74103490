/*
 * Reduces samples to loss, extremes, mean and jitter in one pass; a negative sample counts as sent
 * but not received.
 */
#include "probe/core/stats.h"

#include <cmath>

namespace velmar::core {

proto::RTTStats Stats(std::span<const double> samples, bool keep) {
  proto::RTTStats s = proto::NoSampleStats();
  s.sent = static_cast<long>(samples.size());
  double sum = 0, jitter_sum = 0;
  long pairs = 0;
  bool have_prev = false;
  double prev = 0;
  for (double v : samples) {
    if (v < 0) continue;
    if (s.received == 0 || v < s.min_ms) s.min_ms = v;
    if (s.received == 0 || v > s.max_ms) s.max_ms = v;
    ++s.received;
    sum += v;
    // Neighbours are received samples, even with a lost one between: 10, -1, 14, 13 gives (4 + 1)
    // / 2 = 2.5.
    if (have_prev) {
      jitter_sum += std::fabs(v - prev);
      ++pairs;
    }
    prev = v;
    have_prev = true;
  }
  if (s.sent > 0) {
    s.loss_pct =
        proto::Round3(static_cast<double>(s.sent - s.received) * 100 / static_cast<double>(s.sent));
  }
  if (s.received > 0) {
    s.avg_ms = proto::Round3(sum / static_cast<double>(s.received));
    s.jitter_ms = pairs > 0 ? proto::Round3(jitter_sum / static_cast<double>(pairs)) : 0;
  }
  // The kept list includes the negative samples, in their places.
  if (keep) s.rtts.assign(samples.begin(), samples.end());
  return s;
}

// Cuts to whole microseconds first: 1234567 ns gives 1.234.
double Ms(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000;
}

}  // namespace velmar::core
