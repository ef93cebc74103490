#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <future>

namespace velmar::clock {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr auto kLong = 10s;

TEST(Time, SubUsesMonotonicPartsOnlyWhenBothHaveThem) {
  FakeClock fake;
  const Time t0 = fake.Now();
  fake.Advance(2s);
  fake.SetWall(fake.Now().wall - 1h);  // the clock is set back while time runs on
  fake.AdvanceMono(500ms);
  const Time t1 = fake.Now();

  struct Case {
    const char* name;
    Time a, b;
    std::chrono::nanoseconds want;
  };
  const Case cases[] = {
      {"both monotonic", t1, t0, 2500ms},
      {"reversed", t0, t1, -2500ms},
      {"later lacks monotonic", t1.WallOnly(), t0, 2s - 1h},
      {"earlier lacks monotonic", t1, t0.WallOnly(), 2s - 1h},
  };
  for (const auto& c : cases) EXPECT_EQ(Sub(c.a, c.b), c.want) << c.name;
  EXPECT_TRUE(Before(t0, t1));
  EXPECT_FALSE(Before(t0.WallOnly(), t1.WallOnly()));
}

TEST(Time, UnixReadingsAndAdd) {
  struct Case {
    system_clock::time_point wall;
    int64_t millis;
  };
  const Case cases[] = {
      {system_clock::time_point(1767225600123456789ns), 1767225600123},
      {system_clock::time_point(0ns), 0},
      {system_clock::time_point(-1ns), -1},  // rounds down, not towards zero
      {system_clock::time_point(-1000000ns), -1},
  };
  for (const auto& c : cases) {
    Time t = Time::FromWall(c.wall);
    EXPECT_EQ(t.UnixMillis(), c.millis) << c.wall.time_since_epoch().count();
    EXPECT_EQ(t.UnixNanos(), c.wall.time_since_epoch().count());
  }
  EXPECT_EQ(Time::FromUnixMillis(-1500).UnixMillis(), -1500);
  EXPECT_FALSE(Time::FromUnixMillis(5).mono.has_value());

  FakeClock fake;
  Time t = fake.Now();
  Time later = t.Add(90s);
  EXPECT_EQ(Sub(later, t), 90s);
  EXPECT_EQ(later.wall - t.wall, 90s);
  EXPECT_EQ(*later.mono - *t.mono, 90s);

  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(t.IsZero());
  EXPECT_FALSE(t.WallOnly().IsZero());
  EXPECT_EQ(FakeClock().Now().UnixMillis(), 1767225600000) << "2026-01-01T00:00:00Z";
}

TEST(SystemClock, ReadsBothClocks) {
  const Clock& c = SystemClock();
  EXPECT_EQ(&c, &SystemClock());
  Time a = c.Now();
  ASSERT_TRUE(a.mono.has_value());
  EXPECT_LT(std::chrono::abs(a.wall - system_clock::now()), 5s);
  EXPECT_GE(Sub(c.Now(), a).count(), 0);

  auto [cx, cancel] = ctx::WithCancel(ctx::Background());
  auto f = std::async(std::launch::async, [&, &cx = cx] { return c.Wait(cx, 1h); });
  cancel();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_FALSE(c.Wait(ctx::Background(), 1ms));
}

TEST(SystemClock, SharedHandleIsTheProcessClock) {
  EXPECT_EQ(SystemClockPtr().get(), &SystemClock());
  EXPECT_EQ(OrSystem(nullptr).get(), &SystemClock());
  auto fake = std::make_shared<FakeClock>();
  EXPECT_EQ(OrSystem(fake).get(), fake.get());
}

TEST(FakeClock, WaitEndsWhenMonotonicTimeReachesIt) {
  FakeClock fake;
  auto f = std::async(std::launch::async, [&] { return fake.Wait(ctx::Background(), 10s); });
  ASSERT_TRUE(fake.AwaitWaiters(1));
  fake.AdvanceWall(1h);  // setting the wall clock is no time passing
  fake.Advance(9s);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout) << "woke before its time";
  EXPECT_EQ(fake.Waiters(), 1u);
  fake.AdvanceMono(1s);
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_EQ(fake.Waiters(), 0u);
}

TEST(FakeClock, WaitEndsWithTheContext) {
  FakeClock fake;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto f = std::async(std::launch::async, [&, &c = c] { return fake.Wait(c, 1h); });
  ASSERT_TRUE(fake.AwaitWaiters(1));
  cancel();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(fake.Wait(c, 1h)) << "an ended context returns at once";
  EXPECT_FALSE(fake.Wait(ctx::Background(), 0s));
  EXPECT_FALSE(fake.Wait(ctx::Background(), -1s));
  EXPECT_FALSE(fake.AwaitWaiters(1, 1ms));
}

TEST(FakeClock, UntilNextWakeNamesTheEarliestBlockedWait) {
  FakeClock fake;
  EXPECT_FALSE(fake.UntilNextWake());
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto longer = std::async(std::launch::async, [&, &c = c] { return fake.Wait(c, 5s); });
  ASSERT_TRUE(fake.AwaitWaiters(1));
  fake.Advance(1s);
  EXPECT_EQ(fake.UntilNextWake(), 4s);
  auto shorter = std::async(std::launch::async, [&] { return fake.Wait(ctx::Background(), 2s); });
  ASSERT_TRUE(fake.AwaitWaiters(2));
  EXPECT_EQ(fake.UntilNextWake(), 2s);
  fake.Advance(*fake.UntilNextWake());
  ASSERT_EQ(shorter.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(shorter.get());
  EXPECT_EQ(fake.UntilNextWake(), 2s);
  cancel();
  ASSERT_EQ(longer.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(fake.UntilNextWake()) << "a wait that ended leaves no target behind";
}

TEST(FakeClock, SeveralWaitersWakeInTurn) {
  FakeClock fake;
  auto shorter = std::async(std::launch::async, [&] { return fake.Wait(ctx::Background(), 1s); });
  auto longer = std::async(std::launch::async, [&] { return fake.Wait(ctx::Background(), 5s); });
  ASSERT_TRUE(fake.AwaitWaiters(2));
  fake.Advance(2s);
  ASSERT_EQ(shorter.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(longer.wait_for(20ms), std::future_status::timeout);
  fake.Advance(3s);
  ASSERT_EQ(longer.wait_for(kLong), std::future_status::ready);
}

}  // namespace
}  // namespace velmar::clock
