// The runner that the task manager calls; the measurement set-up replaces what it holds.
#pragma once

#include <memory>
#include <shared_mutex>
#include <utility>

#include "runtime/tasks/tasks.h"

namespace velmar::agent::detail {

// Lets the runner and its traffic function be swapped while tasks are being checked and run. Set
// replaces both under one exclusive lock and Get reads both under one shared lock, so a caller
// never sees a mixed pair. The runner must not be null, as Check and Run use it untested.
class LiveRunner : public tasks::Runner {
 public:
  LiveRunner(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic)
      : r_(std::move(r)), traffic_(std::move(traffic)) {}
  void Set(std::shared_ptr<tasks::Runner> r, tasks::TrafficFunc traffic);
  std::pair<std::shared_ptr<tasks::Runner>, tasks::TrafficFunc> Get() const;
  tasks::Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override;
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const tasks::Emit& emit) override;
  int64_t Estimate(const proto::Task& task, const proto::Result& result) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<tasks::Runner> r_;
  tasks::TrafficFunc traffic_;
};

}  // namespace velmar::agent::detail
