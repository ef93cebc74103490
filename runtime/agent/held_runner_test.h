// Test doubles shared by the agent's tests: a one-shot latch and a runner that holds each task
// until the test releases it (or the task is cancelled, as a real measurement would end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/ctx/ctx.h"
#include "base/json/json.h"
#include "proto/messages.h"
#include "runtime/tasks/tasks.h"

namespace velmar::agent::testing {

class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::nanoseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class HeldRunner : public tasks::Runner {
 public:
  tasks::Verdict Check(const proto::Task&, const proto::NodeConfig&) override { return {}; }
  proto::Result Run(const ctx::Context& c, const proto::Task&, const proto::NodeConfig&,
                    const tasks::Emit&) override {
    started.Open();
    ctx::Registration wake = ctx::AfterFunc(c, [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_ || c.Done(); });
    proto::Result r;
    r.status = "ok";
    r.data = json::Raw{"{}"};
    return r;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Latch started;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

}  // namespace velmar::agent::testing
