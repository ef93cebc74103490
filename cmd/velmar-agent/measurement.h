// The measurement set-up that the run command hands to the agent: the host's capabilities, the
// probe engine's executor behind the task manager's Runner interface, and its traffic estimate;
// and the trace probers' counters for the agent's periodic log line.
#pragma once

#include <memory>
#include <utility>

#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "probe/executor.h"
#include "runtime/agent/agent.h"
#include "runtime/androidnet/monitor.h"
#include "runtime/tasks/tasks.h"

namespace velmar::cmd {

// The executor as the task manager's Runner. Both interfaces have the same operations and the
// same progress callback, so every call and answer passes unchanged; no lock is added, the
// executor being safe for concurrent use.
class RunnerAdapter final : public tasks::Runner {
 public:
  explicit RunnerAdapter(std::shared_ptr<probe::Runner> r) : r_(std::move(r)) {}

  tasks::Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override {
    return r_->Check(task, cfg);
  }
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const tasks::Emit& emit) override {
    return r_->Run(c, task, cfg, emit);
  }

 private:
  std::shared_ptr<probe::Runner> r_;
};

// Detects the capabilities (default targets; the TCP test can take up to 12 s where port 53 is
// dropped, or until c ends), logs them at info as "capabilities", and builds the executor with
// them and, on Android (a monitor), the monitor's resolver, system DNS and local networks:
// the adapter over it, probe::EstimateBytes and the list.
agent::SetupResult NewMeasurement(const ctx::Context& c, const log::Logger& log,
                                  std::shared_ptr<androidnet::Monitor> monitor = nullptr);

// "vlm_icmp_sync_capped_total" and "vlm_icmp_refused_after_drops_total" with the trace
// probers' counters, read now.
log::Attrs ProbeCounters();

}  // namespace velmar::cmd
