/*
 * Carries a release offer from arrival to restart. Queue stores it in a slot, a Drain thread
 * passes it to Apply, and an installed release leads through RequestRestart to RestartSequence,
 * which ends the run. Separately, Welcomed confirms a release on probation, and HealthWatch lets
 * the upgrader expire one that stayed unconfirmed. The queue lock is not held during Apply, so new
 * offers can arrive while one downloads.
 */
#include "runtime/agent/upgrades.h"

#include <algorithm>
#include <chrono>

#include "runtime/agent/classify.h"

namespace velmar::agent::detail {

namespace {

// The reason an offer cannot be handled when the agent was given no way to build an upgrader.
const Error& kNoUpgrader = errors::Sentinel("agent: upgrades disabled: no upgrader configured");

constexpr Duration kAckPoll = std::chrono::milliseconds(50);

}  // namespace

Error AdmitCounter::Check(const netip::Addr& addr) const {
  Error err = inner_->Check(addr);
  // Refused addresses do not count, so a changed count tells Apply that the download got past the
  // guard.
  if (!err) admitted_.fetch_add(1);
  return err;
}

Upgrades::Upgrades(Options o, ctx::Context run) : o_(std::move(o)), run_(std::move(run)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
  if (!o_.upgrader) {
    disabled_ =
        o_.refused
            ? errors::Errorf("agent: upgrades disabled: cannot set up the upgrader: {}", o_.refused)
            : kNoUpgrader;
  }
}

bool Upgrades::PendingForSelf() { return o_.upgrader && o_.upgrader->PendingForSelf(); }

void Upgrades::Welcomed(const std::optional<proto::UpgradeReport>& reported) {
  if (!o_.upgrader) return;
  if (reported) {
    if (Error err = o_.upgrader->ClearReport(reported)) {
      o_.log.Warn("cannot clear upgrade report", "err", err);
    }
  }
  if (o_.upgrader->PendingForSelf()) {
    if (Error err = o_.upgrader->Confirm()) {
      o_.log.Warn("cannot confirm upgrade", "err", err);
    } else {
      // Set only on success: after a failed confirmation HealthWatch still acts, unless a later
      // welcome succeeds.
      confirmed_.store(true);
    }
  }
}

void Upgrades::Apply(const ctx::Context& c, const proto::Upgrade& offer, bool from_center) {
  upgrade::Upgrader* upg = o_.upgrader.get();
  if (!upg) {
    if (!c.Done()) {
      o_.log.Warn("upgrade not applied", "version", offer.version, "err", disabled_);
    }
    return;
  }
  // Forward offers go one at a time; a rollback does not wait for a running download.
  std::unique_lock<std::mutex> lock;
  if (!offer.rollback) lock = std::unique_lock(apply_mu_);
  // Read after taking the lock, so that the downloads of an earlier forward offer are not counted
  // for this one.
  const int64_t admitted = o_.guard->Admitted();
  auto [installed, err] = from_center ? upg->ApplyFromCenter(c, offer) : upg->Apply(c, offer);
  const bool downloaded = !offer.rollback && o_.guard->Admitted() != admitted;
  std::string note;
  if (err) {
    if (!c.Done()) {
      o_.log.Warn("upgrade not applied", "version", offer.version, "err", err);
      note = BlockedDownloadMessage(err);
    }
  } else if (!installed) {
    o_.log.Info("upgrade offer not installed", "version", offer.version, "rollback",
                offer.rollback);
  }
  if (!note.empty()) {
    // A blocked download sets the note; an install or a newly admitted address clears it. A count
    // going from 4 to 5 clears it, while an offer that fails with the count still at 4 leaves the
    // old note.
    o_.status->SetNote(note);
  } else if (installed || downloaded) {
    o_.status->SetNote("");
  }
  if (installed) RequestRestart();
}

void Upgrades::Queue(const proto::Upgrade& offer) {
  const int slot = offer.rollback ? 1 : 0;
  bool busy = false;
  {
    std::lock_guard lock(queue_mu_);
    queue_[slot] = offer;  // a later offer replaces one still waiting, whatever its version
    busy = busy_[slot];
    // Set under the same lock as the offer. If B and C arrive while A is applied, the running
    // drainer finds only C.
    busy_[slot] = true;
  }
  if (busy) return;
  if (!o_.spawner->Spawn([this, slot] { Drain(slot); })) {
    // The spawner is closed, so no drainer will come; the slot is emptied and no longer reported
    // as draining.
    std::lock_guard lock(queue_mu_);
    queue_[slot].reset();
    busy_[slot] = false;
  }
}

bool Upgrades::Draining(bool rollback) {
  std::lock_guard lock(queue_mu_);
  return busy_[rollback ? 1 : 0];
}

void Upgrades::Drain(int slot) {
  for (;;) {
    std::optional<proto::Upgrade> offer;
    {
      std::lock_guard lock(queue_mu_);
      offer.swap(queue_[slot]);
      if (!offer) {
        // Cleared under the lock that found the slot empty, so an offer queued just after starts a
        // new drainer.
        busy_[slot] = false;
        return;
      }
    }
    Apply(run_, *offer, false);
  }
}

void Upgrades::RequestRestart() {
  std::call_once(restart_once_, [this] {
    restarting_.store(true);
    // Needs its own thread: Apply calls this with the upgrade lock possibly held and must return
    // without waiting for the tasks.
    o_.spawner->Spawn([this] { RestartSequence(); });
  });
}

void Upgrades::RestartSequence() {
  auto [dc, cancel] = ctx::WithTimeout(run_, o_.drain_timeout);
  // Tasks drain first so that their last results can still be acknowledged; the run ends last,
  // because both waits depend on its context.
  o_.tasks->Drain(dc);
  cancel();
  WaitResultAcks();
  o_.end_run(ErrRestartRequested);
}

void Upgrades::WaitResultAcks() {
  const clock::Clock& clk = *o_.clock;
  const clock::Time deadline = clk.Now().Add(o_.ack_wait);
  for (;;) {
    if (o_.buffer->Len() == 0 || !o_.connected()) return;
    const Duration left = clock::Sub(deadline, clk.Now());
    if (left <= Duration::zero()) return;
    // Waits no longer than the time left: with 20 ms to the deadline it waits 20 ms, not 50.
    if (clk.Wait(run_, std::min(kAckPoll, left))) return;
  }
}

void Upgrades::HealthWatch(const ctx::Context& c) {
  if (o_.clock->Wait(c, o_.health)) return;
  if (confirmed_.load()) return;
  // Needs an upgrader; unlike ChainLoop, this does not check for one.
  auto [restart, err] = o_.upgrader->Expire();
  if (err) o_.log.Error("cannot roll back", "err", err);
  if (restart) RequestRestart();
}

void Upgrades::ChainLoop(const ctx::Context& c) {
  Duration wait = RandUpTo(o_.rand, o_.chain_refresh_every);
  while (!o_.clock->Wait(c, wait)) {
    if (o_.upgrader) o_.upgrader->RefreshChainPeriodic(c);
    wait = Spread(o_.rand, o_.chain_refresh_every, 0.9, 0.2);
  }
}

}  // namespace velmar::agent::detail
