/*
 * Checks the measurement at two levels: whole runs through Measure and detail::MeasureWith, and
 * the single steps behind them, such as the repeat loop, the percentiles, the final clamping, the
 * handshake and the header parse. Hooks stand in for the clock resolution and the thread's
 * processor-time reading, or run a callback on the worker thread, so those cases do not depend on
 * how fast or busy the machine is. Whole runs otherwise do real work with small options, and their
 * timings are checked for bounds and order instead of exact values.
 */
#include "runtime/perf/perf.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "runtime/perf/internal.h"

namespace velmar::perf {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// On Linux PRIO_PROCESS also accepts a thread id and then reports that one thread's nice value,
// which is what lets a test tell the worker from the main thread.
int NiceOf(pid_t tid) {
  // A nice value of -1 is legitimate and looks the same as getpriority's failure result, so errno
  // has to be cleared before the call and looked at after it.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  EXPECT_EQ(errno, 0);
  return nice;
}

// Small enough to finish quickly, large enough to use every step.
Options Small() {
  // With five wake-up samples both p90 and p99 fall on the largest one (ceil(4.5) and ceil(4.95)
  // are both 5), so these options cannot show the two figures apart.
  return Options{.cpu_runs = 2,
                 .cpu_budget = milliseconds(1),
                 .wake_samples = 5,
                 .gap = microseconds(50),
                 .load1 = [] { return 0.25; }};
}

TEST(Measure, GivesAWellFormedVersion2Record) {
  Result<proto::Perf> p = Measure(ctx::Background(), Small());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(proto::WellFormed(*p));
  EXPECT_EQ(p->v, 2);
  // The expected count comes from the affinity mask, not from the number of processors installed,
  // so the test also holds where the process is confined to some of them.
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(p->cpus, CPU_COUNT(&set));
  EXPECT_EQ(p->load1, 0.25);
  // Even a step that takes less than a microsecond is reported as 1, so 0 here would mean that the
  // step was not timed.
  EXPECT_GE(p->tls_us, 1);
  EXPECT_GE(p->parse_us, 1);
  EXPECT_LE(p->wake_us, p->wake_p90_us);
  EXPECT_LE(p->wake_p90_us, p->wake_p99_us);
}

TEST(Measure, AllZeroOptionsTakeTheDefaults) {
  const Options o = detail::WithDefaults({});
  EXPECT_EQ(o.cpu_runs, 5);
  EXPECT_EQ(o.cpu_budget, milliseconds(150));
  EXPECT_EQ(o.wake_samples, 100);
  EXPECT_EQ(o.gap, milliseconds(1));
  // The default is a callable that gives 0, so code that works on completed options can call load1
  // without checking for an empty function.
  ASSERT_TRUE(o.load1);
  EXPECT_EQ(o.load1(), 0);

  // Negative values take the same path as zero: none of them may reach the sampling loop, where a
  // negative count would turn into a huge reserve size.
  const Options negative = detail::WithDefaults(
      {.cpu_runs = -1, .cpu_budget = nanoseconds(-1), .wake_samples = -3, .gap = nanoseconds(-1)});
  EXPECT_EQ(negative.cpu_runs, 5);
  EXPECT_EQ(negative.cpu_budget, milliseconds(150));
  EXPECT_EQ(negative.wake_samples, 100);
  EXPECT_EQ(negative.gap, milliseconds(1));
}

TEST(Measure, CoarseClockMeasuresOnlyTheSleeps) {
  // Three ways to count as coarse: well above the 100 us limit, unreadable, and just above the
  // limit at 101 us.
  const std::optional<nanoseconds> resolutions[] = {milliseconds(1), std::nullopt,
                                                    microseconds(101)};
  for (const std::optional<nanoseconds>& resolution : resolutions) {
    SCOPED_TRACE(resolution ? resolution->count() : -1);
    detail::Hooks hooks{.clock_resolution = [&] { return resolution; }};
    Result<proto::Perf> p = detail::MeasureWith(ctx::Background(), Small(), hooks);
    ASSERT_TRUE(p) << p.error().Message();
    // On a coarse clock the timer part is skipped and its figures stay 0, while the sleep figure
    // is still taken.
    EXPECT_EQ(p->wake_us, 0);
    EXPECT_EQ(p->wake_p90_us, 0);
    EXPECT_EQ(p->wake_p99_us, 0);
    EXPECT_EQ(p->wake_over_1ms_share, 0);
    // A sleep always overshoots by some nanoseconds, which round up to a microsecond.
    EXPECT_GE(p->sleep_p90_us, 1);
    EXPECT_TRUE(proto::WellFormed(*p));
  }
}

TEST(Measure, CPUWorkRunsOffTheMainThreadAtNice10) {
  // On Linux the main thread's id equals the process id, which the next assertion relies on to
  // show that this test runs on the main thread.
  const pid_t main_tid = gettid();
  ASSERT_EQ(main_tid, getpid()) << "gtest runs tests on the main thread";
  const int main_nice = NiceOf(main_tid);

  pid_t worker_tid = 0;
  int worker_nice = 0;
  // The callback runs on the worker and writes to locals of this test without a lock. That works
  // because MeasureWith waits for the worker before it returns, so the values are read only
  // afterwards.
  detail::Hooks hooks{.on_cpu_worker = [&] {
    worker_tid = gettid();
    worker_nice = NiceOf(worker_tid);
  }};
  Result<proto::Perf> p = detail::MeasureWith(ctx::Background(), Small(), hooks);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_NE(worker_tid, 0);
  EXPECT_NE(worker_tid, main_tid);
  // The worker's nice value is raised to 10 but not lowered: started at 0 it runs at 10, started
  // at 15 it stays at 15.
  EXPECT_EQ(worker_nice, std::max(main_nice, 10));
  // Linux keeps the nice value per thread, so the change on the worker must not show on the
  // calling thread.
  EXPECT_EQ(NiceOf(main_tid), main_nice);
}

TEST(Measure, EndsPromptlyWhenTheContextEnds) {
  // With an hour between samples, only an interrupted wait lets these return.
  Options slow = Small();
  slow.gap = std::chrono::hours(1);
  const std::optional<nanoseconds> coarse = milliseconds(1);
  struct Case {
    const char* name;
    detail::Hooks hooks;
  };
  // Both paths of MeasureWake begin a sample with the context-aware sleep, so with this gap it is
  // that sleep which the deadline cuts short, before any timer is armed.
  const Case cases[] = {{"fine clock", {}},
                        {"coarse clock", {.clock_resolution = [&] { return coarse; }}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [timed, cancel] = ctx::WithTimeout(ctx::Background(), milliseconds(20));
    const auto start = std::chrono::steady_clock::now();
    Result<proto::Perf> p = detail::MeasureWith(timed, slow, c.hooks);
    ASSERT_FALSE(p);
    EXPECT_TRUE(errors::Is(p.error(), ctx::DeadlineExceeded)) << p.error().Message();
    // The bound is far above the 20 ms timeout, to allow for a loaded machine, and far below the
    // one-hour gap, so an uninterrupted wait still fails it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(Measure, CancelledDuringTheCPUPartGivesTheCancellation) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The cancellation comes from the worker thread itself, so the context is live when the
  // measurement starts and ends while the processor part is under way. The init-capture gives the
  // structured binding a name of its own, which compilers that cannot capture such a binding
  // directly also accept.
  detail::Hooks hooks{.on_cpu_worker = [&cancel = cancel] { cancel(); }};
  Result<proto::Perf> p = detail::MeasureWith(c, Small(), hooks);
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ctx::Canceled)) << p.error().Message();
}

TEST(Best, RunsWarmUpThenTimedRunsWithinTheBudget) {
  struct Case {
    const char* name;
    int runs;
    nanoseconds budget;
    int calls;  // the warm-up included
  };
  // One untimed warm-up precedes the timed runs, so five runs make 6 calls. With a budget of 1 ns
  // the first timed run already overspends, yet a second follows: 1 + 2 = 3. A limit of one run
  // takes precedence over that minimum of two: 1 + 1 = 2.
  const Case cases[] = {
      {"all runs", 5, std::chrono::hours(1), 6},
      {"budget spent: still two timed runs", 5, nanoseconds(1), 3},
      {"one run", 1, nanoseconds(1), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Each step takes 400 ns of processor time; real readings would add whatever a busy
    // machine charges the thread.
    std::int64_t cpu_ns = 0;
    // The fake clock moves only when the step runs, so the budget is used up in exact 400 ns
    // portions.
    const detail::Hooks hooks{.thread_cpu = [&] { return cpu_ns; }};
    Result<std::int64_t> us = detail::Best(
        ctx::Background(), Options{.cpu_runs = c.runs, .cpu_budget = c.budget},
        [&] {
          ++calls;
          cpu_ns += 400;
          return Error();
        },
        hooks);
    ASSERT_TRUE(us);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(*us, 1) << "a step of less than a microsecond counts as 1";
  }
}

TEST(Best, StopsAtTheFirstErrorOrEndedContext) {
  const Options o{.cpu_runs = 5, .cpu_budget = std::chrono::hours(1)};
  int calls = 0;
  const Error boom = errors::New("perf: boom");
  // Call 1 is the warm-up, so the error comes from the second timed run. The good first run does
  // not rescue the result: one failure discards the figure.
  Result<std::int64_t> failed =
      detail::Best(ctx::Background(), o, [&] { return ++calls == 3 ? boom : Error(); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), boom));
  EXPECT_EQ(calls, 3);

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The counter is shared with the first half, so it must start again at 0 for the call numbers
  // below to be right.
  calls = 0;
  Result<std::int64_t> cancelled = detail::Best(c, o, [&, &cancel = cancel] {
    // The step that cancels still reports success, so the error can come only from Best looking at
    // the context itself.
    if (++calls == 2) cancel();
    return Error();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), ctx::Canceled));
  EXPECT_EQ(calls, 2) << "no run starts once the context has ended";
}

