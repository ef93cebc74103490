/*
 * Checks contexts through their public functions, with real threads, sockets and clocks. A typical
 * test builds a small tree from Background(), ends one context by its cancel function or a short
 * deadline, and compares Err() and Cause() with the expected error. Several waits that could hang
 * run in std::async and are bounded by kLong, so a lost wake-up shows as a failed assertion. Those
 * futures are declared after the contexts they use: their destructors wait for the task, so the
 * contexts outlive it. Elapsed time is checked from below, because a busy machine may delay a
 * wake-up but must not see an early one.
 */
#include "base/ctx/ctx.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace velmar::ctx {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Generous bound for things that should happen "soon"; only reached when the code is broken.
constexpr auto kLong = 10s;

// A timeout of 0 probes without blocking. A timeout (poll gives 0), a poll error (-1) and an event
// other than POLLIN give false.
bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

// A connected, non-blocking pair. Until a byte is written to b(), a() is not readable, so a POLLIN
// wait on it can only end through the context.
class SocketPair {
 public:
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a constructor.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0); }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int a() const { return fds_[0]; }
  int b() const { return fds_[1]; }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Cancel, ErrAndCauseStayAsFirstSet) {
  const Error cause = errors::New("agent: moving to another gateway");
  const Error later = errors::New("tasks: cancelled by the center");
  struct Case {
    const char* name;
    std::function<void(const CancelCauseFunc&)> cancel;
    Error want_cause;
  };
  // Each case cancels twice, and the second call must change nothing. An empty cause still counts
  // as the first end, so the second case keeps Canceled and does not pick up later.
  const Case cases[] = {
      {"cause given", [&](auto& f) { f(cause), f(later); }, cause},
      {"empty cause", [&](auto& f) { f(Error()), f(later); }, Canceled},
  };
  for (const auto& c : cases) {
    auto [cx, cancel] = WithCancelCause(Background());
    EXPECT_FALSE(cx.Done()) << c.name;
    EXPECT_FALSE(cx.Err()) << c.name;
    EXPECT_FALSE(cx.Cause()) << c.name;
    c.cancel(cancel);
    EXPECT_TRUE(cx.Done()) << c.name;
    EXPECT_TRUE(errors::Is(cx.Err(), Canceled)) << c.name;
    // SameAs is stricter than errors::Is, which would also accept an error that merely has the
    // wanted one among its causes.
    EXPECT_TRUE(cx.Cause().SameAs(c.want_cause)) << c.name << ": " << cx.Cause().Message();
  }
  EXPECT_EQ(Canceled.Message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(Cancel, PlainCancelGivesCanceledAsCause) {
  auto [c, cancel] = WithCancel(Background());
  cancel();
  cancel();
  EXPECT_TRUE(c.Err().SameAs(Canceled));
  EXPECT_TRUE(c.Cause().SameAs(Canceled));
}

TEST(Cancel, ParentEndsDescendantsWithItsCauseButNotTheOtherWay) {
  const Error cause = errors::New("agent: stop");
  auto [root, cancel_root] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(root);
  // Its own one-hour deadline must not colour the result: ended through root, it reports Canceled
  // and not DeadlineExceeded.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(root);

  // Ended before root, to show that an end travels neither up to the parent nor across to child.
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(child.Done());

  cancel_root(cause);
  for (const Context* c : {&root, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_TRUE(c->Err().SameAs(Canceled));
    EXPECT_TRUE(c->Cause().SameAs(cause)) << c->Cause().Message();
  }
  // The sibling ended first, on its own; the parent's later cause does not rewrite it.
  EXPECT_TRUE(sibling.Cause().SameAs(Canceled));

  // A context made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(grandchild);
  // Its own cancel was never called; the error and cause come from root through child and
  // grandchild.
  EXPECT_TRUE(late.Done());
  EXPECT_TRUE(late.Cause().SameAs(cause));
}

TEST(Cancel, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.CanEnd());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.FD(), -1);
  auto start = steady_clock::now();
  // False means the time ran out rather than the context ending, and the full 20ms must have been
  // slept.
  EXPECT_FALSE(bg.Wait(20ms));
  EXPECT_GE(steady_clock::now() - start, 20ms);
}

TEST(Cancel, DroppedChildrenDoNotKeepTheirParentsBusy) {
  // Thousands of children of one long-lived context, dropped without cancel, then the parent is
  // cancelled: nothing must run on freed children (the sanitizer build checks this).
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 5000; ++i) {
    // Both handles go out of scope at the end of each pass with f never called. The FD() call
    // gives each child a descriptor to let go of as well.
    auto [c, f] = WithTimeout(parent, 1h);
    (void)c.FD();
  }
  // A child that is still alive must get the parent's end even after 5000 siblings have gone.
  auto [kept, kept_cancel] = WithCancel(parent);
  cancel();
  EXPECT_TRUE(kept.Done());
}

