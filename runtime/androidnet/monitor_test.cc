/*
 * Runs Monitor against scripted hooks and a fake clock, so that minutes of polling are checked to
 * the second without waiting for them. The fixture's Make wires the hooks to its own fields: a
 * test queues reports, sets the fingerprint or the existing interfaces, and later reads the fake
 * times at which each hook ran. Some tests call Refresh directly; others run the loop on a thread
 * with Start and move it from wake to wake with Step and StepUntil. The hooks then run on that
 * thread, so their fields are shared under mu_. The last test uses real interfaces inside a
 * network namespace.
 */
#include "runtime/androidnet/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <set>
#include <thread>

#include "runtime/androidnet/monitor_testing.h"
#include "testing/netlab/netlab.h"

namespace velmar::androidnet {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testutil::Report;
using testutil::ReportNet;

// The hooks of a monitor, scripted: the reports it gets in turn (the last one repeats), the
// fingerprint, the interfaces that exist; and the fake times at which it ran each of them.
class MonitorTest : public ::testing::Test {
 protected:
  // every, poll and retry_after stay unset, so the times in these tests rest on the defaults of
  // 60, 3 and 10 s. The hooks capture this and need the fixture alive, which is why TearDown joins
  // the loop. The logger and the clock are taken from the fields as they are at this moment:
  // replace logs_ or clk_ before calling Make, not after.
  std::shared_ptr<Monitor> Make() {
    Options o;
    o.dumpsys = [this](const ctx::Context&) -> Result<std::string> {
      std::function<void()> hook;
      Result<std::string> out;
      {
        std::lock_guard lock(mu_);
        // The time is noted before the hook runs, so a slow report is recorded at its start.
        dumpsys_at_.push_back(Since());
        if (!outputs_.empty()) {
          last_ = outputs_.front();
          outputs_.pop_front();
        }
        out = last_;
        // Copied out and called after mu_ is released. A hook may block or move the clock, and
        // holding mu_ meanwhile would stop the other hooks and the test's own reads.
        hook = on_dumpsys_;
      }
      if (hook) hook();
      return out;
    };
    o.fingerprint = [this] {
      std::lock_guard lock(mu_);
      fingerprint_at_.push_back(Since());
      return fingerprint_;
    };
    o.exists = [this](std::string_view name) {
      std::lock_guard lock(mu_);
      return ifaces_.contains(std::string(name));
    };
    o.log = testutil::MemoryLogger(logs_);
    o.clock = clk_;
    return Monitor::New(std::move(o));
  }

  nanoseconds Since() const { return clock::Sub(clk_->Now(), start_); }

  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    // The time is cut from each line so that tests can look at the rest.
    for (const std::string& l : logs_->Lines()) out.push_back(testutil::WithoutTime(l));
    return out;
  }