TEST(Percentile, NearestRankRoundedUpToMicroseconds) {
  std::vector<std::int64_t> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i * 1000);  // unsorted on purpose
  struct Case {
    const char* name;
    std::vector<std::int64_t> ns;
    double p;
    std::int64_t us;
  };
  // The rank is ceil(p * n), counted from 1. For p90 of 3 that is ceil(2.7) = 3, the largest
  // sample, 3000 ns. For p0 it is 0, which is below the first sample and is moved up to it.
  const Case cases[] = {
      {"none", {}, 0.9, 0},
      {"1 ns", {1}, 0.5, 1},
      {"1000 ns", {1000}, 0.5, 1},
      {"1001 ns", {1001}, 0.5, 2},
      {"negative counts as 0", {-5000}, 0.5, 0},
      {"median of 100", hundred, 0.5, 50},
      {"p90 of 100", hundred, 0.9, 90},
      {"p99 of 100", hundred, 0.99, 99},
      {"p0 takes the smallest", hundred, 0, 1},
      {"p90 of 3", {3000, 1000, 2000}, 0.9, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::Percentile(c.ns, c.p), c.us);
  }
}

TEST(Percentile, ShareOverOneMillisecond) {
  std::vector<std::int64_t> three_late(100, 500'000);
  // The late samples are one nanosecond over the limit, and the table below also has samples
  // exactly on it, so together they pin the comparison as strictly greater.
  three_late[0] = three_late[50] = three_late[99] = 1'000'001;
  std::vector<std::int64_t> exactly(100, 1'000'000);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ns;
    double share;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"3 of 100", three_late, 0.03},
      {"exactly 1 ms is not late", exactly, 0},
      {"1 of 3", {2'000'000, 0, 0}, 0.3333},
      {"2 of 3 rounds up", {2'000'000, 2'000'000, 0}, 0.6667},
      {"all", {5'000'000}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles works here because the share is a whole number divided by 10000,
    // for example 3333 / 10000, which gives the same double as the literal 0.3333.
    EXPECT_EQ(detail::OverOneMsShare(c.ns), c.share);
  }
}

