// The agent's side of release offers: handing them to the upgrader, and the restart that an
// installed release needs.

#include "runtime/agent/internal.h"

namespace velmar::agent::detail {

namespace {

// The reason an offer cannot be handled while no upgrade engine is configured.
const Error kUpgradesDisabled = errors::New("agent: no release key built in; upgrades disabled");

}  // namespace

bool Agent::PendingForSelf() { return upg_ && upg_->PendingForSelf(); }

void Agent::ApplyUpgrade(const ctx::Context& c, const proto::Upgrade& offer, bool from_center) {
  if (!upg_) {
    if (!c.Done()) {
      log_.Warn("upgrade not applied", "version", offer.version, "err", kUpgradesDisabled);
    }
    return;
  }
  std::unique_lock<std::mutex> lock;
  if (!offer.rollback) lock = std::unique_lock(upg_mu_);
  auto [installed, err] = from_center ? upg_->ApplyFromCenter(c, offer) : upg_->Apply(c, offer);
  if (err && !c.Done()) {
    log_.Warn("upgrade not applied", "version", offer.version, "err", err);
  } else if (!err && !installed) {
    log_.Info("upgrade offer not installed", "version", offer.version, "rollback", offer.rollback);
  }
  // The blocked-download note and the restart sequence for an installed release hook in here.
}

void Agent::QueueUpgrade(const proto::Upgrade& offer) {
  if (!upg_) {
    log_.Warn("upgrade not applied", "version", offer.version, "err", kUpgradesDisabled);
    return;
  }
  // Offers from frames go through the two single-slot queues and their drainers.
  Spawn([this, offer] { ApplyUpgrade(ctx_, offer, false); });
}

}  // namespace velmar::agent::detail
