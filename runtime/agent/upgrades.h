// The agent's side of release offers: the two single-slot offer queues and their drainers, the
// upgrade lock that lets forward offers through one at a time, the blocked-download note, the
// restart sequence that an installed release needs, the health watch of a release on probation
// and the periodic key-chain refresh.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/log/log.h"
#include "netguard/guard.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/agent/config.h"
#include "runtime/agent/spawner.h"
#include "runtime/agent/status_writer.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/tasks/tasks.h"
#include "runtime/upgrade/upgrade.h"

namespace velmar::agent::detail {

// The download guard handed to the upgrader, counting the addresses it let through.
class AdmitCounter : public netguard::Checker {
 public:
  explicit AdmitCounter(std::shared_ptr<const netguard::Checker> inner)
      : inner_(std::move(inner)) {}
  Error Check(const netip::Addr& addr) const override;
  int64_t Admitted() const { return admitted_.load(); }

 private:
  std::shared_ptr<const netguard::Checker> inner_;
  mutable std::atomic<int64_t> admitted_{0};
};

class Upgrades {
 public:
  struct Options {
    std::unique_ptr<upgrade::Upgrader> upgrader;  // absent: upgrades disabled
    std::shared_ptr<AdmitCounter> guard;          // the upgrader's download guard
    Duration drain_timeout{0};                    // how long a restart waits for running tasks
    Duration health{0};                           // the probation of an installed release
    Duration chain_refresh_every{0};  // the key-chain refresh period, spread by 0.9 to 1.1
    // How long a restart waits for outstanding result acknowledgements while connected.
    Duration ack_wait = std::chrono::seconds(5);
    RandFunc rand;
    std::shared_ptr<const clock::Clock> clock;  // null: the system clock
    log::Logger log;
    Spawner* spawner = nullptr;
    StatusWriter* status = nullptr;  // the blocked-download note
    tasks::Manager* tasks = nullptr;
    resultbuf::Buffer* buffer = nullptr;
    std::function<bool()> connected;  // a welcomed session runs
    // Ends the run with a cause (ErrRestartRequested).
    std::function<void(Error)> end_run;
    // Without an upgrader: why the factory built none; empty when there was no factory.
    Error refused;
  };

  // run: the agent's run context; queued offers and the restart run on it.
  Upgrades(Options o, ctx::Context run);
  Upgrades(const Upgrades&) = delete;
  Upgrades& operator=(const Upgrades&) = delete;

  // The upgrader, or null when upgrades are disabled.
  upgrade::Upgrader* Upgrader() const { return o_.upgrader.get(); }
  // The running executable is an installed release awaiting confirmation.
  bool PendingForSelf();
  // A welcome: clears the report that the hello carried and confirms a release on probation.
  void Welcomed(const std::optional<proto::UpgradeReport>& reported);

  // Hands offer to the upgrader (from_center: an offer of the bootstrap), keeps the note of a
  // blocked download, and asks for the restart when a release was installed.
  void Apply(const ctx::Context& c, const proto::Upgrade& offer, bool from_center);
  // An offer of a gateway: replaces the one still waiting in its slot (forward or rollback) and
  // starts the slot's drainer when none runs.
  void Queue(const proto::Upgrade& offer);
  // A drainer runs for the slot of forward offers (rollback false) or of rollbacks.
  bool Draining(bool rollback);

  // Starts the restart sequence once: drain the tasks, wait for the result acknowledgements,
  // end the run with ErrRestartRequested.
  void RequestRestart();
  bool Restarting() const { return restarting_.load(); }
  // Waits, at most ack_wait on the clock, while results wait for their acknowledgement and a
  // session runs.
  void WaitResultAcks();

  // After the probation, rolls back a release that no welcome confirmed.
  void HealthWatch(const ctx::Context& c);
  // Until c ends: the periodic key-chain refresh.
  void ChainLoop(const ctx::Context& c);

 private:
  void Drain(int slot);
  void RestartSequence();

  Options o_;
  Error disabled_;  // without an upgrader: the reason every offer is not applied
  ctx::Context run_;
  std::mutex apply_mu_;  // the upgrade lock (order: README.md)
  std::mutex queue_mu_;  // the upgrade-queue lock; slot 0 forward offers, slot 1 rollbacks
  std::optional<proto::Upgrade> queue_[2];
  bool busy_[2] = {false, false};
  std::once_flag restart_once_;
  std::atomic<bool> restarting_{false};
  std::atomic<bool> confirmed_{false};
};

}  // namespace velmar::agent::detail
