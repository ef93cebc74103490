// What the agent knows about its host apart from the network: the earliest plausible wall-clock
// time, the kernel's clock synchronisation, and the proc readings that the hello, the
// heartbeat, the results and the self-measurement report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
