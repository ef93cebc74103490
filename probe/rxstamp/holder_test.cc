#include "probe/rxstamp/holder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmar::rxstamp {
namespace {

using namespace std::chrono_literals;

// An ArmFunc that only records: the test fires the closes itself, in any order and late.
struct ManualTimer {
  std::mutex mu;
  std::vector<std::function<void()>> fires;
  int disarms = 0;

  ArmFunc Arm() {
    return [this](std::chrono::nanoseconds, std::function<void()> fire) {
      std::lock_guard lock(mu);
      fires.push_back(std::move(fire));
      return std::function<void()>([this] {
        std::lock_guard lock(mu);
        ++disarms;
      });
    };
  }
  std::size_t Armed() {
    std::lock_guard lock(mu);
    return fires.size();
  }
  void Fire(std::size_t i) {
    std::function<void()> f;
    {
      std::lock_guard lock(mu);
      f = fires.at(i);
    }
    f();
  }
};

TEST(Holder, HoldsReleasesAndLateTimers) {
  ManualTimer timer;
  Holder h({.idle = 1h, .warm_budget = 1s, .arm = timer.Arm()});
  EXPECT_FALSE(h.Open());
  ReleaseFunc a = h.Hold();
  ReleaseFunc b = h.Hold();
  EXPECT_TRUE(h.Open());
  EXPECT_EQ(h.Opens(), 1) << "the second hold reuses the socket";

  a();
  a();  // a second call gives back nothing more
  EXPECT_EQ(timer.Armed(), 0u) << "b still holds";
  b();
  ASSERT_EQ(timer.Armed(), 1u) << "armed at the last release";

  // A new hold within the idle time keeps the socket without a new warm test.
  ReleaseFunc c = h.Hold();
  EXPECT_EQ(h.Opens(), 1);
  EXPECT_EQ(timer.disarms, 1);
  timer.Fire(0);  // late: a hold came in between
  EXPECT_TRUE(h.Open()) << "a late timer closes nothing";
  c();
  ASSERT_EQ(timer.Armed(), 2u);
  timer.Fire(0);  // still the old generation
  EXPECT_TRUE(h.Open());
  timer.Fire(1);
  EXPECT_FALSE(h.Open());
  EXPECT_FALSE(h.On());

  // The next hold opens a new socket with its own warm test.
  ReleaseFunc d = h.Hold();
  EXPECT_TRUE(h.Open());
  EXPECT_EQ(h.Opens(), 2);
  d();
}

// The real kernel and the context timer: the warm test passes on loopback, and a short idle
// time closes the socket on the timer thread.
TEST(Holder, WarmOnLoopbackAndClosedWhenIdle) {
  Holder h({.idle = 50ms, .warm_budget = 10s});
  ReleaseFunc r = h.Hold();
  EXPECT_TRUE(h.On());
  r();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (h.Open() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_FALSE(h.Open());
  EXPECT_FALSE(h.On());
}

// The context-timer arm keeps one deadline for many closes: each still fires once, no sooner
// than its own time, a close armed later but due earlier is not held back by the deadline
// already set, and a disarmed one never fires.
TEST(ArmOnContextTimer, EachCloseAtItsOwnTime) {
  struct Fired {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<char, std::chrono::steady_clock::time_point>> at;
  } fired;
  auto close = [&fired](char name) {
    return [&fired, name] {
      std::lock_guard lock(fired.mu);
      fired.at.emplace_back(name, std::chrono::steady_clock::now());
      fired.cv.notify_all();
    };
  };
  const auto start = std::chrono::steady_clock::now();
  std::function<void()> a = ArmOnContextTimer(60ms, close('a'));
  std::function<void()> b = ArmOnContextTimer(30ms, close('b'));
  std::function<void()> c = ArmOnContextTimer(10ms, close('c'));
  c();
  std::unique_lock lock(fired.mu);
  ASSERT_TRUE(fired.cv.wait_for(lock, 30s, [&] { return fired.at.size() >= 2; }));
  ASSERT_EQ(fired.at.size(), 2u) << "the disarmed close fired";
  EXPECT_EQ(fired.at[0].first, 'b');
  EXPECT_EQ(fired.at[1].first, 'a');
  EXPECT_GE(fired.at[0].second - start, 30ms);
  EXPECT_GE(fired.at[1].second - start, 60ms);
  lock.unlock();
  a();  // after its fire: gives nothing back and does not wait
  b();
}

// Disarming waits for a close that is running on another thread.
TEST(ArmOnContextTimer, DisarmWaitsForARunningClose) {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false, release = false, done = false;
  std::function<void()> disarm = ArmOnContextTimer(20ms, [&] {
    std::unique_lock lock(mu);
    running = true;
    cv.notify_all();
    // Bounded: on a stalled machine the deadline may pass inside the arm call, which then
    // runs the close itself, before anyone could release it.
    cv.wait_for(lock, 30s, [&] { return release; });
    done = true;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return running; }));
  }
  std::jthread releaser([&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  disarm();
  std::lock_guard lock(mu);
  EXPECT_TRUE(done) << "disarm returned while the close still ran";
}

TEST(Holder, ProcessHolderIsOnWhileHeld) {
  ReleaseFunc r = Hold();
  EXPECT_TRUE(On());
  r();
}

// Holds and releases from many threads leave the count balanced: the last release arms.
TEST(Holder, ConcurrentHoldsBalance) {
  ManualTimer timer;
  Holder h({.idle = 1h, .warm_budget = 1s, .arm = timer.Arm()});
  ReleaseFunc keep = h.Hold();
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&h] {
        for (int k = 0; k < 50; ++k) h.Hold()();
      });
    }
  }
  EXPECT_EQ(timer.Armed(), 0u) << "keep was held throughout";
  keep();
  ASSERT_EQ(timer.Armed(), 1u);
  timer.Fire(0);
  EXPECT_FALSE(h.Open());
  EXPECT_EQ(h.Opens(), 1);
}

}  // namespace
}  // namespace velmar::rxstamp
