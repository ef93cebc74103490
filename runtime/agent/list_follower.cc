/*
 * Keeps a remembered gateway list current and moves the followed session when a refreshed list
 * calls for it. A changed revision or an elapsed period leads to RequestRefresh, which keeps to a
 * single RefreshLoop at a time; Refresh stores the fetched list and hands its decision to the
 * session through Live::Plan. Follow, waiting on that session, turns the decision into a delayed
 * Migrate. Refresh plans a move, and Migrate starts one, only for the session that Adopt made
 * current. mu_ guards the registry and kick_mu_ the wake-up of a retry wait; where both are held,
 * mu_ is taken first.
 */
#include "runtime/agent/list_follower.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "runtime/session/session.h"

namespace velmar::agent::detail {

namespace {

Duration RoundMs(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

}  // namespace

ListFollower::ListFollower(Options o, ctx::Context run) : o_(std::move(o)), run_(std::move(run)) {
  o_.clock = clock::OrSystem(std::move(o_.clock));
}

bool ListFollower::SleepRun(Duration d) { return !o_.clock->Wait(run_, d); }

Duration ListFollower::RevFetchSpread() const {
  // A twentieth of the move delay, capped: 5 minutes give 15 s, and 10 minutes or more give 30 s.
  return std::min<Duration>(o_.migrate_max_delay / 20, std::chrono::seconds(30));
}

Duration ListFollower::RefreshPeriod() const { return Spread(o_.rand, o_.refresh_every, 0.9, 0.2); }

Duration ListFollower::MaxDelay(MoveReason r) const {
  return Soon(r) ? o_.migrate_max_delay : o_.switch_max_delay;
}

void ListFollower::RequestRefresh(bool by_rev) {
  {
    std::lock_guard lock(mu_);
    // RefreshLoop decides to end under this same lock, so a request either reaches the running
    // loop through refresh_again_ or finds refreshing_ false and starts a new one.
    if (refreshing_) {
      refresh_again_ = true;
      again_by_rev_ = again_by_rev_ || by_rev;
      std::lock_guard kick(kick_mu_);
      // The flag covers the time in which the loop has not yet installed kick_: the loop reads it
      // before it starts to wait.
      refresh_kick_ = true;
      if (kick_) kick_();
      return;
    }
    refreshing_ = true;
  }
  if (!o_.spawner->Spawn([this, by_rev] { RefreshLoop(by_rev); })) {
    std::lock_guard lock(mu_);
    // Without this reset, later requests would only leave flags for a loop that does not exist.
    refreshing_ = false;
  }
}

bool ListFollower::Refreshing() {
  std::lock_guard lock(mu_);
  return refreshing_;
}

void ListFollower::EndRefreshing() {
  std::lock_guard lock(mu_);
  refreshing_ = false;
  refresh_again_ = false;
  again_by_rev_ = false;
}

void ListFollower::RefreshLoop(bool by_rev) {
  bool timer_fired = false;
  for (;;) {
    // A pass driven by a revision first waits a random time, which spreads the fetches of agents
    // told of it together. A retry whose wait ran to its end has had a random delay already and
    // skips this one.
    if (by_rev && !timer_fired && !SleepRun(RandUpTo(o_.rand, RevFetchSpread()))) {
      EndRefreshing();
      return;
    }
    std::shared_ptr<Live> cur;
    std::string rev;
    {
      std::lock_guard lock(mu_);
      // Requests that came during the wait above are absorbed here: this pass reads the session
      // and the revision under the same lock that clears their flags.
      by_rev = by_rev || again_by_rev_;
      refresh_again_ = false;
      again_by_rev_ = false;
      cur = cur_;
      rev = last_rev_;
    }
    {
      std::lock_guard kick(kick_mu_);
      // No request is lost by clearing this: one that came after the block above has also set
      // refresh_again_, which is read after the pass.
      refresh_kick_ = false;
    }
    const bool ok = Refresh(cur, rev);
    std::optional<Duration> retry;
    // Only a pass driven by a revision earns a retry, and not when it is itself the timed retry. A
    // failed periodic pass waits for the next period.
    if (!ok && by_rev && !timer_fired) retry = RandUpTo(o_.rand, o_.migrate_max_delay);
    bool again = false;
    {
      std::lock_guard lock(mu_);
      again = refresh_again_;
      // A pending retry keeps by_rev set even if a plain request arrives, so the next pass still
      // counts as driven by the revision.
      by_rev = again_by_rev_ || retry.has_value();
      if (run_.Done() || (!again && !retry)) {
        refreshing_ = false;
        refresh_again_ = false;
        again_by_rev_ = false;
        return;
      }
    }
    timer_fired = false;
    if (again) continue;
    o_.log.Info("retrying the gateway list refresh", "in", RoundMs(*retry));
    // The retry waits on the clock; a kick ends the wait through its context.
    auto [wc, wake] = ctx::WithCancel(run_);
    bool kicked = false;
    {
      // Reading the flag and installing kick_ under one lock leaves no gap: a kick is either seen
      // here or finds the function to call.
      std::lock_guard kick(kick_mu_);
      kicked = refresh_kick_;
      if (!kicked) kick_ = wake;
    }
    if (!kicked) o_.clock->Wait(wc, *retry);
    {
      std::lock_guard kick(kick_mu_);
      kick_ = nullptr;
      kicked = refresh_kick_;
    }
    wake();
    if (run_.Done()) {
      EndRefreshing();
      return;
    }
    // A kicked wait counts as a new request, with its own spread and its own retry.
    timer_fired = !kicked;
  }
}

bool ListFollower::Refresh(const std::shared_ptr<Live>& l, const std::string& rev) {
  struct Signal {
    const std::shared_ptr<Live>& l;
    // Runs on every return, a failed fetch included, because Follow restarts its periodic timer
    // only on this signal. Being declared before the lock at the end, it fires after mu_ is
    // released and after the plan is set.
    ~Signal() {
      if (l) l->RefreshDone();
    }
  } signal{l};
  Result<proto::Bootstrap> b = o_.fetch(run_);
  if (!b) {
    if (!run_.Done()) {
      o_.log.Warn("cannot refresh the gateway list, keeping the current one", "err", b.error());
    }
    return false;
  }
  b->upgrade.reset();  // offers come only through the connect loop's round
  {
    std::lock_guard lock(mu_);
    // rev was read before the fetch, so a revision that arrives during it still differs from
    // known_rev_ and is not taken for fetched.
    if (!rev.empty()) known_rev_ = rev;
    if (!b->gateways.empty()) {
      boot_ = *b;
      boot_synced_ = true;
      ++boot_gen_;
    } else {
      // The old list stays in use, but unsynced: unless boot_fresh_ is set, a welcome with this
      // same revision asks for a refresh again.
      boot_synced_ = false;
    }
  }
  if (!l || l->ctx.Done()) return true;
  if (b->gateways.empty() && !l->cand.fallback) {
    o_.log.Warn("gateway list from the center is empty; staying", "gateway", l->cand.id, "rev",
                rev);
  }
  MoveReason d =
      Decide(l->cand, *b, [&] { return gwselect::Rank(l->ctx, *b, o_.prober, o_.clock); });
  std::lock_guard lock(mu_);
  // The decision was made without mu_, so l may have ended or been replaced since; a stale plan is
  // dropped.
  if (cur_ == l && !l->ctx.Done()) l->Plan(d);
  return true;
}

void ListFollower::Follow(const std::shared_ptr<Live>& l) {
  const clock::Clock& clk = *o_.clock;
  std::optional<clock::Time> periodic = clk.Now().Add(RefreshPeriod());
  std::optional<clock::Time> move_at;
  MoveReason move_reason = MoveReason::kStay;
  for (;;) {
    std::optional<Duration> wait;
    // With neither deadline set, the wait has no bound and only a signal ends it. Otherwise the
    // earlier deadline counts: a move in 40 s comes before a refresh in 3 minutes.
    if (periodic || move_at) {
      const clock::Time until =
          !move_at ? *periodic
                   : (!periodic || clock::Before(*move_at, *periodic) ? *move_at : *periodic);
      wait = clock::Sub(until, clk.Now());
    }
    const Live::Signals got = l->Wait(clk, wait);
    if (got.ended) return;
    if (got.plan) {
      const clock::Time now = clk.Now();
      if (*got.plan == MoveReason::kStay) {
        if (move_at) {
          move_at.reset();
          o_.log.Info(
              "scheduled migration cancelled: the new gateway list gives no reason to move");
        }
      } else {
        const Duration in = RandUpTo(o_.rand, MaxDelay(*got.plan));
        const clock::Time at = now.Add(in);
        // A repeated decision does not simply draw a new delay: KeepScheduled compares both
        // reasons and times and may leave the earlier schedule standing.
        if (!move_at || !KeepScheduled(move_reason, *move_at, *got.plan, at)) {
          move_at = at;
          move_reason = *got.plan;
          o_.log.Info("migration scheduled", "in", RoundMs(in), "reason", ReasonText(*got.plan),
                      "gateway", l->cand.id);
        }
      }
    }
    // A refresh driven by a revision restarts the period too, so the period runs from the last
    // finished pass.
    if (got.refreshed) periodic = clk.Now().Add(RefreshPeriod());
    if (move_at && !clock::Before(clk.Now(), *move_at)) {
      Migrate(l, move_reason);
      return;
    }
    if (periodic && !clock::Before(clk.Now(), *periodic)) {
      periodic.reset();  // restarted by the signal of the refresh it asks for
      o_.log.Debug("periodic gateway list refresh");
      RequestRefresh(false);
    }
  }
}

void ListFollower::Migrate(const std::shared_ptr<Live>& l, MoveReason reason) {
  if (o_.restarting && o_.restarting()) return;
  {
    std::lock_guard lock(mu_);
    if (cur_ != l || l->ctx.Done()) return;
    // Pausing under mu_, after the check of cur_, orders this against Adopt: the Pause of an old
    // session cannot follow the Resume of a newer one.
    o_.tasks->Pause();
  }
  o_.log.Info("migrating to another gateway", "gateway", l->cand.id, "reason", ReasonText(reason),
              "running_tasks", o_.tasks->Running());
  // Derived from the session's context, so the drain wait also ends when the session does.
  auto [dc, cancel] = ctx::WithTimeout(l->ctx, o_.drain_timeout);
  const bool idle = o_.tasks->WaitIdle(dc);
  cancel();
  if (l->ctx.Done() || (o_.restarting && o_.restarting())) return;
  if (!idle) {
    o_.log.Warn(
        "tasks still running after the drain timeout; their results are sent after the "
        "reconnect");
  }
  // SessionMigrated later recognises the move by this cause.
  l->cancel(ErrMoving);
}

std::pair<proto::Bootstrap, std::string> ListFollower::NextBootstrap(const ctx::Context& c,
                                                                     const RoundFetch& round) {
  proto::Bootstrap remembered;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    remembered = boot_;
    // The round runs without mu_; the generation tells afterwards whether a refresh stored a list
    // meanwhile.
    gen = boot_gen_;
  }
  auto [list, origin] = round(c, remembered);
  std::string min = (origin == kFromCenter || origin == kFromCenterEmpty) ? list.min_agent_version
                                                                          : std::string();
  std::lock_guard lock(mu_);
  // For example, gen was 4 and a refresh made it 5: a list from the cache loses to the refreshed
  // one, while a list from the center is stored as generation 6.
  if (origin != kFromCenter && boot_gen_ != gen) {
    // A refresh stored a newer list meanwhile: it wins, with this round's offer.
    boot_fresh_ = false;
    proto::Bootstrap newer = boot_;
    newer.upgrade = list.upgrade;
    return {std::move(newer), min};
  }
  boot_ = list;
  boot_fresh_ = origin == kFromCenter;
  ++boot_gen_;
  // A list from memory is the one already held, so its synced state stays true or false as it was.
  if (origin != kFromMemory) boot_synced_ = false;
  return {std::move(list), min};
}

void ListFollower::Adopt(const std::shared_ptr<Live>& l) {
  std::lock_guard lock(mu_);
  cur_ = l;
  o_.tasks->Resume();
}

void ListFollower::Drop(const std::shared_ptr<Live>& l) {
  std::lock_guard lock(mu_);
  // The comparison keeps a late Drop of an old session from clearing its successor.
  if (cur_ == l) cur_.reset();
}

void ListFollower::WelcomeRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(mu_);
    last_rev_ = rev;
    known = known_rev_;
    // With no revision known, a list fresh from the center is taken to be at rev without a fetch.
    // With "r7" known, a welcome of "r7" passes if the list is fresh or synced, while "r8" brings
    // a refresh either way.
    if ((known_rev_.empty() && boot_fresh_) ||
        (rev == known_rev_ && (boot_fresh_ || boot_synced_))) {
      known_rev_ = rev;
      boot_synced_ = true;
      return;
    }
  }
  if (!known.empty() && known != rev) {
    o_.log.Info("gateway list changed", "rev", rev, "known", known);
  } else {
    o_.log.Info("checking the gateway list: the list in use may be out of date", "rev", rev);
  }
  RequestRefresh(true);
}