TEST(Deadline, PassedDeadlineEndsAtOnce) {
  // Zero counts as passed. Done() is checked right after creation with no wait, so the context
  // must already have ended when WithTimeout returns.
  for (auto d : {-1s, 0s}) {
    auto [c, cancel] = WithTimeout(Background(), d);
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(c.Err().SameAs(DeadlineExceeded));
    EXPECT_TRUE(c.Cause().SameAs(DeadlineExceeded));
  }
}

TEST(Deadline, EndsByItselfNotEarly) {
  // Taken before the context is made, so its deadline is at least start + 30ms and both lower
  // bounds below hold.
  auto start = steady_clock::now();
  auto [c, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(c.Deadline().has_value());
  c.WaitDone();
  EXPECT_GE(steady_clock::now(), *c.Deadline());
  EXPECT_GE(steady_clock::now() - start, 30ms);
  EXPECT_TRUE(c.Err().SameAs(DeadlineExceeded));
  cancel();
  EXPECT_TRUE(c.Err().SameAs(DeadlineExceeded)) << "cancel after the deadline changes nothing";
}

TEST(Deadline, EarliestDeadlineWinsAndReachesChildren) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
  auto [later, cancel_later] = WithTimeout(parent, 1h);
  auto [plain, cancel_plain] = WithCancel(parent);
  // The one-hour request is capped by the parent's 30ms deadline, and a child without a deadline
  // of its own reports the parent's.
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());

  // Set from the parent's deadline: a timeout taken from now could reach past it on a busy
  // machine.
  auto [sooner, cancel_sooner] = WithDeadline(later, *parent.Deadline() - 25ms);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  later.WaitDone();
  EXPECT_TRUE(later.Err().SameAs(DeadlineExceeded));
  EXPECT_TRUE(plain.Err().SameAs(DeadlineExceeded));
  EXPECT_TRUE(sooner.Err().SameAs(DeadlineExceeded));
}

TEST(Deadline, ShortDeadlineFiresWhileTheTimerSleepsTowardALongOne) {
  // The timer thread is woken only for a deadline earlier than the one it sleeps toward; the
  // long deadline may be pending or already cancelled (its wake-up stays planned).
  for (bool cancel_long : {false, true}) {
    auto [long_c, cancel_long_c] = WithTimeout(Background(), 1h);
    // Must survive the early wake-up for c. It also leaves a far deadline pending when long_c has
    // been cancelled.
    auto [other, cancel_other] = WithTimeout(Background(), 2h);
    if (cancel_long) cancel_long_c();
    auto [c, cancel] = WithTimeout(Background(), 30ms);
    // WaitDone relies on the timer thread alone, unlike Poll, which also times its own wait.
    auto f = std::async(std::launch::async, [&c = c] { c.WaitDone(); });
    // If the timer slept on toward the long deadline, c would end an hour late; kLong (10s) lies
    // far above 30ms and far below 1h, so it tells the two apart.
    ASSERT_EQ(f.wait_for(kLong), std::future_status::ready) << "cancel_long " << cancel_long;
    EXPECT_TRUE(c.Err().SameAs(DeadlineExceeded));
    EXPECT_FALSE(other.Done());
  }
}

TEST(Deadline, CancelBeforeDeadlineStaysCanceled) {
  // The deadline is far enough that the cancel comes first even on a stalled machine; the test
  // then waits until the deadline has passed.
  auto [c, cancel] = WithTimeout(Background(), 1s);
  cancel();
  // Guards the premise: if the deadline had already passed here, the final check would prove
  // nothing about order.
  ASSERT_LT(steady_clock::now(), *c.Deadline());
  // Ends 10ms after c's deadline, so once it has ended, that deadline has passed and had its
  // chance to overwrite Canceled.
  auto [watch, cancel_watch] = WithDeadline(Background(), *c.Deadline() + 10ms);
  watch.WaitDone();
  EXPECT_TRUE(c.Err().SameAs(Canceled));
}