  std::vector<nanoseconds> DumpsysAt() {
    std::lock_guard lock(mu_);
    return dumpsys_at_;
  }
  std::vector<nanoseconds> FingerprintAt() {
    std::lock_guard lock(mu_);
    return fingerprint_at_;
  }
  // Blocks until the report has been run n times; false after 10 s without.
  bool AwaitRefreshes(std::size_t n) {
    // Measured on the real clock, because the fake one stands still unless a test moves it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (DumpsysAt().size() >= n) return true;
      std::this_thread::yield();
    }
    return false;
  }
  void SetFingerprint(std::string f) {
    std::lock_guard lock(mu_);
    fingerprint_ = std::move(f);
  }

  // Runs the loop until the test ends.
  void Start(std::shared_ptr<Monitor> m) {
    // The thread holds its own shared_ptr and its own copy of the context, so it does not depend
    // on the caller's variable m.
    loop_ = std::jthread([m, c = loop_ctx_] { m->Run(c); });
    ASSERT_TRUE(testutil::Settle(*clk_));
  }
  void TearDown() override {
    // The cancel has to come first. Assigning an empty jthread joins the old one, and Run ends
    // only with its context, so the join would otherwise not return.
    loop_cancel_();
    loop_ = {};
  }
  // Stops the loop and starts afresh: a new clock, nothing recorded.
  void Reset() {
    // The loop is joined before mu_ is taken, because its hooks lock mu_ and a join under the lock
    // could wait forever.
    TearDown();
    std::lock_guard lock(mu_);
    dumpsys_at_.clear();
    fingerprint_at_.clear();
    // A monitor made earlier keeps the old clock, so Reset belongs before Make.
    clk_ = std::make_shared<clock::FakeClock>();
    start_ = clk_->Now();
    // loop_ctx_ and loop_cancel_ are references into this pair and follow the assignment.
    loop_pair_ = ctx::WithCancel(ctx::Background());
  }

  // Moves the clock to the loop's next wake and lets it react.
  void Step() {
    ASSERT_TRUE(testutil::Settle(*clk_));
    // UntilNextWake is dereferenced unchecked: something must be waiting on the clock, here the
    // loop.
    clk_->Advance(*clk_->UntilNextWake());
    ASSERT_TRUE(testutil::Settle(*clk_));
  }
  // Steps until the fake time reaches t.
  void StepUntil(nanoseconds t) {
    while (Since() < t) {
      ASSERT_TRUE(testutil::Settle(*clk_));
      // When the next wake lies beyond t, the clock moves only as far as t and the loop sleeps on.
      // With ticks every 3 s, StepUntil(7s) steps to 3 and 6, then advances 1 s. A wake exactly at
      // t is still run.
      if (Since() + *clk_->UntilNextWake() > t) {
        clk_->Advance(t - Since());
        return;
      }
      Step();
    }
  }

  std::shared_ptr<clock::FakeClock> clk_ = std::make_shared<clock::FakeClock>();
  clock::Time start_ = clk_->Now();
  std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();

  std::mutex mu_;
  std::deque<Result<std::string>> outputs_;                            // guarded by mu_
  // Served while outputs_ is empty, so a test that queues nothing gets a good report on wlan0 each
  // time.
  Result<std::string> last_ = Report({});                              // guarded by mu_
  std::function<void()> on_dumpsys_;                                   // guarded by mu_
  std::string fingerprint_ = "lo 127.0.0.1/8\nwlan0 192.168.1.20/24";  // guarded by mu_
  std::set<std::string> ifaces_ = {"wlan0"};                           // guarded by mu_
  std::vector<nanoseconds> dumpsys_at_;                                // guarded by mu_
  std::vector<nanoseconds> fingerprint_at_;                            // guarded by mu_

  std::pair<ctx::Context, ctx::CancelFunc> loop_pair_ = ctx::WithCancel(ctx::Background());
  ctx::Context& loop_ctx_ = loop_pair_.first;
  ctx::CancelFunc& loop_cancel_ = loop_pair_.second;
  // Declared last and so destroyed first, which joins the thread before the fields its hooks use
  // go away.
  std::jthread loop_;
};

std::vector<nanoseconds> Seconds(std::initializer_list<int> s) {
  std::vector<nanoseconds> out;
  for (int v : s) out.push_back(std::chrono::seconds(v));
  return out;
}

// One Refresh and what must hold after it: the report it gets, whether the interfaces exist at
// that time, the interface Current then names, and the log lines it adds.
struct RefreshStep {
  Result<std::string> report;
  bool iface_exists = true;
  std::string want_iface;                           // "" when no network is known afterwards
  std::vector<std::vector<std::string>> want_logs;  // new lines, each with all of these parts
};

Result<std::string> ExecFails() { return Fail(errors::New("proc: no such file")); }

