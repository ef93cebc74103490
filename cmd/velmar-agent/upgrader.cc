/*
 * Lets the agent hold the upgrade engine through a unique_ptr, although upgrade::New hands it out
 * as a shared_ptr. The factory from NewUpgrader builds the engine, moves that pointer into an
 * OwnedEngine and returns it as an upgrade::Upgrader, whose calls go straight to the engine with
 * their arguments and results unchanged. If New fails, no wrapper is made and the caller gets the
 * error.
 */
#include "cmd/velmar-agent/upgrader.h"

#include <utility>

#include "runtime/upgrade/engine.h"

namespace velmar::cmd {
namespace {

// New shares its engine; the agent owns its upgrader alone, so this holds the one reference.
class OwnedEngine final : public upgrade::Upgrader {
 public:
  explicit OwnedEngine(std::shared_ptr<upgrade::Engine> e) : e_(std::move(e)) {}

  std::pair<bool, Error> Apply(const ctx::Context& c, const proto::Upgrade& offer) override {
    return e_->Apply(c, offer);
  }
  std::pair<bool, Error> ApplyFromCenter(const ctx::Context& c,
                                         const proto::Upgrade& offer) override {
    return e_->ApplyFromCenter(c, offer);
  }
  void RefreshChainPeriodic(const ctx::Context& c) override { e_->RefreshChainPeriodic(c); }
  std::vector<std::string> ReleaseKeys() override { return e_->ReleaseKeys(); }
  std::optional<proto::UpgradeReport> Report() override { return e_->Report(); }
  Error ClearReport(const std::optional<proto::UpgradeReport>& announced) override {
    return e_->ClearReport(announced);
  }
  bool PendingForSelf() override { return e_->PendingForSelf(); }
  Error Confirm() override { return e_->Confirm(); }
  std::pair<bool, Error> Expire() override { return e_->Expire(); }

 private:
  // Filled only from a successful New; destroying the wrapper drops this reference.
  std::shared_ptr<upgrade::Engine> e_;
};

}  // namespace

UpgraderFactory NewUpgrader(log::Logger log) {
  // The logger is captured by value, so the factory can be called after NewUpgrader has returned.
  return [log = std::move(log)](upgrade::Options o) -> Result<std::unique_ptr<upgrade::Upgrader>> {
    Result<std::shared_ptr<upgrade::Engine>> e = upgrade::New(std::move(o));
    if (!e) {
      log.Error("cannot set up the upgrader; upgrades disabled", "err", e.error());
      return Fail(e.error());
    }
    return std::unique_ptr<upgrade::Upgrader>(std::make_unique<OwnedEngine>(std::move(*e)));
  };
}

}  // namespace velmar::cmd
