/*
 * Carries the results of a list refresh to the loop that waits on a session. RefreshDone and Plan
 * store their signal under mu_ and wake both kinds of wait: the unbounded one on cv_ and the
 * bounded one on a clock, through wake_. A signal stored before Wait starts is kept until a Wait
 * takes it. There is one wake_ slot, so one bounded Wait may run at a time.
 */
#include "runtime/agent/live.h"

namespace velmar::agent::detail {

Live::Live(gwselect::Candidate c, ctx::Context lc, ctx::CancelCauseFunc cf)
    : cand(std::move(c)), ctx(std::move(lc)), cancel(std::move(cf)) {
  on_end_ = ctx::AfterFunc(ctx, [this] {
    // Taking mu_ keeps the notification from falling between a waiter's check of ctx and its
    // sleep, where it would be missed.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

std::shared_ptr<Live> Live::New(const ctx::Context& c, const gwselect::Candidate& cand) {
  auto [lc, cancel] = ctx::WithCancelCause(c);
  return std::make_shared<Live>(cand, lc, cancel);
}

void Live::RefreshDone() {
  ctx::CancelFunc wake;
  {
    std::lock_guard lock(mu_);
    refreshed_ = true;
    cv_.notify_all();
    wake = wake_;
  }
  if (wake) wake();
}

void Live::Plan(MoveReason r) {
  ctx::CancelFunc wake;
  {
    std::lock_guard lock(mu_);
    plan_ = r;
    cv_.notify_all();
    wake = wake_;
  }
  if (wake) wake();
}

Live::Signals Live::Wait(const clock::Clock& clk, std::optional<std::chrono::nanoseconds> d) {
  // Ends the clock wait's context once mu_ is released (declared before the lock).
  struct Release {
    ctx::CancelFunc fn;
    ~Release() {
      if (fn) fn();
    }
  } release;
  std::unique_lock lock(mu_);
  auto ready = [&] { return ctx.Done() || plan_ || refreshed_; };
  if (!d) {
    cv_.wait(lock, ready);
  } else if (!ready()) {
    // The clock's wait ends with the context it is given, so a signal ends it through one.
    auto [wc, wake] = ctx::WithCancel(ctx);
    // mu_ has been held since ready() was checked, so a later signal is certain to find this
    // function.
    wake_ = wake;
    release.fn = wake;
    lock.unlock();
    clk.Wait(wc, *d);
    lock.lock();
    wake_ = nullptr;
  }
  Signals s;
  s.ended = ctx.Done();
  if (s.ended) return s;
  s.plan = plan_;
  plan_.reset();
  s.refreshed = refreshed_;
  refreshed_ = false;
  return s;
}

std::optional<MoveReason> Live::Planned() {
  std::lock_guard lock(mu_);
  return plan_;
}

bool Live::Refreshed() {
  std::lock_guard lock(mu_);
  return refreshed_;
}

}  // namespace velmar::agent::detail
