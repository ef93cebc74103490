// One session attempt as the agent's loops see it: its candidate and context, the latest move
// decision of a list refresh, and the signal that a refresh finished.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "runtime/agent/move.h"
#include "runtime/gwselect/gwselect.h"

namespace velmar::agent::detail {

// The cancellation cause of a planned move to another gateway.
inline const Error& ErrMoving = errors::Sentinel("agent: moving to another gateway");

struct Live {
  Live(gwselect::Candidate c, ctx::Context lc, ctx::CancelCauseFunc cf);
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  // A session attempt under c, cancellable with a cause.
  static std::shared_ptr<Live> New(const ctx::Context& c, const gwselect::Candidate& cand);

  // A refresh has finished (nothing happens when one is already signalled).
  void RefreshDone();
  // Replaces a decision still waiting by this one.
  void Plan(MoveReason r);

  // What a wait took: the decision and the refresh signal, both cleared; ended when ctx ended.
  struct Signals {
    bool ended = false;
    std::optional<MoveReason> plan;
    bool refreshed = false;
  };
  // Waits for a decision, a refresh signal or the end of ctx, at most d on clk (no bound when
  // absent), and takes what arrived.
  Signals Wait(const clock::Clock& clk, std::optional<std::chrono::nanoseconds> d);
  // The decision waiting, if any, without taking it.
  std::optional<MoveReason> Planned();
  bool Refreshed();

  const gwselect::Candidate cand;
  const ctx::Context ctx;
  const ctx::CancelCauseFunc cancel;

 private:
  // Guards what follows (order: README.md).
  std::mutex mu_;               // the session lock
  std::condition_variable cv_;  // plan_, refreshed_ or the end of ctx
  ctx::CancelFunc wake_;        // ends a clock wait in progress
  std::optional<MoveReason> plan_;
  bool refreshed_ = false;
  ctx::Registration on_end_;  // last: stopped before the rest goes
};

}  // namespace velmar::agent::detail
