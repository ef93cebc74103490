// Confirming the wall clock before a router trusts TLS: the wait until the clock is past its
// floor and either the kernel reports it synchronised or the center's Date confirms it.
// Confirm is the entry point; WaitClock and CheckCenter are its two halves.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/sysinfo/sysinfo.h"

namespace velmar::clockcheck {

using WallTime = sysinfo::WallTime;
using MonoTime = sysinfo::MonoTime;
using Duration = sysinfo::Duration;

// Every failure of WaitClock other than the caller's cancellation wraps this error.
inline const Error& ErrClockNotConfirmed =
    errors::Sentinel("sysinfo: clock not confirmed; continuing anyway");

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

// Confirms the local clock against the Date of a fresh bootstrap answer over verified https
// from center's own host. clk (null: the system clock) is read right before the request is
// sent and right after the answer's head arrived; a reading without a monotonic part counts its
// wall time for both.
Error CheckCenter(const centerapi::Client& center, const ctx::Context& c, std::string_view platform,
                  std::string_view arch, std::string_view version, std::string_view channel,
                  const std::shared_ptr<const clock::Clock>& clk = nullptr);

struct ConfirmOptions {
  // The center of the Date check and the query of its request; absent: no check is tried.
  const centerapi::Client* center = nullptr;
  std::string platform, arch, version, channel;
  WallTime floor{};                             // the earliest plausible time
  std::function<Result<bool>()> kernel_synced;  // empty: sysinfo::KernelSynced
  Duration wait{0};                             // how long to keep trying
  std::shared_ptr<const clock::Clock> clock;    // null: the system clock
  log::Logger log;
};

// Waits until the clock is past the floor and the kernel reports it synchronised or the
// center's Date confirms it; each check against the center takes at most 15 s and its outcome
// is logged. Gives what WaitClock gives.
Error Confirm(const ctx::Context& c, const ConfirmOptions& o);

}  // namespace velmar::clockcheck