TEST(Deadline, HugeTimeoutDoesNotOverflow) {
  // About 292 years in nanoseconds, the largest 64-bit count; adding it to the current time
  // without a cap would overflow.
  auto [c, cancel] = WithTimeout(Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(c.Done());
  // A wrapped sum would lie in the past; more than a year ahead shows that the deadline stayed in
  // the future.
  EXPECT_GT(*c.Deadline(), steady_clock::now() + 24h * 365);
  // Wait faces the same sum. An overflow would make it time out at once and give false, while true
  // shows that the cancel ended it.
  auto f = std::async(std::launch::async, [&] { return c.Wait(std::chrono::nanoseconds::max()); });
  cancel();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Deadline, ManyDeadlinesShareOneThread) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      // "Threads:" is 8 characters long and stoi skips the blank after it, so a line holding the
      // label, a tab and 7 gives 7.
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // Make sure the timer thread exists before counting.
  (void)WithTimeout(Background(), 1h);
  int before = threads();
  std::vector<std::pair<Context, CancelFunc>> many;
  // The pairs are kept in the vector so that 200 different deadlines, from 1h to 1h + 199ms, are
  // pending together when the threads are counted.
  for (int i = 0; i < 200; ++i) many.push_back(WithTimeout(Background(), 1h + i * 1ms));
  EXPECT_EQ(threads(), before);
}

TEST(Wait, EndsWhenCancelledFromAnotherThread) {
  auto [c, cancel] = WithCancel(Background());
  auto f = std::async(std::launch::async, [&] { return c.Wait(1h); });
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout) << "Wait returned before the end";
  cancel();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(c.Wait(1h)) << "an ended context returns at once";
}

TEST(Wait, TimesOutWhenNotEnded) {
  auto [c, cancel] = WithCancel(Background());
  auto start = steady_clock::now();
  EXPECT_FALSE(c.Wait(20ms));
  EXPECT_GE(steady_clock::now() - start, 20ms);
  // A time point in the past returns false at once, and running out of time does not end the
  // context itself.
  EXPECT_FALSE(c.WaitUntil(steady_clock::now() - 1s));
  EXPECT_FALSE(c.Done());
}

TEST(FD, ReadableExactlyOnceEnded) {
  struct Case {
    const char* name;
    bool fd_first;  // ask for the descriptor before the end, else after
    bool deadline;  // end by deadline, else by cancel
  };
  const Case cases[] = {
      {"fd then cancel", true, false},
      {"cancel then fd", false, false},
      {"fd then deadline", true, true},
  };
  for (const auto& k : cases) {
    // Both calls give the same pair type, which lets one binding serve either way of ending.
    auto [c, cancel] = k.deadline ? WithTimeout(Background(), 30ms) : WithCancel(Background());
    int fd = -1;
    if (k.fd_first) {
      fd = c.FD();
      ASSERT_GE(fd, 0) << k.name;
      EXPECT_FALSE(Readable(fd, 0)) << k.name;
      EXPECT_EQ(c.FD(), fd) << k.name << ": one descriptor per context";
    }
    if (!k.deadline) cancel();
    // A descriptor first made after the end has missed the moment of ending, so it must be
    // readable from the start.
    if (!k.fd_first) fd = c.FD();
    EXPECT_TRUE(Readable(fd, 10000)) << k.name;
    // Polling must not use up the signal, since several waiters may look at the same descriptor.
    EXPECT_TRUE(Readable(fd, 0)) << k.name << ": stays readable";
    EXPECT_TRUE(c.Done()) << k.name;
  }
}

TEST(FD, ClosedWithTheLastHandle) {
  // The count includes the "." and ".." entries and the descriptor opendir itself holds. They
  // appear in both counts, so the comparison is unaffected.
  auto open_fds = [] {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
  };
  int before = open_fds();
  for (int i = 0; i < 50; ++i) {
    auto [c, cancel] = WithTimeout(Background(), 1h);
    auto [child, cancel_child] = WithCancel(c);
    ASSERT_GE(c.FD(), 0);
    ASSERT_GE(child.FD(), 0);
    // Odd passes cancel first and even ones drop live contexts; the two descriptors of a pass must
    // be closed either way. A leak would add up to 100 over the loop.
    if (i % 2) cancel();
  }
  // At most: a context of an earlier test may still be let go on the timer thread.
  EXPECT_LE(open_fds(), before);
}