TEST(Finish, ClampsAndOrdersTheFigures) {
  // The base is already plausible, with at least one processor, so each case fails or passes on
  // the figure it edits.
  const proto::Perf base{.v = 2, .cpus = 4, .load1 = 0.5};
  struct Case {
    const char* name;
    proto::Perf in;
    proto::Perf want;
  };
  // Builds a record that differs from base only in what edit sets, which keeps the untouched
  // figures at 0 on both the input and the expected side.
  auto with = [&](auto edit) {
    proto::Perf p = base;
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"negative becomes 0",
       with([](proto::Perf& p) { p.tls_us = p.parse_us = p.sleep_p90_us = -7; }), base},
      {"above ten seconds becomes ten seconds", with([](proto::Perf& p) {
         p.tls_us = p.parse_us = p.sleep_p90_us = 20'000'000;
         p.wake_us = p.wake_p90_us = p.wake_p99_us = 99'000'000;
       }),
       with([](proto::Perf& p) {
         p.tls_us = p.parse_us = p.sleep_p90_us = 10'000'000;
         p.wake_us = p.wake_p90_us = p.wake_p99_us = 10'000'000;
       })},
      {"median above p90 raises p90 and p99", with([](proto::Perf& p) {
         // Disorder is mended upwards: the higher percentile is raised to the lower one. From 500,
         // 100, 200 the p90 becomes 500, and then the p99 is raised to that new p90, so the p90
         // has to be settled first.
         p.wake_us = 500;
         p.wake_p90_us = 100;
         p.wake_p99_us = 200;
       }),
       with([](proto::Perf& p) { p.wake_us = p.wake_p90_us = p.wake_p99_us = 500; })},
      {"p99 below p90 is raised", with([](proto::Perf& p) {
         // Only the p99 is out of order here, and the median of 0 below them must stay as it is.
         p.wake_p90_us = 300;
         p.wake_p99_us = 20;
       }),
       with([](proto::Perf& p) { p.wake_p90_us = p.wake_p99_us = 300; })},
      {"NaN share", with([](proto::Perf& p) { p.wake_over_1ms_share = std::nan(""); }), base},
      {"share above 1", with([](proto::Perf& p) { p.wake_over_1ms_share = 1.5; }), base},
      {"negative share", with([](proto::Perf& p) { p.wake_over_1ms_share = -0.1; }), base},
      {"share of 1 stays", with([](proto::Perf& p) { p.wake_over_1ms_share = 1; }),
       with([](proto::Perf& p) { p.wake_over_1ms_share = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<proto::Perf> got = detail::Finish(c.in);
    ASSERT_TRUE(got) << got.error().Message();
    // Each figure is compared by itself so that a failure names it; v, cpus and load1 are not
    // compared.
    EXPECT_EQ(got->tls_us, c.want.tls_us);
    EXPECT_EQ(got->parse_us, c.want.parse_us);
    EXPECT_EQ(got->wake_us, c.want.wake_us);
    EXPECT_EQ(got->wake_p90_us, c.want.wake_p90_us);
    EXPECT_EQ(got->wake_p99_us, c.want.wake_p99_us);
    EXPECT_EQ(got->sleep_p90_us, c.want.sleep_p90_us);
    EXPECT_EQ(got->wake_over_1ms_share, c.want.wake_over_1ms_share);
  }
}

TEST(Finish, RefusesARecordThatIsStillImplausible) {
  // Finish does not mend a processor count of 0, so the record stays implausible and becomes an
  // error. Raising 0 to 1 is the work of ClampCPUs.
  Result<proto::Perf> got = detail::Finish(proto::Perf{.v = 2, .cpus = 0, .tls_us = 3});
  ASSERT_FALSE(got);
  // The whole text is compared, so a field added to the record's printed form, or a change in its
  // order, shows up here.
  EXPECT_EQ(got.error().Message(),
            "perf: measurement out of bounds: {v:2 cpus:0 tls_us:3 parse_us:0 wake_us:0 "
            "wake_p90_us:0 sleep_p90_us:0 load1:0 wake_p99_us:0 wake_over_1ms_share:0}");
}

TEST(Sanitize, ProcessorsAndLoad) {
  EXPECT_EQ(detail::ClampCPUs(8192), 4096);
  EXPECT_EQ(detail::ClampCPUs(0), 1);
  EXPECT_EQ(detail::ClampCPUs(12), 12);
  // The largest finite single-precision value, held in a double. Slightly more than this is still
  // an ordinary double but no longer fits a float, and such a load is replaced by 0, not cut down
  // to the maximum.
  const double max_float = 3.4028234663852886e38;
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {{std::nan(""), 0},
                        {-0.5, 0},
                        {std::numeric_limits<double>::infinity(), 0},
                        {max_float * 1.0000001, 0},
                        {max_float, max_float},
                        {1.5, 1.5}};
  for (const Case& c : cases) EXPECT_EQ(detail::SanitizeLoad(c.in), c.out) << c.in;

  // Runs the whole measurement once to show that the load goes through the same cleaning there,
  // and that a bad reading does not make the call fail.
  Options nan_load = Small();
  nan_load.load1 = [] { return std::nan(""); };
  Result<proto::Perf> p = Measure(ctx::Background(), nan_load);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->load1, 0);
}

TEST(Handshake, SucceedsOnTheFixtureAndFailsWhenAnythingIsAltered) {
  Result<detail::Fixture> fixture = detail::LoadFixture();
  ASSERT_TRUE(fixture) << fixture.error().Message();
  EXPECT_EQ(fixture->flight.size(), 4112u);
  // An Error is true when it holds a failure, so EXPECT_FALSE here asserts success.
  Error ok = fixture->Handshake();
  EXPECT_FALSE(ok) << ok.Message();

  // Flipping one bit keeps the signature's length and changes nothing else, and the changed bytes
  // outlive every fixture that is given them.
  const crypto::Bytes bad_signature = [&] {
    crypto::Bytes b(fixture->signature.begin(), fixture->signature.end());
    b[b.size() - 1] ^= 0x01;
    return b;
  }();
  struct Case {
    const char* name;
    std::function<void(detail::Fixture&)> alter;
    std::string error_start;
  };
  // The expected texts tell which step stopped the handshake: a failed signature check has this
  // package's prefix, while decryption and chain errors arrive with the crypto prefix unchanged.
  const Case cases[] = {
      {"signature", [&](detail::Fixture& f) { f.signature = bad_signature; },
       "perf: fixture signature does not verify"},
      {"sealed flight", [](detail::Fixture& f) { f.flight[100] ^= 0x01; },
       "crypto: aes-gcm: message authentication failed"},
      {"trusted roots", [](detail::Fixture& f) { f.roots = crypto::CertPool(); },
       "crypto: x509: verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters a copy, so that exactly one thing is wrong at a time and the cases do not
    // depend on their order.
    detail::Fixture altered = *fixture;
    c.alter(altered);
    Error err = altered.Handshake();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error_start)) << err.Message();
  }
}

TEST(ParseHeader, AcceptsTheCannedHeadAndNamesWhatIsWrongWithOthers) {
  Error ok = detail::ParseHeader();
  EXPECT_FALSE(ok) << ok.Message();

  // Twelve lines with one name count as a single field, because ParseHead counts distinct names,
  // not lines. The status of 200 is fine, so this head is refused for its field count alone.
  std::string repeated = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 12; ++i) repeated += "X-Same: " + std::to_string(i) + "\r\n";
  repeated += "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string error;  // a prefix of the error text
  };
  // The first two heads parse but have the wrong content; the last two do not parse, one for its
  // status line and one because it ends before the blank line.
  const Case cases[] = {
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "perf: parsed status 404 with 1 header fields"},
      {"one name twelve times", repeated, "perf: parsed status 200 with 1 header fields"},
      {"garbage", "HTTP/1.1 abc\r\n\r\n", "perf: parse response head: "},
      {"cut short", "HTTP/1.1 200 OK\r\nDate: Mon", "perf: parse response head: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = detail::ParseHead(c.head);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
  }
}

}  // namespace
}  // namespace velmar::perf
