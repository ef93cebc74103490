// Timer wake-up lateness and sleep overshoot.
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <vector>

#include "runtime/perf/internal.h"

namespace velmar::perf::detail {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A clock coarser than this cannot tell a timer's lateness apart from its own steps.
constexpr nanoseconds kFineResolution{100'000};
constexpr std::int64_t kOneMilli = 1'000'000;

// Takes the error number as an argument so that callers read errno right after the failed call,
// before another call can change it.
Error Errno(int err) { return errors::New(std::error_code(err, std::system_category()).message()); }

// Gives nothing when the resolution cannot be read, which MeasureWake treats like a coarse clock.
std::optional<nanoseconds> ClockResolution() {
  timespec ts{};
  if (clock_getres(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  return nanoseconds(std::int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec);
}

// CLOCK_MONOTONIC in nanoseconds: the clock the timer is armed on.
Result<std::int64_t> Monotonic() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return Fail(errors::Errorf("perf: clock: {}", Errno(errno)));
  }
  return std::int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

// Sleeps d (cut short, with the context's error, when c ends) and gives how much longer than d
// the sleep took; negative when it ended early.
Result<std::int64_t> SleepOvershoot(const ctx::Context& c, nanoseconds d) {
  const steady_clock::time_point start = steady_clock::now();
  if (c.Wait(d)) return Fail(c.Err());
  // For d = 1 ms and a sleep of 1.08 ms this gives 80,000 ns.
  return (steady_clock::now() - start - d).count();
}

// Owns one descriptor and closes it on every way out of MeasureWake, early errors included.
// Copying is deleted because two owners would close the same number twice.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { ::close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until the timer fired, or until timeout passed (which still makes a sample), or until c
// ends (its error).
Error WaitTimer(const ctx::Context& c, int fd, nanoseconds timeout) {
  // The end is fixed once, so rounds repeated after a signal use up the same allowance and do not
  // start a new one.
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  for (;;) {
    // ppoll rejects a negative timeout, so time that has already run out becomes 0, which polls
    // once without waiting.
    const nanoseconds left = std::max(deadline - steady_clock::now(), nanoseconds::zero());
    const timespec ts{.tv_sec = static_cast<time_t>(left.count() / kNanosPerSecond),
                      .tv_nsec = static_cast<long>(left.count() % kNanosPerSecond)};
    std::array<pollfd, 2> fds = {pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                 pollfd{.fd = c.FD(), .events = POLLIN, .revents = 0}};
    const int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errorf("perf: read timerfd: {}", Errno(errno));
    // Checked before the timer, so when both are ready the context's error wins and no sample is
    // recorded.
    if (c.Done()) return c.Err();
    // If neither holds, the context's descriptor woke the call although the context has not ended,
    // and the wait goes on.
    if (n == 0 || fds[0].revents != 0) break;
  }
  std::uint64_t expiries = 0;
  // Reading takes the expiry count and makes the descriptor unreadable again. After a timeout
  // there is nothing to read; because the timer is non-blocking this gives EAGAIN, which is
  // accepted, instead of hanging.
  if (::read(fd, &expiries, sizeof expiries) < 0 && errno != EAGAIN) {
    return errors::Errorf("perf: read timerfd: {}", Errno(errno));
  }
  return {};
}

}  // namespace

// Sorts a copy, so the caller's samples keep their order. No samples give 0.
std::int64_t Percentile(std::span<const std::int64_t> samples_ns, double p) {
  if (samples_ns.empty()) return 0;
  std::vector<std::int64_t> sorted(samples_ns.begin(), samples_ns.end());
  std::sort(sorted.begin(), sorted.end());
  const auto n = static_cast<std::int64_t>(sorted.size());
  // Nearest rank, as an index from 0: five samples and p = 0.5 give ceil(2.5) - 1 = 2, the third
  // smallest. The clamp below keeps p = 0, which gives -1, inside the vector.
  const auto rank = static_cast<std::int64_t>(std::ceil(p * static_cast<double>(n))) - 1;
  const std::int64_t ns =
      std::max<std::int64_t>(sorted[std::clamp<std::int64_t>(rank, 0, n - 1)], 0);
  // Rounds up, so any positive lateness counts as at least 1 us. The formula needs ns >= 0, which
  // the max above ensures.
  return (ns + 999) / 1000;
}

double OverOneMsShare(std::span<const std::int64_t> samples_ns) {
  if (samples_ns.empty()) return 0;
  const auto late = std::count_if(samples_ns.begin(), samples_ns.end(),
                                  [](std::int64_t ns) { return ns > kOneMilli; });
  const double share = static_cast<double>(late) / static_cast<double>(samples_ns.size());
  // Keeps four decimals: 7 late samples of 300 are 0.02333..., which becomes 0.0233.
  return std::round(share * 10000) / 10000;
}

// Expects samples >= 0, since the count is cast to an unsigned size for reserve; WithDefaults
// turns anything below 1 into 100.
Result<WakeFigures> MeasureWake(const ctx::Context& c, int samples, nanoseconds gap,
                                const Hooks& hooks) {
  const std::optional<nanoseconds> resolution =
      hooks.clock_resolution ? hooks.clock_resolution() : ClockResolution();
  std::vector<std::int64_t> sleeps;
  sleeps.reserve(static_cast<std::size_t>(samples));

  if (!resolution || *resolution > kFineResolution) {
    for (int i = 0; i < samples; ++i) {
      if (c.Done()) return Fail(c.Err());
      Result<std::int64_t> over = SleepOvershoot(c, gap);
      if (!over) return Fail(over.error());
      sleeps.push_back(*over);
    }
    return WakeFigures{.sleep_p90_us = Percentile(sleeps, 0.9)};
  }

  const int raw = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (raw < 0) return Fail(errors::Errorf("perf: timerfd: {}", Errno(errno)));
  const FD timer(raw);
  std::vector<std::int64_t> late;
  late.reserve(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    if (c.Done()) return Fail(c.Err());
    // Each round takes one sleep and one timer sample in turn, so 100 samples with a gap of 1 ms
    // need at least about 200 ms.
    Result<std::int64_t> over = SleepOvershoot(c, gap);
    if (!over) return Fail(over.error());
    sleeps.push_back(*over);

    Result<std::int64_t> now = Monotonic();
    if (!now) return Fail(now.error());
    // The timer is armed for an absolute moment, so time lost between reading the clock and arming
    // counts towards the lateness and does not shift the target. A zero interval makes it fire
    // once.
    const std::int64_t target = *now + gap.count();
    const itimerspec spec{.it_interval = {},
                          .it_value = {.tv_sec = static_cast<time_t>(target / kNanosPerSecond),
                                       .tv_nsec = static_cast<long>(target % kNanosPerSecond)}};
    if (timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
      return Fail(errors::Errorf("perf: arm timerfd: {}", Errno(errno)));
    }
    // A timer that has not fired a second after its target still yields a sample, of about
    // 1,000,000,000 ns, so a stuck wake-up shows in the figures and does not block the loop.
    if (Error err = WaitTimer(c, timer.get(), gap + std::chrono::seconds(1))) return Fail(err);
    Result<std::int64_t> woke = Monotonic();
    if (!woke) return Fail(woke.error());
    late.push_back(*woke - target);
  }
  return WakeFigures{.wake_us = Percentile(late, 0.5),
                     .wake_p90_us = Percentile(late, 0.9),
                     .wake_p99_us = Percentile(late, 0.99),
                     .sleep_p90_us = Percentile(sleeps, 0.9),
                     .over_1ms_share = OverOneMsShare(late)};
}

}  // namespace velmar::perf::detail
