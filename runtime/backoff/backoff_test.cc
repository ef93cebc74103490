/*
 * Checks retry delays, their random spread and the wait that a context can cut short. Tests that
 * need exact numbers replace the random source with a fixed value, so a delay becomes a known
 * fraction of its bound and no time passes. The default source is checked only by range and
 * variety. The Sleep tests use the real clock, with wide limits where a slow machine could disturb
 * them.
 */
#include "runtime/backoff/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace velmar::backoff {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The bounds behind successive delays: with a source giving 0 each delay is exactly half its
// bound.
std::vector<nanoseconds> Bounds(Backoff b, int n) {
  // Works on a copy, so the caller's source and attempt count stay as they were. Doubling recovers
  // the bound only when it is an even number of nanoseconds, since Next halves with integer
  // division.
  b.rand = [] { return 0.0; };
  std::vector<nanoseconds> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next() * 2);
  return out;
}

TEST(Backoff, BoundsDoubleUpToMax) {
  struct Case {
    nanoseconds min, max;
    std::vector<nanoseconds> want;
  };
  // A min of 0 or less counts as 1 s, and a max below min is raised to it. In the first row 256 s
  // is more than half of 300 s, so the next step goes straight to the cap rather than to 512 s.
  const Case cases[] = {
      {1s, 5min, {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s, 300s}},
      {0s, 1min, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {-3s, 3s, {1s, 2s, 3s, 3s}},
      {10s, 1s, {10s, 10s, 10s}},
      {10s, 0s, {10s, 10s}},
      {100ms, 250ms, {100ms, 200ms, 250ms, 250ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min.count() << " " << c.max.count());
    Backoff b;
    b.min = c.min;
    b.max = c.max;
    EXPECT_EQ(Bounds(b, static_cast<int>(c.want.size())), c.want);
  }
}

TEST(Backoff, DelaysLieInTheUpperHalf) {
  for (double r : {0.0, 0.25, 0.5, 0.999999, std::nextafter(1.0, 0.0)}) {
    SCOPED_TRACE(r);
    Backoff b;
    b.min = 1s;
    b.max = 5min;
    b.rand = [r] { return r; };
    nanoseconds bound = 1s;
    for (int i = 0; i < 12; ++i) {
      nanoseconds d = b.Next();
      EXPECT_GE(d, bound / 2);
      EXPECT_LT(d, bound);
      // Half the bound plus r times the other half: 1/2 + 0.5/2 = 3/4, and for r = 0.25 below 1/2
      // + 0.25/2 = 5/8.
      if (r == 0.5) {
        EXPECT_EQ(d, bound * 3 / 4);
      }
      if (r == 0.25) {
        EXPECT_EQ(d, bound * 5 / 8);
      }
      bound = std::min<nanoseconds>(bound * 2, 5min);
    }
  }
}

TEST(Backoff, SourceOutsideItsRangeStaysInBounds) {
  // Negative values and NaN are taken as 0 and give 500 ms; 1 and above are taken as the largest
  // double below 1, which stays under 1 s.
  for (double r : {-1.0, 1.0, 7.5, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(r);
    Backoff b;
    b.min = 1s;
    b.rand = [r] { return r; };
    nanoseconds d = b.Next();
    EXPECT_GE(d, 500ms);
    EXPECT_LT(d, 1s);
  }
}

TEST(Backoff, ResetStartsOver) {
  Backoff b;
  b.min = 1s;
  b.max = 1h;
  b.rand = [] { return 0.0; };
  for (int i = 0; i < 5; ++i) b.Next();
  // The five calls before used the bounds 1, 2, 4, 8 and 16 s; this one has 32 s, and a source of
  // 0 gives half of it.
  EXPECT_EQ(b.Next(), 16s);
  b.Reset();
  EXPECT_EQ(b.Next(), 500ms);
  EXPECT_EQ(b.Next(), 1s);
}

// The count stops at 62 doublings, so even the widest range neither overflows nor grows further.
TEST(Backoff, AttemptCountSaturates) {
  Backoff b;
  b.min = 1ns;
  b.max = nanoseconds::max();
  b.rand = [] { return 0.0; };
  nanoseconds last{};
  for (int i = 0; i < 1000; ++i) last = b.Next();
  // 62 doublings of 1 ns give a bound of 2^62 ns, still below the maximum, and half of that is
  // 2^61.
  EXPECT_EQ(last, nanoseconds(int64_t{1} << 61));

  Backoff capped;
  capped.min = 1s;
  capped.max = 5min;
  capped.rand = [] { return std::nextafter(1.0, 0.0); };
  for (int i = 0; i < 1000; ++i) EXPECT_LT(capped.Next(), 5min);
}

TEST(Backoff, DefaultSourceSpreadsDelays) {
  Backoff b;
  b.min = 1s;
  b.max = 1s;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = b.Next();
    ASSERT_GE(d, 500ms);
    ASSERT_LT(d, 1s);
    seen.insert(d.count());
  }
  // A constant source would leave one value. Among 500 million possible delays repeats are rare,
  // so 150 leaves a wide margin.
  EXPECT_GT(seen.size(), 150u);
}

TEST(UniformRandom, InRangeFromManyThreads) {
  std::atomic<bool> bad{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        double r = UniformRandom();
        // Written as a negation so that NaN, which fails every comparison, also counts as bad.
        if (!(r >= 0 && r < 1)) bad = true;
      }
    });
  }
  // Destroying the jthreads joins them, so the flag is read only after the last draw.
  threads.clear();
  EXPECT_FALSE(bad);
}

TEST(Sleep, EndedContextReturnsAtOnce) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  Error err = Sleep(c, 1h);
  EXPECT_TRUE(errors::Is(err, ctx::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

TEST(Sleep, FullWaitGivesNothing) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Sleep(ctx::Background(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(Sleep(ctx::Background(), 0ns));
}

TEST(Sleep, DeadlineAndCancelInterrupt) {
  auto [timed, stop] = ctx::WithTimeout(ctx::Background(), 10ms);
  EXPECT_TRUE(errors::Is(Sleep(timed, 1h), ctx::DeadlineExceeded));

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The cancel may come before Sleep starts or during its wait; both must end in Canceled.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_TRUE(errors::Is(Sleep(c, 1h), ctx::Canceled));
}

}  // namespace
}  // namespace velmar::backoff
