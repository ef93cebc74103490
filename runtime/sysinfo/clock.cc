#include <sys/timex.h>
#include <time.h>

#include <cerrno>
#include <system_error>

#include "runtime/sysinfo/sysinfo.h"

namespace velmar::sysinfo {

namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr WallTime kFloorHorizon =
    std::chrono::sys_days{std::chrono::year{2076} / std::chrono::December / 1};

}  // namespace

WallTime ClockFloor(WallTime build_time) {
  if (build_time.time_since_epoch().count() == 0) return TimeFloor;
  if (build_time > kFloorHorizon) return TimeFloor;
  WallTime day_before = build_time - hours(24);
  return day_before > TimeFloor ? day_before : TimeFloor;
}

Result<bool> KernelSynced() {
  struct timex tx {};
  tx.modes = 0;  // read only
  int state = ::adjtimex(&tx);
  if (state < 0) {
    return Fail(errors::Errorf("sysinfo: adjtimex: {}",
                               std::error_code(errno, std::system_category()).message()));
  }
  return state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

}  // namespace velmar::sysinfo
