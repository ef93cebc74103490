// Time readings that carry both the wall clock and the monotonic clock, and the injectable Clock
// that gives them.
//
// Durations between two readings come from the monotonic parts, so a wall clock that is set
// while the agent runs does not distort them. Readings made from a Unix time (a center's Date,
// a stored timestamp) have no monotonic part and fall back to the wall clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/ctx/ctx.h"

namespace velmar::clock {

struct Time {
  std::chrono::system_clock::time_point wall{};
  std::optional<std::chrono::steady_clock::time_point> mono;

  // A reading with no monotonic part.
  static Time FromWall(std::chrono::system_clock::time_point t) { return Time{t, std::nullopt}; }
  static Time FromUnixMillis(int64_t ms);

  // The wall clock as Unix milliseconds (rounded down) and nanoseconds.
  int64_t UnixMillis() const;
  int64_t UnixNanos() const;

  // Both parts moved by d.
  Time Add(std::chrono::nanoseconds d) const;

  // The same wall time without its monotonic part (for times stored or sent elsewhere).
  Time WallOnly() const { return FromWall(wall); }

  // True for the unset reading (Unix epoch, no monotonic part).
  bool IsZero() const { return !mono && wall == std::chrono::system_clock::time_point{}; }
};

// a - b: from the monotonic parts when both have one, else from the wall clock.
std::chrono::nanoseconds Sub(const Time& a, const Time& b);

// a < b by the same rule as Sub.
inline bool Before(const Time& a, const Time& b) { return Sub(a, b).count() < 0; }

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;

  // Blocks until d has passed on this clock's monotonic reading or c ends; true when c ended.
  virtual bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const = 0;
};

// The process-wide real clock.
const Clock& SystemClock();

// The same clock as a shared handle, the form in which components take their clock. The handle
// owns nothing (the clock lives for the whole process), and .get() == &SystemClock(), so a
// component may still tell the real clock apart from an injected one.
std::shared_ptr<const Clock> SystemClockPtr();

// c, or SystemClockPtr() when c is null: the default of every clock option.
inline std::shared_ptr<const Clock> OrSystem(std::shared_ptr<const Clock> c) {
  return c ? std::move(c) : SystemClockPtr();
}

// A clock for tests: it stands still until told to move. Thread-safe; moving the monotonic
// reading wakes the waits it has reached.
class FakeClock : public Clock {
 public:
  // Starts at wall (by default 2026-01-01T00:00:00Z) with a non-zero monotonic reading.
  explicit FakeClock(std::chrono::system_clock::time_point wall = kDefaultStart);

  Time Now() const override;
  bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const override;

  // Moves both readings (time passing).
  void Advance(std::chrono::nanoseconds d);
  // Moves or sets only the wall reading (the clock being set; durations do not change).
  void AdvanceWall(std::chrono::nanoseconds d);
  void SetWall(std::chrono::system_clock::time_point t);
  // Moves only the monotonic reading.
  void AdvanceMono(std::chrono::nanoseconds d);

  // The number of Wait calls blocked right now.
  size_t Waiters() const;

  // How far the monotonic reading is from the end of the earliest blocked Wait (zero when one
  // has ended but not yet returned); absent when none is blocked. Advancing by it wakes exactly
  // the next waiter, so a test can walk a loop through its waits without overshooting.
  std::optional<std::chrono::nanoseconds> UntilNextWake() const;

  // Blocks until at least n Wait calls are blocked, so a test can move the clock knowing that
  // the code under test already waits; false when that did not happen within limit (real time).
  bool AwaitWaiters(size_t n, std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;

  static constexpr std::chrono::system_clock::time_point kDefaultStart{
      std::chrono::seconds(1767225600)};

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // signalled when the time moves or the waiters change
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point mono_;
  mutable size_t waiters_ = 0;
  mutable std::multiset<std::chrono::steady_clock::time_point> targets_;  // of blocked waits
};

}  // namespace velmar::clock
