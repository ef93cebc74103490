// What the agent knows about its host apart from the network: the earliest plausible wall-clock
// time, the wait for a trustworthy clock on routers, and the proc readings that the hello, the
// heartbeat, the results and the self-measurement report.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"

namespace velmar::sysinfo {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// 2026-12-01 00:00:00 UTC: a wall clock before it counts as not set.
inline constexpr WallTime TimeFloor =
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 1};

// The floor for a build made at build_time (the epoch meaning "unknown"): one day before the
// build when that is later than TimeFloor and the build lies within 50 years of it, else
// TimeFloor.
WallTime ClockFloor(WallTime build_time);

// Every failure of WaitClock other than the caller's cancellation wraps this error.
inline const Error ErrClockNotConfirmed =
    errors::New("sysinfo: clock not confirmed; continuing anyway");

// Carried by a not-confirmed error when the kernel check itself failed; As<KernelCheckFailed>
// gives that failure, since an error wraps only one cause (ErrClockNotConfirmed).
struct KernelCheckFailed {
  Error err;
};

// The settings of one clock wait.
struct WaitOptions {
  // The earliest time that counts as plausible.
  WallTime floor{};
  // A plausible clock is not enough: the kernel must report it synchronised, or confirm must
  // succeed.
  bool require_kernel_sync = false;
  // The kernel check; empty means KernelSynced.
  std::function<Result<bool>()> kernel_synced;
  // An outside confirmation of the clock; empty means none is tried.
  std::function<Error(const ctx::Context&)> confirm;
  // The longest interval between two confirmation attempts; <= 0 means 30 s.
  Duration max_retry{0};
  // The interval between two passes; <= 0 means 2 s.
  Duration poll{0};
  // How long to keep trying; <= 0 means a single pass.
  Duration wait{0};
  // The wall reading compared with floor, the monotonic reading behind the deadline and the
  // retry schedule, and the pause between passes; null means the system clock.
  std::shared_ptr<const clock::Clock> clock;
};

// Waits until the wall clock is plausible and, when required, confirmed. Gives nothing on
// success, the context's error when the caller's context ends, else an error wrapping
// ErrClockNotConfirmed whose text lists the reasons.
Error WaitClock(const ctx::Context& ctx, const WaitOptions& opts);

// Asks the kernel's clock discipline, without changing anything, whether the clock is
// synchronised.
Result<bool> KernelSynced();

// The 1-minute load average of a /proc/loadavg text.
Result<double> ParseLoadAvg(std::string_view text);

struct MemInfo {
  int64_t total_mb = 0;
  int64_t available_mb = 0;
};

// Total and available memory in MiB of a /proc/meminfo text.
Result<MemInfo> ParseMemInfo(std::string_view text);

// The processor model of a /proc/cpuinfo text, sanitised; empty when none is found.
std::string ParseCPUModel(std::string_view text);

// Drops invalid UTF-8 and control characters, collapses spaces, cuts to 128 bytes.
std::string SanitizeCPUModel(std::string_view text);

// Proc readings under a root directory; never fail (unreadable or malformed files give 0 or
// an empty text). A plain value, usable from any thread.
struct Reader {
  // Directory under which proc/loadavg, proc/meminfo and proc/cpuinfo are read; empty is "/".
  std::string root;

  double Load1() const;
  int64_t MemTotalMB() const;
  int64_t MemUsedMB() const;
  std::string CPUModel() const;

 private:
  std::string Read(std::string_view rel) const;
};

}  // namespace velmar::sysinfo
