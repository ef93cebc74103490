/*
 * Range and plausibility checks for records declared in proto/messages.h; they are pure functions
 * that report a verdict and leave the reaction to the caller.
 */
#include "proto/messages.h"

#include <cmath>

namespace velmar::proto {

bool Valid(const TimeWindow& w) {
  return w.start_min >= 0 && w.start_min <= 1439 && w.end_min >= 0 && w.end_min <= 1439;
}

// The end minute is excluded. A window from 1320 to 360 takes 1380 and 300 but not 360. Neither m
// nor the window is range-checked here.
bool Contains(const TimeWindow& w, long m) {
  if (w.start_min == w.end_min) return true;
  if (w.start_min < w.end_min) return m >= w.start_min && m < w.end_min;
  return m >= w.start_min || m < w.end_min;
}

namespace {

constexpr int64_t kMaxPerfMicros = 10'000'000;
// The largest finite single-precision float.
constexpr double kMaxLoad = 3.4028234663852886e38;

bool PlausibleMicros(int64_t us) { return us >= 0 && us <= kMaxPerfMicros; }

}  // namespace

bool WellFormed(const Perf& p) {
  // Written so that a NaN fails every comparison it meets.
  const double share = p.wake_over_1ms_share;
  // A version 1 record must leave the two fields of version 2 at zero.
  const bool version_ok = (p.v == 1 && p.wake_p99_us == 0 && share == 0) ||
                          (p.v == 2 && p.wake_p99_us >= p.wake_p90_us && share >= 0 && share <= 1);
  if (!version_ok) return false;
  if (p.cpus < 1 || p.cpus > 4096) return false;
  if (p.wake_p90_us < p.wake_us) return false;
  for (int64_t us :
       {p.tls_us, p.parse_us, p.wake_us, p.wake_p90_us, p.sleep_p90_us, p.wake_p99_us}) {
    if (!PlausibleMicros(us)) return false;
  }
  // The upper bound also refuses infinity.
  return p.load1 >= 0 && p.load1 <= kMaxLoad;
}

bool ValidPackageVersion(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  // Reading s[0] relies on the empty text having been refused above.
  if (s[0] < '0' || s[0] > '9') return false;
  for (char c : s.substr(1)) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '+' || c == '~' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velmar::proto