// Follows one monitor through a series of refreshes per case, since what is kept and what is
// logged depends on the refreshes before.
TEST_F(MonitorTest, RefreshKeepsForgetsAndLogsChangesOnce) {
  const std::string kUnknown = "msg=\"android default network unknown\"";
  const std::string kAgain = "msg=\"android default network readable again\"";
  const std::string kBad = "Active default network: abc\n";
  struct Case {
    const char* name;
    std::vector<RefreshStep> steps;
  };
  // Repeats must be silent yet counted: after three bad reports with one log line, the exec
  // failure logs parse_failures=3. A change of kind logs again, and the first good report logs
  // "readable again" even though the network is the same. No default network drops wlan0 although
  // the interface still exists, while a failed or unreadable report drops it only with the
  // interface gone.
  const std::vector<Case> cases = {
      {"first good, identical, changed",
       {{Report({}),
         true,
         "wlan0",
         {{"level=INFO msg=\"android default network\" interface=wlan0 transport=wifi dns=2 "
           "nat64=false private_dns=false"}}},
        {Report({}), true, "wlan0", {}},
        {Report({.dns = {"192.168.1.1"}}),
         true,
         "wlan0",
         {{"level=INFO msg=\"android default network\" interface=wlan0 transport=wifi dns=1 "
           "nat64=false private_dns=false"}}},
        {Report({.dns = {"192.168.1.1"}, .nat64 = "64:ff9b::/96", .private_dns = true}),
         true,
         "wlan0",
         {{"msg=\"android default network\"", "nat64=true private_dns=true"}}}}},
      {"format three times, exec, good again",
       {{Report({}), true, "wlan0", {{"msg=\"android default network\""}}},
        {kBad,
         true,
         "wlan0",
         {{"level=WARN", kUnknown, "kind=format", "keeping_previous=true", "exec_failures=0",
           "parse_failures=1"}}},
        {kBad, true, "wlan0", {}},
        {kBad, true, "wlan0", {}},
        {ExecFails(),
         true,
         "wlan0",
         {{"level=WARN", kUnknown, "kind=exec",
           "err=\"androidnet: /system/bin/dumpsys connectivity: proc: no such file\"",
           "keeping_previous=true", "exec_failures=1", "parse_failures=3"}}},
        {Report({}),
         true,
         "wlan0",
         {{"level=INFO " + kAgain + " interface=wlan0 transport=wifi dns=2"}}},
        {Report({}), true, "wlan0", {}}}},
      {"exec with the interface gone forgets it",
       {{Report({}), true, "wlan0", {{"msg=\"android default network\""}}},
        {ExecFails(), false, "", {{"kind=exec", "keeping_previous=false"}}},
        {Report({.iface = "rmnet1", .transports = "CELLULAR"}),
         true,
         "rmnet1",
         {{kAgain, "interface=rmnet1 transport=cellular"}}}}},
      {"format with the interface gone forgets it",
       {{Report({}), true, "wlan0", {{"msg=\"android default network\""}}},
        {kBad, false, "", {{"kind=format", "keeping_previous=false"}}}}},
      {"no default network forgets at once, at level info",
       {{Report({}), true, "wlan0", {{"msg=\"android default network\""}}},
        {testutil::NoDefaultReport(),
         true,
         "",
         {{"level=INFO", kUnknown, "kind=none", "keeping_previous=false"}}},
        {testutil::NoDefaultReport(), true, "", {}},
        {kBad, true, "", {{"level=WARN", "kind=format", "keeping_previous=false"}}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new sink and a new monitor for each case, so that seen can start from 0 and no failure
    // kind carries over.
    logs_ = std::make_shared<log::MemorySink>();
    std::shared_ptr<Monitor> m = Make();
    std::size_t seen = 0;
    for (std::size_t i = 0; i < tc.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const RefreshStep& s = tc.steps[i];
      {
        std::lock_guard lock(mu_);
        outputs_ = {s.report};
        // An empty set makes every interface look gone. The monitor asks only after a failed
        // report that is not "none", so the value has no effect on good steps.
        ifaces_ =
            s.iface_exists ? std::set<std::string>{"wlan0", "rmnet1"} : std::set<std::string>{};
      }
      Error err = m->Refresh(ctx::Background());
      // kBad and the report without a default are texts that arrive properly but must still make
      // Refresh return an error.
      const bool want_ok =
          s.report && *s.report != kBad && *s.report != testutil::NoDefaultReport();
      EXPECT_EQ(!err, want_ok) << err.Message();
      std::optional<Network> cur = m->Current();
      EXPECT_EQ(cur ? cur->interface : "", s.want_iface);
      std::vector<std::string> logs = Logs();
      // The exact count is what catches a line that should have been suppressed. It is an ASSERT
      // because the loop below indexes logs by it.
      ASSERT_EQ(logs.size(), seen + s.want_logs.size()) << (logs.empty() ? "" : logs.back());
      for (std::size_t j = 0; j < s.want_logs.size(); ++j) {
        for (const std::string& part : s.want_logs[j]) {
          EXPECT_NE(logs[seen + j].find(part), std::string::npos)
              << logs[seen + j] << "\nwants " << part;
        }
      }
      seen = logs.size();
      EXPECT_EQ(m->GetStats().last_error, err ? err.Message() : "");
    }
  }
}

// Takes one monitor through each kind of failure, then a success, then a cancelled run, and reads
// the counters once at the end.
TEST_F(MonitorTest, RefreshErrorsAndCounters) {
  std::shared_ptr<Monitor> m = Make();
  {
    std::lock_guard lock(mu_);
    outputs_ = {ExecFails(), "Active default network: abc\n", testutil::NoDefaultReport(),
                Report({})};
  }
  Error exec = m->Refresh(ctx::Background());
  EXPECT_EQ(exec.Message(), "androidnet: /system/bin/dumpsys connectivity: proc: no such file");
  // last_ still holds the failure just served, so it can be compared with the cause wrapped in the
  // returned error.
  EXPECT_TRUE(errors::Is(exec, last_.error())) << "the cause stays reachable";
  Error format = m->Refresh(ctx::Background());
  EXPECT_TRUE(errors::Is(format, ErrUnrecognized)) << format.Message();
  EXPECT_TRUE(errors::Is(m->Refresh(ctx::Background()), ErrNoDefault));
  // Moves the clock off the start, so that last_ok at 5 s can only come from the good refresh that
  // follows.
  clk_->Advance(5s);
  EXPECT_FALSE(m->Refresh(ctx::Background()));
  auto [ended, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  {
    std::lock_guard lock(mu_);
    // The cancelled run fails as a tool would. What sets it apart for Refresh is the ended
    // context, not the error.
    outputs_ = {Fail(errors::Errorf("proc: {}", ctx::Canceled))};
  }
  const std::size_t lines = logs_->Lines().size();
  Error cut = m->Refresh(ended);
  EXPECT_TRUE(errors::Is(cut, ctx::Canceled)) << cut.Message();
  EXPECT_EQ(logs_->Lines().size(), lines) << "a refresh cut short is not a failing tool";
  Stats s = m->GetStats();
  // Five calls but four counted: the cancelled one returns before any counter, and for the same
  // reason last_error remains empty from the success.
  EXPECT_EQ(s.refreshes, 4u);
  EXPECT_EQ(s.exec_failures, 1u);
  EXPECT_EQ(s.parse_failures, 1u);
  EXPECT_EQ(s.no_default, 1u);
  EXPECT_EQ(s.fallbacks, 0u);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(clock::Sub(s.last_ok, start_), 5s);
}

// Refreshes fall on ticks, not exactly a minute apart. In the second case the loop starts at 5 s,
// so ticks come at 8, 11 and so on; at 59 the last refresh is 59 s old, and 62 is the first tick
// at or past 60. The next is due at 122.
TEST_F(MonitorTest, RefreshesEveryMinuteWithoutChanges) {
  struct Case {
    const char* name;
    bool refreshed_before;  // at 0, the loop starting at 5 s
    std::vector<nanoseconds> want;
  };
  const Case cases[] = {
      {"fresh", false, Seconds({0, 60, 120})},
      {"refreshed before the loop", true, Seconds({0, 62, 122})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reset();
    std::shared_ptr<Monitor> m = Make();
    if (tc.refreshed_before) {
      ASSERT_FALSE(m->Refresh(ctx::Background()));
      // The loop must find the refresh made at 0 and not run the report again at 5 s.
      clk_->Advance(5s);
    }
    Start(m);
    StepUntil(125s);
    EXPECT_EQ(DumpsysAt(), tc.want);
  }
}

// A change is seen at the first tick after it, whatever the age of the last refresh: set at 7 it
// is noticed at 9, set at 10 at 12. The minute then counts from 12, which gives 72.
TEST_F(MonitorTest, InterfaceChangeRefreshesAtTheNextTick) {
  std::shared_ptr<Monitor> m = Make();
  Start(m);
  StepUntil(7s);
  SetFingerprint("lo 127.0.0.1/8\nwlan0 192.168.1.20/24\nwlan0 fe80::1/64");  // new address
  StepUntil(10s);
  SetFingerprint("lo 127.0.0.1/8");  // wlan0 down
  StepUntil(75s);
  EXPECT_EQ(DumpsysAt(), Seconds({0, 9, 12, 72}));
}

// Two requests at 1 s and one during the wait lead to a single report at 10 s. The test then
// checks that a later request, with the 10 s already over, runs at once and leaves the ticks where
// they were.
TEST_F(MonitorTest, InvalidateWaitsForRetryAfterAndCollapses) {
  std::shared_ptr<Monitor> m = Make();
  Start(m);
  clk_->Advance(1s);
  m->Invalidate();
  m->Invalidate();
  // The loop waits for the rest of the 10 s since the refresh at 0.
  ASSERT_TRUE(testutil::AwaitNextWake(*clk_, 9s));
  m->Invalidate();  // still queued: adds nothing
  Step();
  EXPECT_EQ(DumpsysAt(), Seconds({0, 10}));
  // The ticks at 3, 6 and 9 fell inside the wait: dropped, the grid kept.
  EXPECT_EQ(clk_->UntilNextWake(), 2s);
  // The minute counts from the refresh at 10: the tick at 69 is 59 s later and too early, so 72 is
  // the one that refreshes. The clock is left at 84, a tick that has run.
  StepUntil(84s);
  EXPECT_EQ(DumpsysAt(), Seconds({0, 10, 72}));
  clk_->Advance(1s);
  m->Invalidate();  // 13 s after the last refresh: at once
  // The request wakes the loop without any move of the clock, so the test waits for the fourth
  // report itself.
  ASSERT_TRUE(AwaitRefreshes(4));
  ASSERT_TRUE(testutil::Settle(*clk_));
  EXPECT_EQ(clk_->UntilNextWake(), 2s);
  EXPECT_EQ(DumpsysAt(), Seconds({0, 10, 72, 85}));
  std::vector<nanoseconds> fp = FingerprintAt();
  std::vector<nanoseconds> want = Seconds({0, 10});
  // The fingerprint is read at each tick from 12 to 84 and once before each requested report, at
  // 10 and 85. The missing 3, 6 and 9 show that the loop did not poll while it waited for
  // retry_after.
  for (int t = 12; t <= 84; t += 3) want.push_back(std::chrono::seconds(t));
  want.push_back(85s);
  EXPECT_EQ(fp, want);
}

// The clock is moved from inside the report, as if the child process had taken that long. One tick
// after it must come at 69, with no burst for the missed ones.
TEST_F(MonitorTest, TicksMissedDuringASlowRefreshAreDropped) {
  std::shared_ptr<Monitor> m = Make();
  Start(m);
  StepUntil(57s);
  {
    std::lock_guard lock(mu_);
    // The report at 60 takes 7 s: the ticks at 63 and 66 pass meanwhile.
    on_dumpsys_ = [this] { clk_->Advance(7s); };
  }
  // Goes from 57 to 60, where the refresh at 0 is 60 s old and the slow report starts.
  Step();
  {
    std::lock_guard lock(mu_);
    on_dumpsys_ = nullptr;
  }
  EXPECT_EQ(DumpsysAt(), Seconds({0, 60}));
  EXPECT_EQ(clk_->UntilNextWake(), 2s) << "next tick at 69";
  std::vector<nanoseconds> fp = FingerprintAt();
  ASSERT_FALSE(fp.empty());
  // No reading at 63 or 66, nor one right after the report.
  EXPECT_EQ(fp.back(), 60s);
}

// Holds a second Refresh inside its report and reads the monitor from the test thread. If Refresh
// held mu_ during the report, Current would block here and the test would hang.
TEST_F(MonitorTest, CurrentDoesNotWaitForTheReport) {
  std::shared_ptr<Monitor> m = Make();
  ASSERT_FALSE(m->Refresh(ctx::Background()));
  std::promise<void> entered;
  std::promise<void> release;
  // Shared because the lambda goes into a std::function, which needs copyable captures; a plain
  // future cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(mu_);
    outputs_ = {Report({.iface = "rmnet1", .transports = "CELLULAR"})};
    on_dumpsys_ = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  }
  std::jthread slow([m] { (void)m->Refresh(ctx::Background()); });
  // From here the slow refresh is known to be inside the report, so the reads below overlap it.
  entered.get_future().wait();
  std::optional<Network> cur = m->Current();
  ASSERT_TRUE(cur);
  // The old network stays visible until the new report has been parsed.
  EXPECT_EQ(cur->interface, "wlan0");
  EXPECT_EQ(m->SystemDNS()->ToString(), "192.168.1.1:53");
  m->Invalidate();  // never blocks either
  release.set_value();
  slow.join();
  EXPECT_EQ(m->Current()->interface, "rmnet1");
}

TEST_F(MonitorTest, RunReturnsWhenItsContextEnds) {
  std::shared_ptr<Monitor> m = Make();
  Start(m);
  loop_cancel_();
  loop_.join();
  // The one report is the loop's first; ending the context adds no other.
  EXPECT_EQ(DumpsysAt().size(), 1u);
}

// The fingerprint and Exists of the real interfaces, in a namespace made here.
TEST(InterfaceFingerprint, FollowsAddressesAndLinkState) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Result<netlab::Namespace> a = netlab::Namespace::New();
  ASSERT_TRUE(a) << a.error().Message();
  Result<netlab::Namespace> b = netlab::Namespace::New();
  ASSERT_TRUE(b) << b.error().Message();
  // What a namespace shows before v0 is up; every expected text below starts with it.
  const std::string lo = "lo 127.0.0.1/8\nlo ::1/128";
  struct Case {
    std::string command;  // an `ip` command in a, before the fingerprint is taken
    std::string want;
  };
  // The cases build on one another: each command runs on the state the earlier ones left, so their
  // order matters. A link that is down does not appear, one that is up without addresses gives its
  // bare name, and the name alone gives way to address lines once there are any. Taking v0 down at
  // the end removes all its lines at once.
  const Case cases[] = {
      {"link add v0 type veth peer name v1", lo},  // down
      {"link set v1 netns " + b->Path(), lo},
      // No automatic link-local address: the interface alone shows.
      {"link set v0 addrgenmode none", lo},
      {"link set v0 up", lo + "\nv0"},
      {"addr add 10.9.0.1/24 dev v0", lo + "\nv0 10.9.0.1/24"},
      {"addr add 2001:db8::1/64 dev v0 nodad", lo + "\nv0 10.9.0.1/24\nv0 2001:db8::1/64"},
      {"addr add 10.9.0.2/32 dev v0", lo + "\nv0 10.9.0.1/24\nv0 10.9.0.2/32\nv0 2001:db8::1/64"},
      {"link set v0 down", lo},
  };
  // Has to come before the fingerprints and before the refreshes below, since both look up
  // interfaces in the namespace of the calling thread.
  netlab::Enter in(*a);
  ASSERT_FALSE(in.Err()) << in.Err().Message();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.command);
    ASSERT_FALSE(a->Ip(tc.command));
    EXPECT_EQ(InterfaceFingerprint(), tc.want);
  }

  // The default Exists: a network whose interface is gone is forgotten on a failed report.
  std::deque<Result<std::string>> outputs = {Report({.iface = "v0"}), ExecFails(), ExecFails()};
  Options o;
  // Serves each entry once and does not check for an empty queue, so it allows exactly the three
  // refreshes below. exists is left unset to bring in the real lookup.
  o.dumpsys = [&outputs](const ctx::Context&) {
    Result<std::string> out = outputs.front();
    outputs.pop_front();
    return out;
  };
  o.log = log::Discard();
  std::shared_ptr<Monitor> m = Monitor::New(std::move(o));
  ASSERT_FALSE(m->Refresh(ctx::Background()));
  EXPECT_TRUE(m->Refresh(ctx::Background()));
  // v0 is down after the last case but still there, so this also shows that the lookup asks for
  // existence, not for link state.
  ASSERT_TRUE(m->Current()) << "v0 still exists";
  ASSERT_FALSE(a->Ip("link del v0"));
  // The same failure as before, but now with the link deleted, so the kept network goes.
  EXPECT_TRUE(m->Refresh(ctx::Background()));
  EXPECT_FALSE(m->Current()) << "v0 is gone";
}

}  // namespace
}  // namespace velmar::androidnet
