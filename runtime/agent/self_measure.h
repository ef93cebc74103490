// The self-measurement schedule: the device measurement taken a while after the start and then
// about hourly, put off while tasks run, and its last accepted record, which each session's
// heartbeats carry once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/agent/config.h"

namespace velmar::agent::detail {

class SelfMeasure {
 public:
  struct Options {
    Duration first{0};         // the most before the first measurement (negative: none)
    Duration every{0};         // the period, spread by 0.9 to 1.1
    Duration busy_retry{0};    // the wait while tasks run
    Duration max_postpone{0};  // the most that running tasks put a measurement off
    RandFunc rand;
    std::shared_ptr<const clock::Clock> clock;  // null: the system clock
    log::Logger log;
    std::function<Result<proto::Perf>(const ctx::Context&)> measure;
    std::function<log::Attrs()> log_counters;  // extra attributes of its log lines; may be empty
    std::function<int()> running;              // tasks running now
  };

  explicit SelfMeasure(Options o);
  SelfMeasure(const SelfMeasure&) = delete;
  SelfMeasure& operator=(const SelfMeasure&) = delete;

  // The loop, until c ends.
  void Run(const ctx::Context& c);
  // Waits while tasks run, at most the postponement; false when c ended.
  bool Idle(const ctx::Context& c);
  // How many records were accepted so far.
  uint64_t Accepted() const { return gen_.load(); }
  // For one session: adds the last accepted record to a heartbeat when the session has not
  // sent it yet.
  std::function<void(proto::Heartbeat&)> ForSession() const;

 private:
  Options o_;
  std::atomic<std::shared_ptr<const proto::Perf>> last_;
  std::atomic<uint64_t> gen_{0};
};

}  // namespace velmar::agent::detail