TEST(Poll, ReadyDescriptorGivesNothing) {
  SocketPair s;
  ASSERT_EQ(::write(s.b(), "x", 1), 1);
  // Covers a context without a descriptor and one with. For the second, the cancel function is
  // dropped with the rest of the pair, which must not end the context.
  for (const Context& c : {Background(), WithTimeout(Background(), 1h).first}) {
    EXPECT_FALSE(PollOne(c, s.a(), POLLIN));
  }
  // The byte went from b to a, so only the second entry is ready; the first must come back with
  // revents 0.
  pollfd fds[2] = {{s.b(), POLLIN, 0}, {s.a(), POLLIN, 0}};
  EXPECT_FALSE(Poll(Background(), fds));
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_TRUE(fds[1].revents & POLLIN);
}

TEST(Poll, ContextEndInterruptsTheWait) {
  SocketPair s;
  {
    auto [c, cancel] = WithCancelCause(Background());
    auto f = std::async(std::launch::async, [&, &c = c] { return PollOne(c, s.a(), POLLIN); });
    // Nothing has been written to b(), so a return within these 20ms would mean the wait did not
    // block.
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
    cancel(errors::New("agent: stop"));
    ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
    EXPECT_TRUE(f.get().SameAs(Canceled)) << "Poll gives Err(), the cause stays on the context";
  }
  {
    auto [c, cancel] = WithTimeout(Background(), 30ms);
    EXPECT_TRUE(PollOne(c, s.a(), POLLIN).SameAs(DeadlineExceeded));
    EXPECT_GE(steady_clock::now(), *c.Deadline());
  }
  {
    // An ended context wins over a ready descriptor.
    ASSERT_EQ(::write(s.b(), "x", 1), 1);
    auto [c, cancel] = WithCancel(Background());
    cancel();
    EXPECT_TRUE(PollOne(c, s.a(), POLLIN).SameAs(Canceled));
  }
}

// CPU time stands still while a thread is blocked, so it tells a sleeping wait from a spinning one
// where wall time cannot.
double ThreadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One thread waits on many contexts in turn, each ended by another thread in the middle of the
// wait (or before it): the ends reach every wait, and what one end left behind wakes none of
// the thread's later waits (a stale wake-up would spin the wait until its deadline).
TEST(Poll, EndsReachEachWaitAndLeaveLaterWaitsQuiet) {
  SocketPair s;
  // One thread does the whole series, so anything an earlier end left behind for that thread would
  // show up in its later waits.
  auto f = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      auto [c, cancel] = WithCancel(Background());
      // Joined at the end of each pass, before the context goes. The yield on even passes varies
      // where the cancel lands relative to the start of the wait.
      std::jthread canceller([&, cancel = cancel] {
        if (i % 2 == 0) std::this_thread::yield();
        cancel();
      });
      if (Error e = PollOne(c, s.a(), POLLIN); !e.SameAs(Canceled)) return false;
    }
    auto [quiet, cancel] = WithTimeout(Background(), 200ms);
    double cpu0 = ThreadCPUSeconds();
    Error e = PollOne(quiet, s.a(), POLLIN);
    double cpu = ThreadCPUSeconds() - cpu0;
    EXPECT_TRUE(e.SameAs(DeadlineExceeded));
    // A wait spinning for its whole 200ms would use about 0.2s of CPU, ten times this limit.
    EXPECT_LT(cpu, 0.02) << "the wait spun on a stale wake-up";
    return true;
  });
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Poll, BadDescriptorsAreErrors) {
  int fds[2];
  // Opened and closed at once to get a plausible number that no longer names an open descriptor.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // poll itself succeeds for such a descriptor and flags it in revents, so PollOne has to turn
  // that into an error.
  Error closed = PollOne(Background(), fds[0], POLLIN);
  EXPECT_EQ(closed.Message(), "ctx: poll: descriptor " + std::to_string(fds[0]) + " is not open");
  // poll ignores negative descriptors, so without its own check this wait on a context that never
  // ends would not return.
  EXPECT_EQ(PollOne(Background(), -1, POLLIN).Message(), "ctx: poll: invalid descriptor -1");
}