void ListFollower::ConfigRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(mu_);
    // Stored before the request, because the refresh pass takes its revision from last_rev_.
    last_rev_ = rev;
    known = known_rev_;
  }
  if (known == rev) return;
  o_.log.Info("gateway list changed", "rev", rev, "known", known);
  RequestRefresh(true);
}

bool ListFollower::SessionMigrated(const ctx::Context& c, const Live& l, const Error& err) {
  if (c.Done()) return false;
  return errors::Is(l.ctx.Cause(), ErrMoving) && !errors::As<session::RemoteError>(err);
}

bool ListFollower::Connected() {
  std::lock_guard lock(mu_);
  return cur_ && !cur_->ctx.Done();
}

std::vector<proto::GatewayInfo> ListFollower::Listed() {
  std::lock_guard lock(mu_);
  return boot_.gateways;
}

ListFollower::State ListFollower::Snapshot() {
  std::lock_guard lock(mu_);
  return State{boot_, boot_fresh_, boot_synced_, known_rev_, last_rev_};
}

void ListFollower::Restore(const State& s) {
  std::lock_guard lock(mu_);
  boot_ = s.boot;
  boot_fresh_ = s.fresh;
  boot_synced_ = s.synced;
  known_rev_ = s.known_rev;
  last_rev_ = s.last_rev;
  // Makes a round in progress see the restored list as a newer one.
  ++boot_gen_;
}

}  // namespace velmar::agent::detail
