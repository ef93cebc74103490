// The Android side of the run command and of netinfo: the network monitor with its loop and the
// process-wide resolver steered after it, the emulator flag, the probe engine's options over the
// monitor and the network type of the hello.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "netguard/guard.h"
#include "probe/executor.h"
#include "runtime/androidnet/monitor.h"
#include "runtime/androidnet/props.h"

namespace velmar::cmd {

// What a test replaces; every empty member keeps the phone's own.
struct AndroidHooks {
  // The monitor's options; log is always the run logger.
  androidnet::Options monitor{};
  // Default androidnet::ReadProps.
  std::function<Result<androidnet::Props>(const ctx::Context&)> props{};
};

// The monitor of a run, its loop on a thread of its own and the process-wide resolver steered
// after it. Ending it (the run command returning, a restart included) cancels and joins the loop
// and gives the process-wide resolver back its own configuration, so that a later command in
// the same process starts clean.
class AndroidRun {
 public:
  // Creates the monitor, refreshes it once under c (its error is the monitor's to log), steers
  // the process-wide resolver with the public fallback, starts the loop on a context derived
  // from c and reads the emulator flag (absent, with a warning, when the properties cannot be
  // read; a warning when they say emulator).
  static std::unique_ptr<AndroidRun> Start(const ctx::Context& c, const log::Logger& log,
                                           AndroidHooks hooks = {});
  ~AndroidRun();
  AndroidRun(const AndroidRun&) = delete;
  AndroidRun& operator=(const AndroidRun&) = delete;

  const std::shared_ptr<androidnet::Monitor>& Monitor() const { return monitor_; }
  std::optional<bool> Emulator() const { return emulator_; }

 private:
  AndroidRun() = default;

  std::shared_ptr<androidnet::Monitor> monitor_;
  std::optional<bool> emulator_;
  ctx::CancelFunc stop_;
  std::thread loop_;
};

// The probe engine's options over the monitor: its unsteered-fallback resolver, its system DNS
// and the local networks of load (default netguard::SystemLocalNetsAllTables) with the current
// network's NAT64 prefix added. No monitor: every option empty.
probe::Options AndroidProbeOptions(const std::shared_ptr<androidnet::Monitor>& monitor,
                                   netguard::Loader load = nullptr);

// The hello's network type: the current network's transport, "other" while none is known.
std::function<std::string()> AndroidNetType(std::shared_ptr<androidnet::Monitor> monitor);

// The netinfo command over report (empty: the system's dumpsys): 0 with the network's line on
// out, 3 with "transport=none", 4 with the refresh error on err.
int NetinfoWith(std::function<Result<std::string>(const ctx::Context&)> report, std::FILE* out,
                std::FILE* err);

}  // namespace velmar::cmd