TEST(AfterFunc, RunsOnceOnEndOrAtOnceWhenEnded) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Registration r = AfterFunc(c, [&] { ++runs; });
  EXPECT_EQ(runs, 0);
  cancel();
  cancel();
  // No wait is needed: callbacks run on the cancelling thread, before cancel() returns.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(r.Stop()) << "it already ran";

  Registration late = AfterFunc(c, [&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(AfterFunc, RunsWhenTheDeadlinePasses) {
  auto [c, cancel] = WithTimeout(Background(), 100ms);
  std::promise<std::thread::id> ran;
  // A busy machine may hold this thread past the deadline: which thread runs the callback then
  // depends on whether the context ended before or during the registration.
  const bool ended_before = c.Done();
  Registration r = AfterFunc(c, [&] { ran.set_value(std::this_thread::get_id()); });
  // Sampled after AfterFunc has returned: if the deadline is still ahead now, the context had not
  // ended during registration, so the callback cannot have run here. When neither flag is set,
  // either thread is acceptable.
  const bool in_time = steady_clock::now() < *c.Deadline();
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  const std::thread::id by = f.get();
  if (in_time) {
    EXPECT_NE(by, std::this_thread::get_id()) << "the timer thread's";
  }
  if (ended_before) {
    EXPECT_EQ(by, std::this_thread::get_id()) << "at once, here";
  }
}

TEST(AfterFunc, StopAndDestructionUnregister) {
  auto [c, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Registration stopped = AfterFunc(c, [&] { ++runs; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  {
    Registration scoped = AfterFunc(c, [&] { ++runs; });
  }
  Registration moved_from = AfterFunc(c, [&] { ++runs; });
  Registration moved = std::move(moved_from);
  moved = AfterFunc(c, [&] { runs += 10; });  // assigning stops the one it held
  Registration released = AfterFunc(c, [&] { runs += 100; });
  released.Release();
  cancel();
  // Only the replacement (10) and the released callback (100) may run; each of the stopped, scoped
  // and replaced ones would add 1.
  EXPECT_EQ(runs, 110);
  EXPECT_TRUE(AfterFunc(Background(), [&] { ++runs; }).Stop()) << "would never run";
}

TEST(AfterFunc, CallbacksMayCancelContextsAndStopThemselves) {
  auto [a, cancel_a] = WithCancel(Background());
  auto [b, cancel_b] = WithCancel(Background());
  // Declared before ra because ra's callback uses it, and so destroyed after ra has been stopped.
  Registration self;
  // Cancelling a runs this callback. The nested cancel_a does nothing, cancel_b runs self's
  // callback inline, and that calls cancel_a once more. By then self has run, so its Stop() gives
  // false.
  Registration ra = AfterFunc(a, [&, &cancel_a = cancel_a, &cancel_b = cancel_b] {
    cancel_a();  // re-entrant cancel of its own context
    cancel_b();
    EXPECT_FALSE(self.Stop());
  });
  self = AfterFunc(b, [&, &cancel_a = cancel_a] { cancel_a(); });
  auto f = std::async(std::launch::async, [&, &cancel_a = cancel_a] { cancel_a(); });
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(b.Done());
}

TEST(AfterFunc, StopWaitsForARunningCallback) {
  auto [c, cancel] = WithCancel(Background());
  // entered makes sure Stop() is called only once the callback is running; release holds the
  // callback there until the test has seen Stop() block.
  std::promise<void> entered, release;
  std::atomic<bool> finished{false};
  Registration r = AfterFunc(c, [&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  auto canceller = std::async(std::launch::async, [&, &cancel = cancel] { cancel(); });
  entered.get_future().wait();
  auto stopper = std::async(std::launch::async, [&] { return r.Stop(); });
  EXPECT_EQ(stopper.wait_for(20ms), std::future_status::timeout) << "Stop did not wait";
  release.set_value();
  ASSERT_EQ(stopper.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(stopper.get());
  // Set as the callback's last step, so a Stop() that returned early could find it still false.
  EXPECT_TRUE(finished);
}

TEST(Concurrency, RacingCancelsRegistrationsAndWaits) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    // Goes from 0 in round 0, where mid is born ended, to 980 microseconds in round 49, so the
    // deadline falls before, during or after the 100 microsecond waits.
    auto [mid, cancel_mid] = WithTimeout(root, std::chrono::microseconds(round * 20));
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, &root = root, &mid = mid] {
        auto [leaf, cancel_leaf] = WithCancel(mid);
        Registration r = AfterFunc(leaf, [&] { ++runs; });
        (void)leaf.FD();
        // Odd threads stop explicitly and even ones leave it to the destructor. Either way no
        // callback can touch runs after the joins.
        if (t % 2) r.Stop();
        leaf.Wait(std::chrono::microseconds(100));
        (void)root;
      });
    }
    threads.emplace_back([&cancel_root = cancel_root] { cancel_root(); });
    threads.emplace_back([&cancel_mid = cancel_mid] { cancel_mid(); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(mid.Done());
    // How many callbacks win the race is open, but four registrations that run at most once each
    // cannot exceed 4.
    EXPECT_LE(runs, 4);
  }
}

}  // namespace
}  // namespace velmar::ctx
