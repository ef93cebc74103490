#include "base/clock/clock.h"

namespace velmar::clock {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

Time Time::FromUnixMillis(int64_t ms) {
  return FromWall(system_clock::time_point(std::chrono::milliseconds(ms)));
}

int64_t Time::UnixMillis() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

int64_t Time::UnixNanos() const {
  return std::chrono::duration_cast<nanoseconds>(wall.time_since_epoch()).count();
}

Time Time::Add(nanoseconds d) const {
  Time t{wall + std::chrono::duration_cast<system_clock::duration>(d), mono};
  if (t.mono) *t.mono += d;
  return t;
}

nanoseconds Sub(const Time& a, const Time& b) {
  if (a.mono && b.mono) return *a.mono - *b.mono;
  return std::chrono::duration_cast<nanoseconds>(a.wall - b.wall);
}

namespace {

class RealClock : public Clock {
 public:
  Time Now() const override { return Time{system_clock::now(), steady_clock::now()}; }
  bool Wait(const ctx::Context& c, nanoseconds d) const override { return c.Wait(d); }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed, so threads still running at exit can read it.
  static const RealClock* clock = new RealClock;
  return *clock;
}

std::shared_ptr<const Clock> SystemClockPtr() {
  return std::shared_ptr<const Clock>(std::shared_ptr<void>(), &SystemClock());
}

FakeClock::FakeClock(system_clock::time_point wall)
    : wall_(wall), mono_(steady_clock::time_point(std::chrono::hours(1000))) {}

Time FakeClock::Now() const {
  std::lock_guard l(mu_);
  return Time{wall_, mono_};
}

bool FakeClock::Wait(const ctx::Context& c, nanoseconds d) const {
  if (c.Done() || d <= nanoseconds::zero()) return c.Done();
  // Declared before the lock, so the lock is released first: Stop() may wait for a callback that
  // is taking it.
  ctx::Registration wake = ctx::AfterFunc(c, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  const steady_clock::time_point target =
      mono_ > steady_clock::time_point::max() - d ? steady_clock::time_point::max() : mono_ + d;
  ++waiters_;
  auto entry = targets_.insert(target);
  cv_.notify_all();
  cv_.wait(l, [&] { return c.Done() || mono_ >= target; });
  targets_.erase(entry);
  --waiters_;
  cv_.notify_all();
  return c.Done();
}

void FakeClock::Advance(nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += std::chrono::duration_cast<system_clock::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

void FakeClock::AdvanceWall(nanoseconds d) {
  std::lock_guard l(mu_);
  wall_ += std::chrono::duration_cast<system_clock::duration>(d);
}

void FakeClock::SetWall(system_clock::time_point t) {
  std::lock_guard l(mu_);
  wall_ = t;
}

void FakeClock::AdvanceMono(nanoseconds d) {
  std::lock_guard l(mu_);
  mono_ += d;
  cv_.notify_all();
}

size_t FakeClock::Waiters() const {
  std::lock_guard l(mu_);
  return waiters_;
}

std::optional<nanoseconds> FakeClock::UntilNextWake() const {
  std::lock_guard l(mu_);
  if (targets_.empty()) return std::nullopt;
  return std::max(*targets_.begin() - mono_, nanoseconds::zero());
}

bool FakeClock::AwaitWaiters(size_t n, nanoseconds limit) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return waiters_ >= n; });
}

}  // namespace velmar::clock
