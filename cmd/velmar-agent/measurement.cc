/*
 * Detects what the host can measure and builds the agent's set-up around that one capability list,
 * which goes both to the probe executor and into the returned result.
 */
#include "cmd/velmar-agent/measurement.h"

#include <vector>

#include "cmd/velmar-agent/android.h"
#include "probe/caps/caps.h"
#include "probe/traceprobe/counters.h"

namespace velmar::cmd {

agent::SetupResult NewMeasurement(const ctx::Context& c, const log::Logger& log,
                                  std::shared_ptr<androidnet::Monitor> monitor) {
  std::vector<proto::Capability> caps = caps::Detect(c, {});
  log.Info("capabilities", "caps", caps);
  // Every other host gives the executor its capabilities alone.
  probe::Options o = AndroidProbeOptions(monitor);
  // Copied, not moved: the list is still needed for the result below.
  o.caps = caps;
  return agent::SetupResult{
      .runner = std::make_shared<RunnerAdapter>(probe::New(std::move(o))),
      .traffic = probe::EstimateBytes,
      .caps = std::move(caps),
  };
}

log::Attrs ProbeCounters() {
  // The counters are loaded one after the other, so the pair is not a single snapshot.
  return log::Attrs()
      .Add("vlm_icmp_sync_capped_total", traceprobe::SyncCapped.load())
      .Add("vlm_icmp_refused_after_drops_total", traceprobe::RefusedAfterDrops.load());
}

}  // namespace velmar::cmd
