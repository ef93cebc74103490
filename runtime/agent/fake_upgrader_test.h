// A scripted upgrader for the agent's tests: it records what the agent asks of it and answers
// as the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/agent.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::agent::testing {

// What the fake saw and how it answers; shared between the test and the agent's upgrader.
struct UpgraderScript {
  std::mutex mu;
  std::condition_variable cv;
  // Versions handed over, "@center" appended for offers of the bootstrap.
  std::vector<std::string> applied;
  int expires = 0;
  int confirms = 0;
  upgrade::Options options;
  // The answer to an offer; absent: (false, no error).
  std::function<std::pair<bool, Error>(const proto::Upgrade&, bool from_center)> answer;
  bool pending = false;
  std::pair<bool, Error> expire_answer{true, {}};
  // When each periodic key-chain refresh was asked for.
  std::vector<std::chrono::steady_clock::time_point> chain_refreshes;

  // Waits until n offers were handed over.
  bool WaitApplied(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return applied.size() >= n; });
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu);
    return applied;
  }
  // Waits until n periodic key-chain refreshes were asked for; gives their times.
  std::vector<std::chrono::steady_clock::time_point> WaitChainRefreshes(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(15), [&] { return chain_refreshes.size() >= n; });
    return chain_refreshes;
  }
};

class FakeUpgrader : public upgrade::Upgrader {
 public:
  explicit FakeUpgrader(std::shared_ptr<UpgraderScript> s) : s_(std::move(s)) {}

  std::pair<bool, Error> Apply(const ctx::Context&, const proto::Upgrade& offer) override {
    return Answer(offer, false);
  }
  std::pair<bool, Error> ApplyFromCenter(const ctx::Context&,
                                         const proto::Upgrade& offer) override {
    return Answer(offer, true);
  }
  void RefreshChainPeriodic(const ctx::Context&) override {
    std::lock_guard lock(s_->mu);
    s_->chain_refreshes.push_back(std::chrono::steady_clock::now());
    s_->cv.notify_all();
  }
  std::vector<std::string> ReleaseKeys() override { return {}; }
  std::optional<proto::UpgradeReport> Report() override { return std::nullopt; }
  Error ClearReport(const std::optional<proto::UpgradeReport>&) override { return {}; }
  bool PendingForSelf() override {
    std::lock_guard lock(s_->mu);
    return s_->pending && s_->confirms == 0;
  }
  Error Confirm() override {
    std::lock_guard lock(s_->mu);
    ++s_->confirms;
    return {};
  }
  std::pair<bool, Error> Expire() override {
    std::lock_guard lock(s_->mu);
    ++s_->expires;
    return s_->expire_answer;
  }

 private:
  std::pair<bool, Error> Answer(const proto::Upgrade& offer, bool from_center) {
    std::function<std::pair<bool, Error>(const proto::Upgrade&, bool)> answer;
    {
      std::lock_guard lock(s_->mu);
      s_->applied.push_back(offer.version + (from_center ? "@center" : ""));
      s_->cv.notify_all();
      answer = s_->answer;
    }
    return answer ? answer(offer, from_center) : std::pair<bool, Error>{false, {}};
  }

  std::shared_ptr<UpgraderScript> s_;
};

// The factory for Config.new_upgrader: keeps the options in the script.
inline UpgraderFactory FakeUpgraderFactory(std::shared_ptr<UpgraderScript> s) {
  return [s](upgrade::Options o) -> Result<std::unique_ptr<upgrade::Upgrader>> {
    {
      std::lock_guard lock(s->mu);
      s->options = o;
    }
    return std::unique_ptr<upgrade::Upgrader>(std::make_unique<FakeUpgrader>(s));
  };
}

}  // namespace velmar::agent::testing
