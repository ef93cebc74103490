/*
 * Forwards each call to the runner or traffic function held at that moment. Get copies them under
 * a shared lock that is released before they are used, so Set does not wait for a running task.
 */
#include "runtime/agent/live_runner.h"

namespace velmar::agent::detail {

void LiveRunner::Set(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic) {
  std::unique_lock lock(mu_);
  r_ = std::move(r);
  traffic_ = std::move(traffic);
}

std::pair<std::shared_ptr<tasks::Runner>, tasks::TrafficFunc> LiveRunner::Get() const {
  std::shared_lock lock(mu_);
  return {r_, traffic_};
}

tasks::Verdict LiveRunner::Check(const proto::Task& task, const proto::NodeConfig& cfg) {
  return Get().first->Check(task, cfg);
}

proto::Result LiveRunner::Run(const ctx::Context& c, const proto::Task& task,
                              const proto::NodeConfig& cfg, const tasks::Emit& emit) {
  // The temporary pair keeps its runner alive until Run returns, even if Set replaces it
  // meanwhile.
  return Get().first->Run(c, task, cfg, emit);
}

int64_t LiveRunner::Estimate(const proto::Task& task, const proto::Result& result) const {
  tasks::TrafficFunc f = Get().second;
  return f ? f(task, result) : 0;
}

}  // namespace velmar::agent::detail
