/*
 * Puts together one performance record. Measure passes empty hooks to MeasureWith, which fills in
 * the options, reads the processor count and the load, takes the wake figures and then the
 * processor-time figures, and hands the record to Finish. Finish brings the numbers into range and
 * refuses a record that is still not well formed. If either measurement fails, the call ends with
 * its error, so no partial record gets out.
 */
#include "runtime/perf/perf.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "runtime/perf/internal.h"

namespace velmar::perf {
namespace detail {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kMaxMicros = 10'000'000;
constexpr double kMaxLoad = 3.4028234663852886e38;

// The processors in the process's affinity set.
long AffinityCPUs() {
  // Doubles the set from 1024 processors while the kernel calls it too small. Another failure, or
  // running out of sizes, falls back to the count of processors online.
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    const bool ok = sched_getaffinity(0, size, set) == 0;
    // Kept before CPU_FREE, which may change errno.
    const int err = errno;
    const long count = ok ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (ok) return count;
    if (err != EINVAL) break;  // EINVAL: the kernel's set is larger than ours
  }
  return sysconf(_SC_NPROCESSORS_ONLN);
}

// Read as the process starts, before anything could narrow the set.
const long kStartCPUs = AffinityCPUs();

std::int64_t ClampMicros(std::int64_t us) { return std::clamp<std::int64_t>(us, 0, kMaxMicros); }

std::string Describe(const proto::Perf& p) {
  return fmt::format(
      "{{v:{} cpus:{} tls_us:{} parse_us:{} wake_us:{} wake_p90_us:{} sleep_p90_us:{} load1:{} "
      "wake_p99_us:{} wake_over_1ms_share:{}}}",
      p.v, p.cpus, p.tls_us, p.parse_us, p.wake_us, p.wake_p90_us, p.sleep_p90_us, p.load1,
      p.wake_p99_us, p.wake_over_1ms_share);
}

}  // namespace

// Zero and negative values count as not set. An empty load1 gets a function returning 0, so
// MeasureWith can call it unchecked.
Options WithDefaults(Options o) {
  if (o.cpu_runs < 1) o.cpu_runs = 5;
  if (o.cpu_budget <= std::chrono::nanoseconds::zero()) o.cpu_budget = milliseconds(150);
  if (o.wake_samples < 1) o.wake_samples = 100;
  if (o.gap <= std::chrono::nanoseconds::zero()) o.gap = milliseconds(1);
  if (!o.load1) o.load1 = [] { return 0.0; };
  return o;
}

long ClampCPUs(long n) { return std::clamp<long>(n, 1, 4096); }

double SanitizeLoad(double load) {
  // A NaN fails both comparisons.
  return load >= 0 && load <= kMaxLoad ? load : 0;
}

Result<proto::Perf> Finish(proto::Perf p) {
  for (std::int64_t* us :
       {&p.tls_us, &p.parse_us, &p.wake_us, &p.wake_p90_us, &p.wake_p99_us, &p.sleep_p90_us}) {
    *us = ClampMicros(*us);
  }
  // A higher percentile may not lie below a lower one. Raising p90 before p99 carries the
  // correction along: 80, 70 and 75 become 80, 80 and 80.
  p.wake_p90_us = std::max(p.wake_p90_us, p.wake_us);
  p.wake_p99_us = std::max(p.wake_p99_us, p.wake_p90_us);
  // Written as a negation so that a NaN, which fails both comparisons, becomes 0 too.
  if (!(p.wake_over_1ms_share >= 0 && p.wake_over_1ms_share <= 1)) p.wake_over_1ms_share = 0;
  if (!proto::WellFormed(p)) {
    return Fail(errors::Errorf("perf: measurement out of bounds: {}", Describe(p)));
  }
  return p;
}

Result<proto::Perf> MeasureWith(const ctx::Context& c, const Options& options, const Hooks& hooks) {
  const Options o = WithDefaults(options);
  proto::Perf p;
  p.v = 2;
  p.cpus = ClampCPUs(kStartCPUs);
  p.load1 = SanitizeLoad(o.load1());

  Result<WakeFigures> wake = MeasureWake(c, o.wake_samples, o.gap, hooks);
  if (!wake) return Fail(wake.error());
  p.wake_us = wake->wake_us;
  p.wake_p90_us = wake->wake_p90_us;
  p.wake_p99_us = wake->wake_p99_us;
  p.sleep_p90_us = wake->sleep_p90_us;
  p.wake_over_1ms_share = wake->over_1ms_share;

  Result<CPUFigures> cpu = MeasureCPU(c, o, hooks);
  if (!cpu) return Fail(cpu.error());
  p.tls_us = cpu->tls;
  p.parse_us = cpu->parse;
  return Finish(p);
}

}  // namespace detail

Result<proto::Perf> Measure(const ctx::Context& c, const Options& options) {
  return detail::MeasureWith(c, options, {});
}

}  // namespace velmar::perf
