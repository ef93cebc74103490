/*
 * Translates ConfirmOptions into WaitOptions and leaves the waiting to WaitClock, with CheckCenter
 * wrapped as its confirmation attempt.
 */
#include <chrono>

#include "runtime/clockcheck/clockcheck.h"

namespace velmar::clockcheck {

namespace {

constexpr std::chrono::nanoseconds kCenterCheckLimit = std::chrono::seconds(15);

}  // namespace

Error Confirm(const ctx::Context& c, const ConfirmOptions& o) {
  WaitOptions w;
  w.floor = o.floor;
  w.require_kernel_sync = true;
  w.kernel_synced = o.kernel_synced;
  if (o.center) {
    // Capturing o by reference works because WaitClock calls this only before it returns, while o
    // still exists.
    w.confirm = [&o](const ctx::Context& cc) {
      // Derived from the attempt's context, so the caller's cancellation also reaches the request.
      auto [limited, cancel] = ctx::WithTimeout(cc, kCenterCheckLimit);
      Error err =
          CheckCenter(*o.center, limited, o.platform, o.arch, o.version, o.channel, o.clock);
      cancel();
      if (err) {
        o.log.Info("clock not yet confirmed by the center's time", "err", err);
        return err;
      }
      o.log.Info("clock confirmed by the center's time (the kernel does not report NTP sync)");
      return Error();
    };
  }
  w.clock = o.clock;
  w.wait = o.wait;
  return WaitClock(c, w);
}

}  // namespace velmar::clockcheck
