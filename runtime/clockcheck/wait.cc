// The wait for a plausible and, when required, confirmed wall clock.

#include <time.h>

#include <string>
#include <vector>

#include "runtime/clockcheck/clockcheck.h"

namespace velmar::clockcheck {

namespace {

using std::chrono::seconds;

// RFC 3339 in UTC without fractional seconds.
std::string RFC3339(WallTime t) {
  // Rounds down even before 1970: half a second before the epoch becomes -1, where a plain cast
  // would give 0.
  time_t secs = static_cast<time_t>(std::chrono::floor<seconds>(t).time_since_epoch().count());
  struct tm tm;
  // A year that does not fit struct tm makes gmtime_r fail; the raw count of seconds is printed
  // then.
  if (gmtime_r(&secs, &tm) == nullptr) return std::to_string(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

}  // namespace

Error WaitClock(const ctx::Context& ctx, const WaitOptions& in) {
  const auto kernel_synced = in.kernel_synced ? in.kernel_synced : sysinfo::KernelSynced;
  const std::shared_ptr<const clock::Clock> clk = clock::OrSystem(in.clock);
  const auto now = [&clk] { return clk->Now().wall; };
  // Readings of the system clock always have a monotonic part; a reading without one stands
  // still rather than jump to the epoch.
  const auto mono = [&clk] { return clk->Now().mono.value_or(MonoTime{}); };
  const auto pause = [&clk](const ctx::Context& c, Duration d) -> Error {
    // Wait gives true when the context ended the pause, and only then is the context's error
    // returned.
    return clk->Wait(c, d) ? c.Err() : Error();
  };
  const Duration max_retry = in.max_retry > Duration(0) ? in.max_retry : seconds(30);
  const Duration poll = in.poll > Duration(0) ? in.poll : seconds(2);
  const MonoTime start = mono();
  const Duration wait = std::max(in.wait, Duration(0));
  // Compares before adding, so a huge wait cannot overflow; it becomes a deadline that is
  // practically never reached.
  const MonoTime deadline = wait < MonoTime::max() - start ? start + wait : MonoTime::max();

  Duration retry = std::min<Duration>(seconds(5), max_retry);
  MonoTime next_attempt = start;
  bool behind = false;
  WallTime last_reading{};
  bool kernel_failed = false;
  Error kernel_err;
  bool kernel_ok = false;
  Error confirm_err;

  for (;;) {
    last_reading = now();
    behind = last_reading < in.floor;
    // Asked even while the clock is behind the floor, so the final text can give both reasons.
    if (in.require_kernel_sync && !kernel_failed) {
      Result<bool> synced = kernel_synced();
      if (synced) {
        kernel_ok = *synced;
      } else {
        // A kernel that cannot tell is not asked again: the requirement lapses.
        kernel_failed = true;
        kernel_err = synced.error();
      }
    }
    if (!behind) {
      if (!in.require_kernel_sync || kernel_failed || kernel_ok) return {};
      // With a wait of 0 the deadline equals start, so a single pass never tries confirm.
      if (in.confirm && mono() < deadline && mono() >= next_attempt) {
        auto [attempt_ctx, cancel] = ctx::WithTimeout(ctx, deadline - mono());
        Error err = in.confirm(attempt_ctx);
        // The monotonic reading is checked too, because an injected clock can pass the deadline
        // while the context's own timer has not run out.
        const bool cut_by_deadline =
            errors::Is(attempt_ctx.Err(), ctx::DeadlineExceeded) || mono() >= deadline;
        cancel();
        // A success counts even if the deadline passed during the attempt.
        if (!err) return {};
        // Checked before the error is recorded: once the caller's context has ended, its error is
        // the answer, not the failed attempt's.
        if (ctx.Done()) return ctx.Err();
        // An attempt cut short by the deadline says less than an earlier real answer.
        if (!(cut_by_deadline && confirm_err)) confirm_err = err;
        // Counted from the end of the attempt, so a slow one pushes the next one back.
        next_attempt = mono() + retry;
        // Doubles without passing max_retry: with 30 s the gaps are 5, 10, 20, then 30, since 20
        // is more than half of 30.
        retry = retry > max_retry / 2 ? max_retry : retry * 2;
      }
    }
    // Tested after the pass, so one pass is certain. The pause is not shortened to the time left:
    // a wait of 5 s with a poll of 2 s makes passes at 0, 2, 4 and 6 s.
    if (mono() >= deadline) break;
    if (Error err = pause(ctx, poll)) return err;
  }

  // The list cannot end up empty: the loop is left either with the clock behind or with a required
  // kernel sync still missing.
  std::vector<std::string> reasons;
  if (behind) {
    reasons.push_back(
        fmt::format("clock {} is before floor {}", RFC3339(last_reading), RFC3339(in.floor)));
  }
  // True here only together with behind, since a failed kernel check lets a plausible clock
  // succeed.
  if (kernel_failed) {
    reasons.emplace_back("kernel sync check failed and is no longer required");
  } else if (in.require_kernel_sync && !kernel_ok) {
    reasons.emplace_back("kernel reports the clock unsynced");
  }
  if (confirm_err) reasons.push_back("not confirmed: " + confirm_err.Message());
  std::string text = fmt::format("{} ({})", ErrClockNotConfirmed, Join(reasons, "; "));
  if (kernel_failed) {
    return errors::Typed(KernelCheckFailed{kernel_err}, text + ": " + kernel_err.Message(),
                         ErrClockNotConfirmed);
  }
  return errors::Wrap(ErrClockNotConfirmed, std::move(text));
}

}  // namespace velmar::clockcheck
