/*
 * Drives WaitClock with a fake clock and scripted kernel and confirm callbacks, so that minutes of
 * waiting take no real time. The fixture holds the shared state: Options() builds settings whose
 * callbacks read and count in it, and a test adjusts that state, runs WaitClock and checks the
 * result, the calls made and the fake time elapsed. The last test pauses on the system clock
 * instead, to see that cancellation interrupts a pause in progress.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clockcheck/clockcheck.h"

namespace velmar::clockcheck {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;
using sysinfo::TimeFloor;

WallTime At(int y, unsigned m, unsigned d, std::chrono::seconds tod = 0s) {
  return WallTime(sys_days{year{y} / m / d}) + tod;
}

// A clock whose pauses return at once, moving the monotonic reading by the pause; the wall
// reading follows it.
struct PausingClock : clock::Clock {
  // The wall reading is derived from the monotonic one, so moving mono alone advances both.
  clock::Time Now() const override { return {wall + (mono - MonoTime{}), mono}; }
  bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const override {
    // Counted before the context is checked, so a pause refused by cancellation counts too.
    ++pauses;
    if (c.Done()) return true;
    mono += d;
    return false;
  }
  // Mutable because Now and Wait are const, yet Wait has to advance the time. The start lies a day
  // past the floor, so the clock is plausible unless a test moves it.
  mutable WallTime wall = TimeFloor + 24h;  // wall time at mono zero
  mutable MonoTime mono{};
  mutable int pauses = 0;
};

// A scripted host for WaitClock: the pausing clock and recorders for the kernel checks and
// confirmation attempts.
class WaitClockTest : public ::testing::Test {
 protected:
  WaitOptions Options() {
    WaitOptions o;
    o.floor = TimeFloor;
    o.require_kernel_sync = true;
    // Reads the fixture at each call, not when the options are built, so a test may change
    // kernel_ok_ or kernel_err_ after calling Options(). An error set in kernel_err_ takes
    // precedence over kernel_ok_.
    o.kernel_synced = [this]() -> Result<bool> {
      ++kernel_calls_;
      if (kernel_err_) return Fail(kernel_err_);
      return kernel_ok_;
    };
    o.clock = clk_;
    return o;
  }
  // Seconds since the start of the fake clock.
  double Elapsed() const { return std::chrono::duration<double>(mono_.time_since_epoch()).count(); }

  // Must stay declared before the references below, which bind to its fields in declaration order.
  std::shared_ptr<PausingClock> clk_ = std::make_shared<PausingClock>();
  WallTime& wall_ = clk_->wall;
  MonoTime& mono_ = clk_->mono;
  int& pauses_ = clk_->pauses;
  // Unsynced by default, so a test that sets nothing else depends on confirm or runs to the
  // deadline.
  bool kernel_ok_ = false;
  Error kernel_err_;
  int kernel_calls_ = 0;
};

// A synced kernel settles the matter in the first pass, so the confirm callback stays unused
// although it is set.
TEST_F(WaitClockTest, SyncedKernelSucceedsAtOnce) {
  kernel_ok_ = true;
  WaitOptions o = Options();
  int confirms = 0;
  o.confirm = [&](const ctx::Context&) {
    ++confirms;
    return Error();
  };
  o.wait = 10min;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
  EXPECT_EQ(kernel_calls_, 1);
  EXPECT_EQ(confirms, 0);
  EXPECT_EQ(pauses_, 0);
}

// Shows that the kernel is not even asked when its answer is not required.
TEST_F(WaitClockTest, PlausibleClockSufficesWithoutKernelRequirement) {
  WaitOptions o = Options();
  o.require_kernel_sync = false;
  o.wait = 10min;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
  EXPECT_EQ(kernel_calls_, 0);
}

// The clock is past the floor here, so the failed check alone does not stand in the way of
// success.
TEST_F(WaitClockTest, FailingKernelCheckLapsesTheRequirement) {
  kernel_err_ = errors::New("adjtimex: operation not permitted");
  WaitOptions o = Options();
  o.wait = 10min;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
  EXPECT_EQ(kernel_calls_, 1);
}

// Passes run at 0, 2, 4, 6, 8 and 10 s with five pauses between them, so the reported reading is
// 10 s after the start. The kernel's failure must be reachable as a payload while the error still
// wraps ErrClockNotConfirmed.
TEST_F(WaitClockTest, ClockBehindUntilDeadlineWithFailingKernel) {
  wall_ = At(2025, 3, 1, 10h);
  kernel_err_ = errors::New("adjtimex: no such device");
  WaitOptions o = Options();
  o.wait = 10s;
  o.poll = 2s;
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrClockNotConfirmed));
  const KernelCheckFailed* k = errors::As<KernelCheckFailed>(err);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->err.SameAs(kernel_err_));
  EXPECT_EQ(err.Message(),
            "sysinfo: clock not confirmed; continuing anyway (clock 2025-03-01T10:00:10Z is "
            "before floor 2026-12-01T00:00:00Z; kernel sync check failed and is no longer "
            "required): adjtimex: no such device");
  EXPECT_EQ(kernel_calls_, 1);  // never asked again
  EXPECT_EQ(pauses_, 5);
}

TEST_F(WaitClockTest, ClockThatBecomesPlausibleSucceeds) {
  // The passes at 0, 2 and 4 s read 5, 3 and 1 s before the floor; the one at 6 s is the first
  // past it.
  wall_ = TimeFloor - 5s;
  kernel_ok_ = true;
  WaitOptions o = Options();
  o.wait = 1min;
  o.poll = 2s;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
  EXPECT_EQ(Elapsed(), 6);
}

TEST_F(WaitClockTest, ConfirmationScheduleAndReport) {
  WaitOptions o = Options();
  std::vector<double> attempts;
  o.confirm = [&](const ctx::Context& c) {
    attempts.push_back(Elapsed());
    // The caller's context has no deadline, so this one comes from WaitClock.
    EXPECT_TRUE(c.Deadline().has_value());
    return errors::Errorf("center: attempt {}", attempts.size());
  };
  // Poll and max_retry keep their defaults of 2 s and 30 s. The attempt at 0 makes the next due at
  // 5, which the pass at 6 serves; then 6 + 10 = 16, 16 + 20 = 36, 36 + 30 = 66 and 96. The next
  // would be due at 126, past the deadline.
  o.wait = 100s;
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrClockNotConfirmed));
  EXPECT_EQ(errors::As<KernelCheckFailed>(err), nullptr);
  // 5, 10, 20, 30, 30 s after each attempt, on the 2 s grid of the passes.
  EXPECT_THAT(attempts, ::testing::ElementsAre(0, 6, 16, 36, 66, 96));
  EXPECT_EQ(err.Message(),
            "sysinfo: clock not confirmed; continuing anyway (kernel reports the clock unsynced; "
            "not confirmed: center: attempt 6)");
}

TEST_F(WaitClockTest, ShortMaxRetryCapsTheSchedule) {
  WaitOptions o = Options();
  std::vector<double> attempts;
  o.confirm = [&](const ctx::Context&) {
    attempts.push_back(Elapsed());
    return errors::New("no");
  };
  // Below the usual first gap of 5 s, so every gap is 3 s. After the attempt at 9 the next is due
  // at 12, beyond the wait of 10 s.
  o.max_retry = 3s;
  o.poll = 1s;
  o.wait = 10s;
  ASSERT_TRUE(WaitClock(ctx::Background(), o));
  EXPECT_THAT(attempts, ::testing::ElementsAre(0, 3, 6, 9));
}

// The first attempt fails at 0 s and the second starts at 6 s. The second's error must not replace
// the 503, which tells more about the center.
TEST_F(WaitClockTest, AttemptCutByDeadlineKeepsEarlierError) {
  WaitOptions o = Options();
  int n = 0;
  o.confirm = [&](const ctx::Context&) {
    if (++n == 1) return errors::New("center: 503");
    // Moves only the fake clock; the cut shows in the monotonic reading, not in a real timer.
    mono_ += 1h;  // this attempt runs into the deadline
    return errors::New("center: deadline");
  };
  o.wait = 20s;
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::EndsWith("not confirmed: center: 503)"));
  EXPECT_EQ(n, 2);
}

// With no earlier answer to keep, the error of the cut attempt is reported rather than none.
TEST_F(WaitClockTest, AttemptCutByDeadlineIsKeptWhenItIsTheOnlyOne) {
  WaitOptions o = Options();
  o.confirm = [&](const ctx::Context&) {
    mono_ += 1h;
    return errors::New("center: deadline");
  };
  o.wait = 20s;
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::EndsWith("not confirmed: center: deadline)"));
}

TEST_F(WaitClockTest, ConfirmationSucceedsLater) {
  WaitOptions o = Options();
  int n = 0;
  o.confirm = [&](const ctx::Context&) { return ++n < 3 ? errors::New("not yet") : Error(); };
  o.wait = 10min;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
  EXPECT_EQ(n, 3);
  // Attempts fall at 0, 6 and 16 s, and the third succeeds.
  EXPECT_EQ(Elapsed(), 16);
}

TEST_F(WaitClockTest, NoConfirmationWhileBehind) {
  // An hour behind cannot be made up within a wait of 30 s, so each pass sees an implausible
  // clock. The confirm callback would succeed, which makes n == 0 the proof that it was not asked.
  wall_ = TimeFloor - 1h;
  WaitOptions o = Options();
  int n = 0;
  o.confirm = [&](const ctx::Context&) {
    ++n;
    return Error();
  };
  o.wait = 30s;
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(n, 0);
  EXPECT_THAT(err.Message(),
              ::testing::HasSubstr("is before floor 2026-12-01T00:00:00Z; kernel reports the "
                                   "clock unsynced)"));
}

TEST_F(WaitClockTest, ZeroWaitIsOnePass) {
  WaitOptions o = Options();
  Error err = WaitClock(ctx::Background(), o);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "sysinfo: clock not confirmed; continuing anyway (kernel reports the clock unsynced)");
  EXPECT_EQ(kernel_calls_, 1);
  EXPECT_EQ(pauses_, 0);

  // A negative wait also means one pass, and that pass can still succeed.
  kernel_ok_ = true;
  o.wait = -5s;
  EXPECT_FALSE(WaitClock(ctx::Background(), o));
}

// The cancellation reaches the attempt through its parent context. WaitClock must then return the
// caller's error and drop the attempt's own "aborted".
TEST_F(WaitClockTest, CallerCancellationDuringConfirmation) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  WaitOptions o = Options();
  o.confirm = [&, cancel = cancel](const ctx::Context& attempt) {
    cancel();
    EXPECT_TRUE(attempt.Done());
    return errors::New("center: aborted");
  };
  o.wait = 10min;
  Error err = WaitClock(c, o);
  EXPECT_TRUE(errors::Is(err, ctx::Canceled));
  EXPECT_FALSE(errors::Is(err, ErrClockNotConfirmed));
}

// With the real pause: a cancellation ends the wait at once instead of after the poll interval.
TEST(WaitClock, CancellationEndsTheRealPause) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Atomic because the test thread sets it while the cancelling thread polls it.
  std::atomic<bool> checked{false};
  WaitOptions o;
  o.floor = TimeFloor;
  // The system clock, read as if it were set an hour before the floor.
  struct Behind : clock::Clock {
    clock::Time Now() const override {
      clock::Time t = clock::SystemClock().Now();
      // Fixes the wall reading before the floor while the monotonic part stays real, so WaitClock
      // cannot succeed and goes on to the pause.
      t.wall = TimeFloor - 1h;
      return t;
    }
    bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const override {
      return clock::SystemClock().Wait(c, d);
    }
  };
  o.clock = std::make_shared<Behind>();
  // Far longer than the one-minute bound checked below, so only an interrupted pause can pass the
  // test.
  o.poll = 1h;
  o.wait = 10h;
  o.require_kernel_sync = true;
  o.kernel_synced = [&]() -> Result<bool> {
    // Holds the cancellation back until the first pass has begun. Whether it lands just before the
    // pause or during it, the result must be the same.
    checked = true;
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  std::jthread canceller([&, cancel = cancel] {
    while (!checked) std::this_thread::yield();
    cancel();
  });
  Error err = WaitClock(c, o);
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
  EXPECT_FALSE(errors::Is(err, ErrClockNotConfirmed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

}  // namespace
}  // namespace velmar::clockcheck
