// The agent's side of release offers: the two single-slot offer queues and their drainers,
// handing offers to the upgrader, the blocked-download note, the restart that an installed
// release needs and the health watch of a release on probation.

#include <algorithm>
#include <chrono>

#include "netguard/rules.h"
#include "runtime/agent/internal.h"

namespace velmar::agent::detail {

namespace {

// The reason an offer cannot be handled while no upgrade engine is configured.
const Error kUpgradesDisabled = errors::New("agent: no release key built in; upgrades disabled");

constexpr Duration kAckPoll = std::chrono::milliseconds(50);

}  // namespace

std::string BlockedDownloadMessage(const Error& err) {
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(err);
  if (!b) return "";
  if (b->reason == "reserved") {
    return "upgrade download blocked: resolver returned a reserved address (fake-ip DNS?)";
  }
  return "upgrade download blocked: " + b->reason;
}

bool Agent::PendingForSelf() { return upg_ && upg_->PendingForSelf(); }

void Agent::ApplyUpgrade(const ctx::Context& c, const proto::Upgrade& offer, bool from_center) {
  if (!upg_) {
    if (!c.Done()) {
      log_.Warn("upgrade not applied", "version", offer.version, "err", kUpgradesDisabled);
    }
    return;
  }
  // Forward offers go one at a time; a rollback does not wait for a running download.
  std::unique_lock<std::mutex> lock;
  if (!offer.rollback) lock = std::unique_lock(upg_mu_);
  const int64_t admitted = guard_->Admitted();
  auto [installed, err] = from_center ? upg_->ApplyFromCenter(c, offer) : upg_->Apply(c, offer);
  const bool downloaded = !offer.rollback && guard_->Admitted() != admitted;
  std::string note;
  if (err) {
    if (!c.Done()) {
      log_.Warn("upgrade not applied", "version", offer.version, "err", err);
      note = BlockedDownloadMessage(err);
    }
  } else if (!installed) {
    log_.Info("upgrade offer not installed", "version", offer.version, "rollback", offer.rollback);
  }
  if (!note.empty()) {
    SetBlockNote(note);
  } else if (installed || downloaded) {
    SetBlockNote("");
  }
  if (installed) RequestRestart();
}

void Agent::QueueUpgrade(const proto::Upgrade& offer) {
  const int slot = offer.rollback ? 1 : 0;
  bool busy = false;
  {
    std::lock_guard lock(upg_q_mu_);
    upg_q_[slot] = offer;  // a later offer replaces one still waiting, whatever its version
    busy = upg_q_busy_[slot];
    upg_q_busy_[slot] = true;
  }
  if (busy) return;
  if (!Spawn([this, slot] { DrainUpgrades(slot); })) {
    std::lock_guard lock(upg_q_mu_);
    upg_q_[slot].reset();
    upg_q_busy_[slot] = false;
  }
}

void Agent::DrainUpgrades(int slot) {
  for (;;) {
    std::optional<proto::Upgrade> offer;
    {
      std::lock_guard lock(upg_q_mu_);
      offer.swap(upg_q_[slot]);
      if (!offer) {
        upg_q_busy_[slot] = false;
        return;
      }
    }
    ApplyUpgrade(ctx_, *offer, false);
  }
}

void Agent::SetBlockNote(const std::string& note) {
  bool changed = false;
  {
    std::lock_guard lock(st_mu_);
    const std::string old = block_note_;
    block_note_ = note;
    if (!note.empty()) {
      changed = st_.last_error != note;
      st_.last_error = note;
    } else if (!old.empty() && st_.last_error == old) {
      // Only the note itself is cleared; an error written since then stays.
      st_.last_error.clear();
      changed = true;
    }
  }
  if (changed) WriteStatusFile();
}

void Agent::RequestRestart() {
  std::call_once(restart_once_, [this] {
    restarting_.store(true);
    Spawn([this] { RestartSequence(); });
  });
}

void Agent::RestartSequence() {
  auto [dc, cancel] = ctx::WithTimeout(ctx_, c_.drain_timeout);
  mgr_->Drain(dc);
  cancel();
  WaitResultAcks();
  cancel_(ErrRestartRequested);
}

void Agent::WaitResultAcks() {
  const auto deadline = std::chrono::steady_clock::now() + ack_wait_;
  for (;;) {
    if (buf_->Len() == 0 || !Connected()) return;
    const Duration left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return;
    if (ctx_.Wait(std::min(kAckPoll, left))) return;
  }
}

void Agent::HealthWatch(const ctx::Context& c) {
  if (c.Wait(c_.settings.upgrade_health)) return;
  if (confirmed_.load()) return;
  auto [restart, err] = upg_->Expire();
  if (err) log_.Error("cannot roll back", "err", err);
  if (restart) RequestRestart();
}

}  // namespace velmar::agent::detail
