// The gateway registry: the remembered gateway list, its revision and the welcomed session
// that is being followed; the refreshes of the list, the decision they lead to and the planned
// move to another gateway.

#include <algorithm>
#include <chrono>

#include "runtime/agent/internal.h"
#include "runtime/session/session.h"

namespace velmar::agent::detail {

namespace {

using Steady = std::chrono::steady_clock;

constexpr Duration kMinMoveGain = std::chrono::milliseconds(20);

Duration RoundMs(Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }

bool Answered(const gwselect::Candidate& c) { return !c.fallback && !c.err; }

}  // namespace

std::string_view ReasonText(MoveReason r) {
  switch (r) {
    case MoveReason::kLeftList:
      return "gateway left the active list";
    case MoveReason::kUnreachable:
      return "gateway unreachable in the new measurement";
    case MoveReason::kMuchFaster:
      return "a much faster gateway is listed";
    case MoveReason::kFallbackAnswers:
      return "on the fallback and a gateway answers";
    default:
      return "stay";
  }
}

bool Soon(MoveReason r) {
  return r == MoveReason::kLeftList || r == MoveReason::kUnreachable ||
         r == MoveReason::kFallbackAnswers;
}

MoveReason Decide(const gwselect::Candidate& cur, const proto::Bootstrap& boot,
                  const std::function<std::vector<gwselect::Candidate>()>& rank) {
  if (boot.gateways.empty()) return MoveReason::kStay;
  if (cur.fallback) {
    std::vector<gwselect::Candidate> ranked = rank();
    return std::any_of(ranked.begin(), ranked.end(), Answered) ? MoveReason::kFallbackAnswers
                                                               : MoveReason::kStay;
  }
  // Tested before the ranking, so a gateway that left the list costs no measurement.
  if (std::none_of(boot.gateways.begin(), boot.gateways.end(),
                   [&](const proto::GatewayInfo& g) { return g.id == cur.id; })) {
    return MoveReason::kLeftList;
  }
  std::vector<gwselect::Candidate> ranked = rank();
  const gwselect::Candidate* entry = nullptr;
  for (const gwselect::Candidate& c : ranked) {
    if (c.fallback || c.id != cur.id || c.pin.empty() != cur.pin.empty()) continue;
    if (c.url == cur.url) {
      entry = &c;
      break;
    }
    if (!entry) entry = &c;
  }
  // A gateway without a matching entry is treated like one that failed.
  if (!entry || entry->err) return MoveReason::kUnreachable;
  // If the current gateway takes 100 ms, the best must take 70 ms or less. At 50 ms the fixed gain
  // decides: 35 ms saves only 15 ms and is not enough, 30 ms is.
  auto best = std::find_if(ranked.begin(), ranked.end(), Answered);
  // Only a clearly faster gateway is worth a move: at most 70 % of the time and 20 ms less.
  if (best != ranked.end() && best->id != cur.id &&
      best->rtt.count() * 10 <= entry->rtt.count() * 7 && entry->rtt - best->rtt >= kMinMoveGain) {
    return MoveReason::kMuchFaster;
  }
  return MoveReason::kStay;
}

bool KeepScheduled(MoveReason scheduled, std::chrono::steady_clock::time_point scheduled_at,
                   MoveReason next, std::chrono::steady_clock::time_point next_at) {
  if (next == MoveReason::kStay) return false;
  if (Soon(scheduled) != Soon(next)) return false;
  // Within a class the earlier time stands, so repeated refreshes cannot push a move back again
  // and again. With a move due in 5 minutes, a new draw of 8 changes nothing, while a draw of 3
  // replaces it.
  return next_at >= scheduled_at;
}

Live::Live(gwselect::Candidate c, ctx::Context lc, ctx::CancelCauseFunc cf)
    : cand(std::move(c)), ctx(std::move(lc)), cancel(std::move(cf)) {
  on_end = ctx::AfterFunc(ctx, [this] {
    // Without the lock, the session could end between Follow's check of the context and its sleep,
    // and the wake-up would be lost.
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

void Live::RefreshDone() {
  std::lock_guard lock(mu);
  refreshed = true;
  cv.notify_all();
}

void Live::Plan(MoveReason r) {
  std::lock_guard lock(mu);
  // A newer decision overwrites one that Follow has not read yet.
  plan = r;
  cv.notify_all();
}

bool Agent::SleepRun(Duration d) {
  // Even without a wait, false tells the caller that the agent is ending.
  if (d <= Duration::zero()) return !ctx_.Done();
  return !ctx_.Wait(d);
}

Duration Agent::RevFetchSpread() {
  // A migrate_max_delay of 5 minutes gives 15 seconds; 20 minutes would give 60 and is cut to 30.
  return std::min<Duration>(c_.migrate_max_delay / 20, std::chrono::seconds(30));
}

Duration Agent::RefreshPeriod() {
  return Duration(
      static_cast<int64_t>(static_cast<double>(c_.refresh_every.count()) * (0.9 + 0.2 * Rand(c_))));
}

Duration Agent::MaxDelay(MoveReason r) {
  return Soon(r) ? c_.migrate_max_delay : c_.switch_max_delay;
}

// Lets one RefreshLoop run at a time, marked by refreshing_. Requests that arrive meanwhile merge
// into a single further pass, and the kick ends a retry wait early.
void Agent::RequestRefresh(bool by_rev) {
  {
    std::lock_guard lock(reg_mu_);
    if (refreshing_) {
      refresh_again_ = true;
      again_by_rev_ = again_by_rev_ || by_rev;
      // kick_mu_ is taken inside reg_mu_ here, so code that holds kick_mu_ must not take reg_mu_.
      std::lock_guard kick(kick_mu_);
      refresh_kick_ = true;
      kick_cv_.notify_all();
      return;
    }
    refreshing_ = true;
  }
  if (!Spawn([this, by_rev] { RefreshLoop(by_rev); })) {
    std::lock_guard lock(reg_mu_);
    // No loop started, so the mark must go; otherwise later requests would only leave flags that
    // nobody reads.
    refreshing_ = false;
  }
}

void Agent::EndRefreshing() {
  std::lock_guard lock(reg_mu_);
  refreshing_ = false;
  refresh_again_ = false;
  again_by_rev_ = false;
}

// Repeats passes until nothing asks for another. With by_rev set, a pass starts after a random
// spread and gets one retry if it fails. timer_fired marks that retry, which skips the spread and
// is not retried itself.
void Agent::RefreshLoop(bool by_rev) {
  bool timer_fired = false;
  for (;;) {
    if (by_rev && !timer_fired && !SleepRun(RandUpTo(c_, RevFetchSpread()))) {
      EndRefreshing();
      return;
    }
    std::shared_ptr<Live> cur;
    std::string rev;
    {
      std::lock_guard lock(reg_mu_);
      by_rev = by_rev || again_by_rev_;
      // Cleared under the same lock that reads cur_ and last_rev_: this pass covers the requests
      // made so far, and later ones lead to another pass.
      refresh_again_ = false;
      again_by_rev_ = false;
      cur = cur_;
      rev = last_rev_;
    }
    {
      std::lock_guard kick(kick_mu_);
      refresh_kick_ = false;
    }
    const bool ok = Refresh(cur, rev);
    std::optional<Duration> retry;
    if (!ok && by_rev && !timer_fired) retry = RandUpTo(c_, c_.migrate_max_delay);
    bool again = false;
    {
      std::lock_guard lock(reg_mu_);
      again = refresh_again_;
      by_rev = again_by_rev_ || retry.has_value();
      // Stopping and clearing refreshing_ share one lock with the test in RequestRefresh, so no
      // request can rely on a loop that is about to end.
      if (ctx_.Done() || (!again && !retry)) {
        refreshing_ = false;
        refresh_again_ = false;
        again_by_rev_ = false;
        return;
      }
    }
    timer_fired = false;
    if (again) continue;
    log_.Info("retrying the gateway list refresh", "in", RoundMs(*retry));
    const Steady::time_point deadline = Steady::now() + *retry;
    bool kicked = false;
    {
      std::unique_lock lock(kick_mu_);
      kicked = kick_cv_.wait_until(lock, deadline, [&] { return refresh_kick_ || ctx_.Done(); });
    }
    if (ctx_.Done()) {
      EndRefreshing();
      return;
    }
    timer_fired = !kicked;
  }
}

bool Agent::Refresh(const std::shared_ptr<Live>& l, const std::string& rev) {
  // Signals the end of the refresh on every return, also after a failure, because Follow restarts
  // its periodic timer only on this signal. Being declared first, it is destroyed last, after the
  // plan is set and reg_mu_ is released.
  struct Signal {
    const std::shared_ptr<Live>& l;
    ~Signal() {
      if (l) l->RefreshDone();
    }
  } signal{l};
  Result<proto::Bootstrap> b = FetchBootstrap(ctx_);
  if (!b) {
    if (!ctx_.Done()) {
      log_.Warn("cannot refresh the gateway list, keeping the current one", "err", b.error());
    }
    return false;
  }
  b->upgrade.reset();  // offers come only through the connect loop's round
  {
    std::lock_guard lock(reg_mu_);
    // This is the revision read before the fetch. One announced during the fetch still differs
    // from known_rev_ and so is not mistaken for known.
    if (!rev.empty()) known_rev_ = rev;
    if (!b->gateways.empty()) {
      boot_ = *b;
      boot_synced_ = true;
      ++boot_gen_;
    } else {
      // An empty list does not replace the remembered one. Clearing the flag makes a later welcome
      // with the same revision check again, unless the list then in use came fresh from the
      // center.
      boot_synced_ = false;
    }
  }
  if (!l || l->ctx.Done()) return true;
  if (b->gateways.empty() && !l->cand.fallback) {
    log_.Warn("gateway list from the center is empty; staying", "gateway", l->cand.id, "rev", rev);
  }
  MoveReason d = Decide(l->cand, *b, [&] { return gwselect::Rank(l->ctx, *b, c_.prober); });
  std::lock_guard lock(reg_mu_);
  // The ranking ran without the lock, so the session may have ended or been replaced; a plan for
  // it would then be pointless.
  if (cur_ == l && !l->ctx.Done()) l->Plan(d);
  return true;
}

// Sleeps until the session ends, a plan or refresh signal arrives, or the nearer of two deadlines
// passes. A plan is handled before the deadlines, so a decision to stay still cancels a move that
// has just fallen due.
void Agent::Follow(const std::shared_ptr<Live>& l) {
  constexpr Steady::time_point kNever = Steady::time_point::max();
  Steady::time_point periodic = Steady::now() + RefreshPeriod();
  Steady::time_point move_at = kNever;
  MoveReason move_reason = MoveReason::kStay;
  for (;;) {
    std::optional<MoveReason> plan;
    bool refreshed = false;
    {
      std::unique_lock lock(l->mu);
      auto ready = [&] { return l->ctx.Done() || l->plan || l->refreshed; };
      const Steady::time_point until = std::min(move_at, periodic);
      // A timed wait until the maximum time point can overflow inside the library, so an endless
      // wait takes the untimed form.
      if (until == kNever) {
        l->cv.wait(lock, ready);
      } else {
        l->cv.wait_until(lock, until, ready);
      }
      if (l->ctx.Done()) return;
      plan = l->plan;
      l->plan.reset();
      refreshed = l->refreshed;
      l->refreshed = false;
    }
    if (plan) {
      const Steady::time_point now = Steady::now();
      if (*plan == MoveReason::kStay) {
        if (move_at != kNever) {
          move_at = kNever;
          log_.Info("scheduled migration cancelled: the new gateway list gives no reason to move");
        }
      } else {
        const Steady::time_point at = now + RandUpTo(c_, MaxDelay(*plan));
        if (move_at == kNever || !KeepScheduled(move_reason, move_at, *plan, at)) {
          move_at = at;
          move_reason = *plan;
          log_.Info("migration scheduled", "in", RoundMs(at - now), "reason", ReasonText(*plan),
                    "gateway", l->cand.id);
        }
      }
    }
    if (refreshed) periodic = Steady::now() + RefreshPeriod();
    if (move_at != kNever && Steady::now() >= move_at) {
      Migrate(l, move_reason);
      return;
    }
    if (periodic != kNever && Steady::now() >= periodic) {
      periodic = kNever;  // restarted by the signal of the refresh it asks for
      log_.Debug("periodic gateway list refresh");
      RequestRefresh(false);
    }
  }
}

// Pauses the task manager, waits for running tasks up to the drain timeout, then cancels the
// session with ErrMoving, the cause that SessionMigrated looks for.
void Agent::Migrate(const std::shared_ptr<Live>& l, MoveReason reason) {
  if (restarting_.load()) return;
  {
    std::lock_guard lock(reg_mu_);
    // StartFollowing sets cur_ and resumes under the same lock. Checking and pausing together
    // keeps a late move of an old session from pausing its successor.
    if (cur_ != l || l->ctx.Done()) return;
    mgr_->Pause();
  }
  log_.Info("migrating to another gateway", "gateway", l->cand.id, "reason", ReasonText(reason),
            "running_tasks", mgr_->Running());
  auto [dc, cancel] = ctx::WithTimeout(l->ctx, c_.drain_timeout);
  const bool idle = mgr_->WaitIdle(dc);
  cancel();
  // The drain wait also ends when the session does, so this case is sorted out before idle is read
  // as a timeout.
  if (l->ctx.Done() || restarting_.load()) return;
  if (!idle) {
    log_.Warn(
        "tasks still running after the drain timeout; their results are sent after the "
        "reconnect");
  }
  l->cancel(ErrMoving);
}

// The fetch runs without the lock, on a copy of the remembered list. The generation taken with the
// copy shows afterwards whether a refresh stored another list meanwhile; a full answer from the
// center is stored in either case.
std::pair<proto::Bootstrap, std::string> Agent::NextBootstrap(const ctx::Context& c) {
  proto::Bootstrap remembered;
  uint64_t gen = 0;
  {
    std::lock_guard lock(reg_mu_);
    remembered = boot_;
    gen = boot_gen_;
  }
  auto [list, origin] = BootstrapWithFallbacks(c, remembered);
  std::string min = (origin == kFromCenter || origin == kFromCenterEmpty) ? list.min_agent_version
                                                                          : std::string();
  std::lock_guard lock(reg_mu_);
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
  // A list from memory leaves the flag alone, as it is the list the flag already describes.
  if (origin != kFromMemory) boot_synced_ = false;
  return {std::move(list), min};
}

std::shared_ptr<Live> Agent::NewLive(const ctx::Context& c, const gwselect::Candidate& cand) {
  auto [lc, cancel] = ctx::WithCancelCause(c);
  return std::make_shared<Live>(cand, lc, cancel);
}

void Agent::StartFollowing(const std::shared_ptr<Live>& l, const std::string& rev) {
  {
    std::lock_guard lock(reg_mu_);
    cur_ = l;
    mgr_->Resume();
  }
  Spawn([this, l] { Follow(l); });
  Spawn([this, l] { ProbeLoop(l); });
  // Comes after cur_ is set, because the refresh it may request plans for the session found there.
  WelcomeRev(rev);
}

void Agent::StopFollowing(const std::shared_ptr<Live>& l) {
  std::lock_guard lock(reg_mu_);
  // A session that ends late must not clear the one that followed it.
  if (cur_ == l) cur_.reset();
}

void Agent::WelcomeRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(reg_mu_);
    last_rev_ = rev;
    known = known_rev_;
    // Two cases need no refresh: a list fresh from the center with no revision known yet, which
    // takes this one, and a known revision that matches a fresh or synced list. If the revision
    // matches but the list came from a fallback, it is fetched again.
    if ((known_rev_.empty() && boot_fresh_) ||
        (rev == known_rev_ && (boot_fresh_ || boot_synced_))) {
      known_rev_ = rev;
      boot_synced_ = true;
      return;
    }
  }
  if (!known.empty() && known != rev) {
    log_.Info("gateway list changed", "rev", rev, "known", known);
  } else {
    log_.Info("checking the gateway list: the list in use may be out of date", "rev", rev);
  }
  RequestRefresh(true);
}

void Agent::ConfigRev(const std::string& rev) {
  if (rev.empty()) return;
  std::string known;
  {
    std::lock_guard lock(reg_mu_);
    last_rev_ = rev;
    known = known_rev_;
  }
  // Unlike WelcomeRev, this looks at the revision alone and not at where the list in use came
  // from.
  if (known == rev) return;
  log_.Info("gateway list changed", "rev", rev, "known", known);
  RequestRefresh(true);
}

bool Agent::SessionMigrated(const ctx::Context& c, const Live& l, const Error& err) {
  if (c.Done()) return false;
  // A RemoteError outranks the move: such an end does not count as a migration even if ErrMoving
  // was the cause.
  return errors::Is(l.ctx.Cause(), ErrMoving) && !errors::As<session::RemoteError>(err);
}

bool Agent::Connected() {
  std::lock_guard lock(reg_mu_);
  // cur_ can still point to an ended session until StopFollowing runs, so its context is tested
  // too.
  return cur_ && !cur_->ctx.Done();
}

}  // namespace velmar::agent::detail
