/*
 * Drives the manager through its public calls, with a clock, a runner and a sender that the tests
 * control, and checks the frames, buffer, traffic counter and log lines that come out. Build makes
 * a manager with fresh limits, buffer and log; Connect gives it the sender, so it has to follow
 * the last Build. Handle refuses a task or starts its thread, and a test waits for a result frame
 * or for idleness before it looks. Context time limits run in real time, while deadlines and
 * result stamps follow the fake clock, which stands still until a test moves it.
 */
#include "runtime/tasks/tasks.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"

namespace velmar::tasks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The longest any test waits for something that should happen at once.
constexpr auto kPatience = 10s;

// One frame as Send received it: the payload is the JSON text itself, so tests can measure and
// search it as well as decode it.
struct SentFrame {
  std::string type;
  std::string payload;
};

// Records every frame; can be told to fail. Tests wait on its condition variable.
class FakeSender : public Sender {
 public:
  // A refused send is not recorded, so Frames holds successful sends only. After FailAfter(1) the
  // counter goes from 1 to 0 on the first send and the second one fails; the starting value -1
  // matches neither test and never runs out.
  Error Send(const proto::FrameType& type, std::string_view payload) override {
    std::lock_guard l(mu_);
    if (ok_left_ == 0) return ErrNotConnected;
    if (ok_left_ > 0) --ok_left_;
    frames_.push_back({type.value, std::string(payload)});
    cv_.notify_all();
    return {};
  }

  // After n more successful sends every send fails; -1: never.
  void FailAfter(int n) {
    std::lock_guard l(mu_);
    ok_left_ = n;
  }

  std::vector<SentFrame> Frames() const {
    std::lock_guard l(mu_);
    return frames_;
  }

  // Decodes the frames of one type in sending order. A payload that does not decode fails the test
  // but still adds a record, so the count stays that of the frames.
  template <class T>
  std::vector<T> Records(std::string_view type) const {
    std::vector<T> out;
    for (const SentFrame& f : Frames()) {
      if (f.type != type) continue;
      T r;
      EXPECT_FALSE(json::Decode(f.payload, r)) << f.payload;
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<proto::Ack> Acks() const { return Records<proto::Ack>("ack"); }
  std::vector<proto::Result> Results() const { return Records<proto::Result>("result"); }
  std::vector<proto::Progress> Progress() const { return Records<proto::Progress>("progress"); }

  // Waits until at least n frames of this type were sent.
  bool AwaitCount(std::string_view type, size_t n) const {
    std::unique_lock l(mu_);
    // The predicate counts from the first frame on, so n is a total, not a number of new frames,
    // and frames sent before the call count too. On a timeout wait_for gives the predicate's last
    // value.
    return cv_.wait_for(l, kPatience, [&] {
      size_t k = 0;
      for (const SentFrame& f : frames_) k += f.type == type;
      return k >= n;
    });
  }

 private:
  // Guards frames_ and ok_left_, since task threads send while the test reads.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SentFrame> frames_;
  int ok_left_ = -1;
};

// A one-shot latch for runners that must wait for the test.
class Latch {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns at once when Open came first, so a thread that starts late is not stuck. There is no
  // time limit: a test has to reach Open.
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

using RunFn = std::function<proto::Result(const ctx::Context&, const proto::Task&, const Emit&)>;
using CheckFn = std::function<Verdict(const proto::Task&, const proto::NodeConfig&)>;

// Set check and run before the first task is handed in.
class FakeRunner : public Runner {
 public:
  // Empty lets the task through. Both functions are read without a lock, so replace them only
  // while no task is in Check or Run.
  CheckFn check;
  RunFn run;
  // Counts entries into Run, so 0 shows that a refused task never reached the runner.
  std::atomic<int> runs{0};

  // The policy_version of the configuration that the last Check and Run were given.
  std::atomic<int64_t> check_policy{-1};
  std::atomic<int64_t> run_policy{-1};

  Verdict Check(const proto::Task& task, const proto::NodeConfig& cfg) override {
    check_policy = cfg.policy_version;
    return check ? check(task, cfg) : Verdict{};
  }
  // Without a run function the answer is a bare "ok"; the manager adds the ids, times and load
  // itself.
  proto::Result Run(const ctx::Context& c, const proto::Task& task, const proto::NodeConfig& cfg,
                    const Emit& emit) override {
    ++runs;
    run_policy = cfg.policy_version;
    return run ? run(c, task, emit) : proto::Result{.status = proto::kStatusOk};
  }
};

proto::Result Ok() { return proto::Result{.status = proto::kStatusOk}; }

// What Build can vary. A test names only the fields it needs, as in Build({.concurrency = 2}), and
// the rest keep these defaults, such as a buffer of 8 << 20 = 8,388,608 bytes.
struct Env {
  int64_t concurrency = 4;
  int64_t buffer_bytes = 8 << 20;
  int64_t traffic_day_mb = 0;
  std::optional<std::vector<proto::Kind>> allowed_kinds{};
  std::shared_ptr<Runner> runner{};  // nullptr: the fixture's FakeRunner
  bool with_traffic = true;
  std::chrono::nanoseconds stop_grace = 10s;
};

log::Logger TestLogger(std::shared_ptr<log::MemorySink> sink) {
  log::Options o;
  o.level = log::Level::kDebug;
  o.err_out = nullptr;
  o.sink = std::move(sink);
  return log::Logger(o);
}

// Public members: the tables' arrange functions reach into the fixture.
class TasksTest : public ::testing::Test {
 public:
  void Build() { Build(Env{}); }
  // Replaces limits, buffer, log and manager but keeps the clock, runner_ and sender_. A new
  // runner_ has to be in place before the call, because the manager takes the pointer here; its
  // check and run may be set later, as they are read at each call.
  void Build(Env s) {
    logs_ = std::make_shared<log::MemorySink>();
    platform::Profile profile;
    profile.default_max_concurrency = s.concurrency;
    limits::Options lo;
    lo.profile = profile;
    lo.settings.traffic_day_mb = s.traffic_day_mb;
    lo.settings.allowed_kinds = s.allowed_kinds;
    lo.store_path = "/nonexistent-velmar-tasks-test/traffic.json";
    lo.clock = clk_;
    lim_ = std::make_shared<limits::Limits>(lo);
    buf_ = std::make_shared<resultbuf::Buffer>(s.buffer_bytes, clk_);
    Options o{.runner = s.runner ? s.runner : runner_,
              .limits = lim_,
              .buffer = buf_,
              .load1 = [] { return 0.25; },
              .clock = clk_,
              .log = TestLogger(logs_),
              .stop_grace = s.stop_grace};
    if (s.with_traffic) {
      // Holds the fixture by plain pointer. Run calls the estimate before it delivers the result,
      // so a test that waits for its results keeps that pointer valid.
      o.traffic = [this](const proto::Task&, const proto::Result& r) -> int64_t {
        traffic_calls_++;
        traffic_seen_data_ = r.data.bytes.size();
        return traffic_bytes_;
      };
    }
    // The new manager is built before the old one is destroyed; the old one's destructor then
    // cancels what still runs and waits at most its own stop_grace.
    mgr_ = std::make_unique<Manager>(std::move(o));
  }

  void Connect() { mgr_->SetSender(sender_); }

  // A task of kind ping with its deadline d ahead of the local clock.
  proto::Task Task(std::string id, std::chrono::milliseconds d = 1min) const {
    // A negative d gives a deadline already passed. After SetClock the manager judges by the
    // center's time, so a test that calls it has to overwrite this deadline.
    return proto::Task{.task_id = std::move(id),
                       .test_id = "test-1",
                       .kind = proto::kKindPing,
                       .ref = "ref-1",
                       .deadline_unix_ms = clk_->Now().UnixMillis() + d.count()};
  }

  // The wait is bounded in real time, so a stuck task gives false instead of a hang. True also
  // means that the results have been through Deliver, because Run lowers the active count after
  // it.
  bool Idle() {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), kPatience);
    const bool idle = mgr_->WaitIdle(c);
    cancel();
    return idle;
  }

  // Handles a task and waits until it is answered with a result.
  proto::Result RunOne(const proto::Task& t) {
    // Earlier results may be there already: with two of them, the wait below is for a third.
    // Taking the last one as this task's answer holds only while no other task can finish.
    const size_t before = sender_->Results().size();
    mgr_->Handle(t);
    EXPECT_TRUE(sender_->AwaitCount("result", before + 1));
    std::vector<proto::Result> all = sender_->Results();
    // The list is empty after a failed wait; calling back() on it would be undefined, so a blank
    // result goes to the caller's checks.
    return all.empty() ? proto::Result{} : all.back();
  }

  std::shared_ptr<clock::FakeClock> clk_ = std::make_shared<clock::FakeClock>();
  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeSender> sender_ = std::make_shared<FakeSender>();
  std::shared_ptr<log::MemorySink> logs_;
  std::shared_ptr<limits::Limits> lim_;
  std::shared_ptr<resultbuf::Buffer> buf_;
  std::unique_ptr<Manager> mgr_;
  std::atomic<int> traffic_calls_{0};
  // Length of the data that the traffic estimate last saw, taken before an oversized result loses
  // its data.
  std::atomic<size_t> traffic_seen_data_{0};
  int64_t traffic_bytes_ = 1000;
};

// Covers limits before, inside and at the end of a character: "ab" plus the 3-byte sign has 5
// bytes, so limits 3 and 4 fall inside the sign and give "ab", while 5 keeps it whole.
TEST(CutUTF8, NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // 3 bytes
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {euro + euro, 3, euro},
      {euro, 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutUTF8(c.in, c.n), c.want) << c.in << " " << c.n;
}

// Every refusal gets one ack that is not accepted and one "rejected" result with the same code.
TEST_F(TasksTest, RefusalsTable) {
  struct Case {
    const char* name;
    // Runs before Connect, since some cases build a second manager, which would otherwise have no
    // sender.
    std::function<void(TasksTest&)> arrange;
    // Changes the task that Task filled in; null leaves it with a valid deadline.
    std::function<void(proto::Task&)> shape;
    std::string code;
    std::string message;
  };
  // 510 + 3 + 87 = 600 bytes. The 512-byte limit falls two bytes into the three-byte sign, so the
  // cut goes back to 510.
  const std::string long_message = std::string(510, 'x') + "\xE2\x82\xAC" + std::string(87, 'y');
  const Case cases[] = {
      {"deadline now", nullptr,
       [&](proto::Task& t) { t.deadline_unix_ms = clk_->Now().UnixMillis(); }, "timeout",
       "deadline already passed"},
      {"no deadline", nullptr, [](proto::Task& t) { t.deadline_unix_ms = 0; }, "timeout",
       "deadline already passed"},
      {"runner refuses",
       [](TasksTest& f) {
         f.runner_->check = [](const proto::Task&, const proto::NodeConfig&) {
           return Verdict{proto::kCodeInvalidParams, "proto: invalid count: too large"};
         };
       },
       nullptr, "invalid_params", "proto: invalid count: too large"},
      {"runner refusal cut at 512 bytes",
       [&](TasksTest& f) {
         f.runner_->check = [&](const proto::Task&, const proto::NodeConfig&) {
           return Verdict{proto::kCodeInvalidParams, long_message};
         };
       },
       nullptr, "invalid_params", std::string(510, 'x')},
      {"runner check throws",
       [](TasksTest& f) {
         // The return type is spelled out because a body that only throws would deduce void, which
         // does not convert to CheckFn.
         f.runner_->check = [](const proto::Task&, const proto::NodeConfig&) -> Verdict {
           throw std::runtime_error("check exploded");
         };
       },
       nullptr, "internal", "panic: check exploded"},
      {"paused", [](TasksTest& f) { f.mgr_->Pause(); }, nullptr, "node_busy",
       "agent is switching gateways"},
      {"restarting wins over paused",
       [](TasksTest& f) {
         // Nothing runs, so Drain has no task to wait for, and it leaves admission closed. The
         // pause is still in force, which makes the order of the two refusals visible.
         f.mgr_->Pause();
         f.mgr_->Drain(ctx::Background());
       },
       nullptr, "node_busy", "agent is restarting"},
      {"kind not allowed by the center",
       [](TasksTest& f) { f.lim_->SetConfig({.allowed_kinds = {proto::kKindDNS}}); }, nullptr,
       "unsupported", "kind not allowed by the center"},
      {"kind disabled by the owner",
       [](TasksTest& f) { f.Build({.allowed_kinds = std::vector<proto::Kind>{proto::kKindDNS}}); },
       nullptr, "unsupported", "kind disabled by the node owner"},
      {"day traffic cap",
       [](TasksTest& f) {
         // Build replaces lim_, so the traffic has to be added after it. The 1 << 20 bytes use up
         // the day's cap before the task comes.
         f.Build({.traffic_day_mb = 1});
         f.lim_->AddTraffic(1 << 20);
       },
       nullptr, "node_limit_reached", "traffic_day"},
      {"unsupported runner",
       [](TasksTest& f) { f.Build({.runner = std::make_shared<Unsupported>()}); }, nullptr,
       "unsupported", "measurements are not built into this agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, made before Build: frames or a check function left from the
    // previous case would spoil the counts below.
    runner_ = std::make_shared<FakeRunner>();
    sender_ = std::make_shared<FakeSender>();
    Build();
    if (c.arrange) c.arrange(*this);
    Connect();
    proto::Task t = Task("t-1");
    if (c.shape) c.shape(t);
    const proto::Result r = RunOne(t);

    std::vector<proto::Ack> acks = sender_->Acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_FALSE(acks[0].accepted);
    EXPECT_EQ(acks[0].code.value, c.code);
    EXPECT_EQ(acks[0].task_id, "t-1");
    EXPECT_EQ(acks[0].ref, "ref-1");
    EXPECT_EQ(r.status, proto::kStatusRejected);
    EXPECT_EQ(r.code.value, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.test_id, "test-1");
    EXPECT_EQ(r.started_unix_ms, clk_->Now().UnixMillis());
    // Both stamps agree because the fake clock stands still between them.
    EXPECT_EQ(r.finished_unix_ms, r.started_unix_ms);
    EXPECT_EQ(r.load1, 0.25);
    EXPECT_EQ(runner_->runs.load(), 0);
    EXPECT_EQ(buf_->Len(), 1) << "a refusal waits in the buffer for its result_ack";
    // The estimate is called from Run, which a refused task does not reach.
    EXPECT_EQ(traffic_calls_.load(), 0);
  }
}

TEST_F(TasksTest, CheckFaultIsLoggedAndTheNextTaskRuns) {
  Build();
  runner_->check = [](const proto::Task& t, const proto::NodeConfig&) -> Verdict {
    // Not a std::exception, so there is no what() to report and the message names the thrown type
    // instead.
    if (t.task_id == "boom") throw 42;
    return {};
  };
  Connect();
  EXPECT_EQ(RunOne(Task("boom")).message, "panic: exception of type int");
  EXPECT_TRUE(logs_->Has({"level=ERROR", "runner check panic", "task=boom", "stack="}));
  EXPECT_EQ(RunOne(Task("fine")).status, proto::kStatusOk);
}

TEST_F(TasksTest, ConcurrencyLimit) {
  Build({.concurrency = 2});
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    release.Wait();
    return Ok();
  };
  Connect();
  mgr_->Handle(Task("a"));
  mgr_->Handle(Task("b"));
  // Exact without a wait: Handle counts a task before it returns, whether or not its thread has
  // reached the runner.
  EXPECT_EQ(mgr_->Running(), 2);
  mgr_->Handle(Task("c"));
  // The latch holds a and b, so the first result can only be the refusal of c.
  ASSERT_TRUE(sender_->AwaitCount("result", 1));
  const proto::Result refused = sender_->Results()[0];
  EXPECT_EQ(refused.task_id, "c");
  EXPECT_EQ(refused.code.value, "node_busy");
  EXPECT_EQ(refused.message, "concurrency limit reached");
  release.Open();
  EXPECT_TRUE(Idle());
  EXPECT_EQ(mgr_->Running(), 0);
  EXPECT_EQ(sender_->Results().size(), 3u);
}

TEST_F(TasksTest, EachIDIsAnsweredOnceWhileRemembered) {
  Build();
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task& t, const Emit&) {
    if (t.task_id == "slow") release.Wait();
    return Ok();
  };
  Connect();
  mgr_->Handle(Task("slow"));
  mgr_->Handle(Task("slow"));  // while running
  release.Open();
  ASSERT_TRUE(Idle());
  mgr_->Handle(Task("slow"));  // finished, still remembered
  mgr_->Handle(proto::Task{.task_id = "late", .kind = proto::kKindPing});  // refused: deadline
  mgr_->Handle(Task("late"));                                              // no second answer
  mgr_->Handle(Task(""));
  ASSERT_TRUE(Idle());
  // One each for slow and late; the repeats and the empty id get neither an ack nor a result.
  EXPECT_EQ(sender_->Acks().size(), 2u);
  EXPECT_EQ(sender_->Results().size(), 2u);
  EXPECT_EQ(runner_->runs.load(), 1);
  EXPECT_TRUE(logs_->Has({"level=WARN", "task without task_id ignored"}));

  // 4096 other ids push "slow" out of memory; then it is handled anew.
  for (int i = 0; i < 4094; ++i) mgr_->Handle(proto::Task{.task_id = "x" + std::to_string(i)});
  // With late, the others number 4,095, so slow is the oldest of 4,096 remembered ids. This repeat
  // must not move it to the newest place, or x-last would push out late instead and the final
  // count would stay 1.
  mgr_->Handle(Task("slow"));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(runner_->runs.load(), 1) << "4095 others are not enough";
  // The 4,096th other id. It has no deadline and is refused, yet a refused id takes a place in the
  // memory as well.
  mgr_->Handle(proto::Task{.task_id = "x-last"});
  mgr_->Handle(Task("slow"));
  ASSERT_TRUE(Idle());
  EXPECT_EQ(runner_->runs.load(), 2);
}

TEST_F(TasksTest, TimeLimitIsTheDeadlineAtMostAnHour) {
  Build();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> limits;
  runner_->run = [&](const ctx::Context& c, const proto::Task&, const Emit&) {
    std::lock_guard l(mu);
    // The context's deadline is on the steady clock, so the rest is measured in real time,
    // although the task's deadline came from the fake clock.
    limits.push_back(*c.Deadline() - std::chrono::steady_clock::now());
    return Ok();
  };
  Connect();
  RunOne(Task("far", 3h));
  RunOne(Task("near", 5min));
  ASSERT_EQ(limits.size(), 2u);
  EXPECT_LE(limits[0], 1h);
  // The runner reads the rest a little after the timer began, so the value falls just short of the
  // limit; kPatience is the slack for a slow machine.
  EXPECT_GT(limits[0], 1h - kPatience);
  EXPECT_LE(limits[1], 5min);
  EXPECT_GT(limits[1], 5min - kPatience);
}

// A task runs with the configuration of its admission, whatever arrives while it runs.
TEST_F(TasksTest, TaskKeepsTheConfigurationOfItsAdmission) {
  Build();
  Connect();
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task& t, const Emit&) {
    if (t.task_id == "first") release.Wait();
    return Ok();
  };
  mgr_->SetConfig({.policy_version = 1});
  mgr_->Handle(Task("first"));
  // Check ran on this thread inside Handle, so its value can be read without a wait.
  EXPECT_EQ(runner_->check_policy.load(), 1);
  // The task's thread may not have entered Run yet. It must get version 1 all the same, because
  // the settings are fixed at admission and not when Run starts.
  mgr_->SetConfig({.policy_version = 2});
  release.Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(runner_->run_policy.load(), 1);
  RunOne(Task("second"));
  EXPECT_EQ(runner_->check_policy.load(), 2);
  EXPECT_EQ(runner_->run_policy.load(), 2);
}

// After a welcome, deadlines and result times are on the center's clock, which moves with the
// local monotonic clock and ignores the local wall clock being set.
TEST_F(TasksTest, CenterClock) {
  Build();
  Connect();
  const int64_t local = clk_->Now().UnixMillis();
  // The 1 ms is also the run's real time limit, but Run turns only an empty status into "timeout",
  // so the runner's "ok" stands even if the limit has passed.
  EXPECT_EQ(RunOne(Task("local-ok", 1ms)).status, proto::kStatusOk)
      << "before a welcome the local clock judges";

  const int64_t center = local + 2 * 3600 * 1000;
  mgr_->SetClock(center, clk_->Now());
  clk_->AdvanceWall(-24h);  // the local wall clock is set; the center's clock does not care
  clk_->Advance(1500ms);
  // Only the 1,500 ms of monotonic time count, not the day taken off the wall clock: the center
  // now reads local + 7,200,000 + 1,500.
  const int64_t center_now = center + 1500;

  proto::Task behind = Task("behind");
  // A deadline equal to the present counts as passed; the task below, with one millisecond more,
  // is admitted.
  behind.deadline_unix_ms = center_now;
  EXPECT_EQ(RunOne(behind).code.value, "timeout");

  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    // Moves the clock between the start and the finish stamp, so the two must differ by 250 ms.
    clk_->Advance(250ms);
    return Ok();
  };
  // Task reads the local wall clock, now about 26 hours behind the center's (24 set back, 2 of
  // offset), so its deadline has to be overwritten.
  proto::Task ahead = Task("ahead");
  ahead.deadline_unix_ms = center_now + 1;
  const proto::Result r = RunOne(ahead);
  EXPECT_EQ(r.status, proto::kStatusOk);
  EXPECT_EQ(r.started_unix_ms, center_now);
  EXPECT_EQ(r.finished_unix_ms, center_now + 250);
}

// How the manager settles status, code and reason from the runner's result.
TEST_F(TasksTest, StatusRules) {
  struct Case {
    const char* name;
    proto::Result runner;
    std::chrono::milliseconds deadline;  // short ones let the time limit pass
    bool cancel;
    std::string status, code, reason, message;
  };
  // A reason survives only with "failed" or "timeout". An empty status becomes "timeout" if the
  // time limit passed and "failed" if not, and a cancellation overrides any status while it keeps
  // the message.
  const Case cases[] = {
      {"ok keeps code, loses reason",
       {.status = "ok", .code = "x", .reason = "r", .message = "m"},
       1min,
       false,
       "ok",
       "x",
       "",
       "m"},
      {"failed keeps all",
       {.status = "failed", .code = "dns_failed", .reason = "nxdomain"},
       1min,
       false,
       "failed",
       "dns_failed",
       "nxdomain",
       ""},
      {"timeout keeps reason",
       {.status = "timeout", .code = "timeout", .reason = "r"},
       1min,
       false,
       "timeout",
       "timeout",
       "r",
       ""},
      {"no status", {.reason = "r", .message = "m"}, 1min, false, "failed", "internal", "", "m"},
      {"no status after the time limit",
       {.code = "c", .reason = "r"},
       30ms,
       false,
       "timeout",
       "timeout",
       "",
       ""},
      {"cancelled beats ok",
       {.status = "ok", .code = "c", .message = "m"},
       1min,
       true,
       "cancelled",
       "",
       "",
       "m"},
      {"cancelled beats failed",
       {.status = "failed", .code = "c", .reason = "r"},
       1min,
       true,
       "cancelled",
       "",
       "",
       ""},
      {"rejected goes on",
       {.status = "rejected", .code = "c", .reason = "r"},
       1min,
       false,
       "rejected",
       "c",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<FakeRunner>();
    sender_ = std::make_shared<FakeSender>();
    Build();
    Connect();
    runner_->run = [&](const ctx::Context& rc, const proto::Task&, const Emit&) {
      // Holds the answer back until the cancel or the 30 ms limit took effect; otherwise the
      // runner could return first and the case would take the ordinary path.
      if (c.cancel || c.deadline < 1s) rc.WaitDone();
      return c.runner;
    };
    mgr_->Handle(Task("t", c.deadline));
    if (c.cancel) mgr_->Cancel("t");
    ASSERT_TRUE(sender_->AwaitCount("result", 1));
    const proto::Result r = sender_->Results()[0];
    EXPECT_EQ(r.status.value, c.status);
    EXPECT_EQ(r.code.value, c.code);
    EXPECT_EQ(r.reason.value, c.reason);
    EXPECT_EQ(r.message, c.message);
  }
  // Build replaced the log for each case, so this sees the last one alone: the "rejected" case has
  // to stay at the end of the table.
  EXPECT_TRUE(logs_->Has({"level=ERROR", "rulings R4", "task=t", "code=c"}));
}

TEST_F(TasksTest, ResultIsStampedWithTheTasksOwnFields) {
  Build();
  Connect();
  runner_->run = [](const ctx::Context&, const proto::Task&, const Emit&) {
    return proto::Result{.task_id = "wrong",
                         .test_id = "wrong",
                         .kind = proto::kKindDNS,
                         .ref = "wrong",
                         .status = proto::kStatusOk,
                         .message = std::string(600, 'm'),
                         .started_unix_ms = 7,
                         .load1 = 9,
                         .data = json::Raw{"null"}};
  };
  const proto::Result r = RunOne(Task("mine"));
  EXPECT_EQ(r.task_id, "mine");
  EXPECT_EQ(r.test_id, "test-1");
  EXPECT_EQ(r.kind, proto::kKindPing);
  EXPECT_EQ(r.ref, "ref-1");
  EXPECT_EQ(r.started_unix_ms, clk_->Now().UnixMillis());
  EXPECT_EQ(r.load1, 0.25);
  EXPECT_EQ(r.message.size(), 512u);
  const std::string payload = sender_->Frames().back().payload;
  // Run clears data that is the text null, and the encoded result then has no such key at all.
  EXPECT_THAT(payload, ::testing::Not(HasSubstr("\"data\""))) << payload;
  // Accepted first, then the result.
  const std::vector<SentFrame> frames = sender_->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "ack");
  EXPECT_TRUE(sender_->Acks()[0].accepted);
  EXPECT_TRUE(sender_->Acks()[0].code.empty());
  EXPECT_EQ(traffic_calls_.load(), 1);
  // The 1,000 is traffic_bytes_ for one task. Run adds it before it delivers, so it is there once
  // the result is seen.
  EXPECT_EQ(lim_->Traffic().day_bytes, 1000);
}

TEST_F(TasksTest, FaultsInRunAndTrafficEstimate) {
  Build();
  Connect();
  runner_->run = [](const ctx::Context&, const proto::Task& t, const Emit&) -> proto::Result {
    if (t.task_id == "boom") throw std::logic_error("run exploded");
    return Ok();
  };
  proto::Result r = RunOne(Task("boom"));
  EXPECT_EQ(r.status, proto::kStatusFailed);
  EXPECT_EQ(r.code, proto::kCodeInternal);
  EXPECT_EQ(r.message, "panic: run exploded");
  EXPECT_EQ(r.task_id, "boom");
  EXPECT_TRUE(logs_->Has({"level=ERROR", "executor panic", "task=boom", "panic=\"run exploded\"",
                          "type=std::logic_error", "stack="}));

  // A traffic estimate that throws counts nothing; the result still arrives.
  Build({.with_traffic = false});
  // The Build above made new limits, so the 1,000 bytes counted for boom are not in this counter
  // and 0 means that nothing was added.
  auto lim = lim_;
  // Env has no field for an estimate of the test's own, so the manager is made by hand from the
  // parts that Build left.
  mgr_ = std::make_unique<Manager>(
      Options{.runner = runner_,
              .traffic = [](const proto::Task&, const proto::Result&) -> int64_t {
                throw std::bad_alloc();
              },
              .limits = lim_,
              .buffer = buf_,
              .clock = clk_,
              .log = TestLogger(logs_)});
  Connect();
  r = RunOne(Task("ok"));
  EXPECT_EQ(r.status, proto::kStatusOk);
  EXPECT_EQ(lim->Traffic().day_bytes, 0);
  EXPECT_TRUE(logs_->Has({"level=ERROR", "traffic estimate panic", "task=ok", "stack="}));
}

// A result whose frame would pass MaxFrameBytes at the largest sequence number is replaced;
// one that reaches it exactly is not. Its traffic is counted before the replacement.
TEST_F(TasksTest, OversizedResultIsReplaced) {
  Build();
  Connect();
  // Length of the data with its two quotes, so it must not go below 2, which gives an empty JSON
  // string.
  std::atomic<size_t> data_len{2};
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    return proto::Result{.status = proto::kStatusOk,
                         .data = json::Raw{"\"" + std::string(data_len - 2, 'a') + "\""}};
  };
  // The ids of this and the next two tasks have equal length and the clock stands still, so their
  // results, as first encoded, differ in length by their data alone.
  RunOne(Task("size-0"));
  const std::string small = sender_->Frames().back().payload;
  const size_t frame =
      proto::Encode(proto::kFrameResult, std::numeric_limits<uint64_t>::max(), json::Raw{small})
          ->size();
  // The measured frame already holds 2 bytes of data, so the room left is added to those. With a
  // limit of 1,000 and a frame of 300, as an example, data of 702 bytes reaches the limit exactly.
  const size_t fits = 2 + proto::MaxFrameBytes - frame;

  data_len = fits;
  proto::Result r = RunOne(Task("size-1"));
  EXPECT_EQ(r.status, proto::kStatusOk);
  EXPECT_EQ(r.data.bytes.size(), fits);

  data_len = fits + 1;
  r = RunOne(Task("size-2"));
  EXPECT_EQ(r.status, proto::kStatusFailed);
  EXPECT_EQ(r.code, proto::kCodeInternal);
  EXPECT_EQ(r.message, "result too large");
  EXPECT_TRUE(r.data.empty());
  // The estimate saw the full data, one byte more than fits; had it run after the replacement, it
  // would have seen 0.
  EXPECT_EQ(traffic_seen_data_.load(), fits + 1);
  EXPECT_TRUE(logs_->Has(
      {"level=ERROR", "result replaced", "task=size-2", "reason=\"result too large\"", "err="}));

  // Data that is not JSON cannot be encoded: replaced as well.
  runner_->run = [](const ctx::Context&, const proto::Task&, const Emit&) {
    return proto::Result{.status = proto::kStatusOk, .data = json::Raw{"{not json"}};
  };
  r = RunOne(Task("bad-data"));
  EXPECT_EQ(r.message, "result not encodable");
  EXPECT_TRUE(r.data.empty());
}

TEST_F(TasksTest, ProgressFramesAndLateEmits) {
  Build();
  Connect();
  std::shared_ptr<Emit> kept;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit& emit) {
    emit(1, json::Raw{R"({"rtt_ms":1.5})"});
    emit(2);                                            // no value
    emit(3, std::optional<int>());                      // absent
    emit(4, json::Raw{});                               // empty
    emit(5, std::numeric_limits<double>::quiet_NaN());  // not encodable
    emit(6, 42);
    // The copy shares the sink and with it the gate, so it can still be called after Run returned.
    kept = std::make_shared<Emit>(emit);
    return Ok();
  };
  RunOne(Task("p"));
  std::vector<proto::Progress> p = sender_->Progress();
  // Steps 1 and 6 only. Progress is sent on the runner's thread before Run returns, so the list is
  // complete once the result has arrived.
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].step, 1);
  EXPECT_EQ(p[0].data.bytes, R"({"rtt_ms":1.5})");
  EXPECT_EQ(p[0].task_id, "p");
  EXPECT_EQ(p[0].test_id, "test-1");
  EXPECT_EQ(p[0].ref, "ref-1");
  EXPECT_EQ(p[1].step, 6);
  EXPECT_EQ(p[1].data.bytes, "42");

  (*kept)(7, 1);
  (*kept)(8, 1);
  EXPECT_EQ(sender_->Progress().size(), 2u);
  int warnings = 0;
  for (const std::string& line : logs_->Lines()) {
    warnings += line.find("runner emitted after Run returned") != std::string::npos;
  }
  // Two late calls give one warning, because the gate logs through call_once.
  EXPECT_EQ(warnings, 1);
}

// A task outlives its session; its result waits in the buffer and goes out once per later
// connection until acknowledged.
TEST_F(TasksTest, ResultOutlivesItsSession) {
  Build();
  Connect();
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    release.Wait();
    return Ok();
  };
  mgr_->Handle(Task("long"));
  // The session ends while the latch holds the runner, so the task is sure to finish with no
  // sender set.
  mgr_->SetSender(nullptr);
  release.Open();
  ASSERT_TRUE(Idle());
  EXPECT_EQ(sender_->Results().size(), 0u);
  EXPECT_EQ(buf_->Len(), 1);

  auto second = std::make_shared<FakeSender>();
  mgr_->SetSender(second);
  mgr_->FlushBuffered();
  mgr_->FlushBuffered();  // already sent in this connection
  ASSERT_EQ(second->Results().size(), 1u);
  EXPECT_EQ(second->Results()[0].status, proto::kStatusOk);

  auto third = std::make_shared<FakeSender>();
  // A new sender starts a new generation, in which the result has not been claimed yet.
  mgr_->SetSender(third);
  mgr_->FlushBuffered();
  EXPECT_EQ(third->Results().size(), 1u) << "unacknowledged: sent again";

  mgr_->Ack("long");
  auto fourth = std::make_shared<FakeSender>();
  mgr_->SetSender(fourth);
  mgr_->FlushBuffered();
  EXPECT_EQ(fourth->Results().size(), 0u);
  EXPECT_EQ(buf_->Len(), 0);
}

// Results delivered at once into a buffer that holds about one of them: each is still sent,
// even though the next result's arrival evicts it right after.
TEST_F(TasksTest, EveryResultIsSentWhileTheBufferOverflows) {
  // A limit of 1,000 keeps all 400 tasks from being refused for concurrency, so each of them must
  // end "ok".
  Build({.concurrency = 1000, .buffer_bytes = 400});
  Connect();
  constexpr int kTasks = 400;
  for (int i = 0; i < kTasks; ++i) mgr_->Handle(Task(fmt::format("t-{:03}", i)));
  ASSERT_TRUE(Idle());
  std::set<std::string> ids;
  for (const proto::Result& r : sender_->Results()) {
    EXPECT_EQ(r.status, proto::kStatusOk);
    // An id seen twice would mean two claims in one connection. Deliver adds and claims under one
    // lock, so no other delivery can evict the result in between; without that, ids would be
    // missing from the set.
    EXPECT_TRUE(ids.insert(r.task_id).second) << r.task_id << " sent twice";
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));
  EXPECT_LE(buf_->Bytes(), 400);
}

TEST_F(TasksTest, FlushStopsAtTheFirstFailedSend) {
  Build();
  for (const char* id : {"a", "b", "c"}) {
    // No sender is set yet, so the results go into the buffer and nowhere else.
    mgr_->Handle(Task(id));
    ASSERT_TRUE(Idle());  // one after the other, so the buffer's order is known
  }
  // The first send takes a, the second fails on b, and the flush ends without trying c.
  sender_->FailAfter(1);
  Connect();
  mgr_->FlushBuffered();
  ASSERT_EQ(sender_->Results().size(), 1u);
  EXPECT_EQ(sender_->Results()[0].task_id, "a");

  auto next = std::make_shared<FakeSender>();
  mgr_->SetSender(next);
  mgr_->FlushBuffered();
  std::vector<std::string> ids;
  for (const proto::Result& r : next->Results()) ids.push_back(r.task_id);
  // a comes again because nobody acknowledged it, and b although the failed attempt had claimed
  // it: a claim holds for one generation only.
  EXPECT_THAT(ids, ElementsAre("a", "b", "c"));
}

// A result the buffer cannot keep is sent once when connected and otherwise logged as lost.
TEST_F(TasksTest, ResultsTheBufferRefuses) {
  struct Case {
    const char* name;
    int64_t buffer_bytes;
    std::chrono::milliseconds deadline;  // past ones are refused, with a "rejected" result
    bool connected;
    bool send_fails;
    // Parts that must occur together in one log line; an empty list checks nothing.
    std::vector<std::string> log;
  };
  // An encoded result does not fit into 64 bytes. A deadline 11 minutes past, plus the 10 minutes
  // of grace, gives an expiry 1 minute ago, so the buffer refuses that result whatever its size.
  const Case cases[] = {
      {"too large, connected", 64, 1min, true, false, {}},
      {"too large, disconnected",
       64,
       1min,
       false,
       false,
       {"level=WARN", "result lost while disconnected", "task=t",
        "reason=\"larger than the result buffer\""}},
      {"too large, the send fails",
       64,
       1min,
       true,
       true,
       {"level=WARN", "result lost", "task=t", "err=\"tasks: not connected\""}},
      {"expired, connected", 8 << 20, -11min, true, false, {}},
      {"expired, disconnected",
       8 << 20,
       -11min,
       false,
       false,
       {"level=WARN", "result lost while disconnected", "task=t",
        "reason=\"expired (past the task deadline plus 10 minutes)\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<FakeSender>();
    Build({.buffer_bytes = c.buffer_bytes});
    if (c.connected) Connect();
    if (c.send_fails) sender_->FailAfter(1);  // the ack goes out, the result does not
    mgr_->Handle(Task("t", c.deadline));
    ASSERT_TRUE(Idle());
    EXPECT_EQ(buf_->Len(), 0);
    // A result that was not buffered gets a single try, so it arrives only if there is a sender
    // and that send works.
    const size_t want = c.connected && !c.send_fails ? 1 : 0;
    EXPECT_EQ(sender_->Results().size(), want);
    if (!c.log.empty()) {
      bool found = false;
      for (const std::string& line : logs_->Lines()) {
        bool all = true;
        for (const std::string& part : c.log) all = all && line.find(part) != std::string::npos;
        found = found || all;
      }
      EXPECT_TRUE(found) << ::testing::PrintToString(logs_->Lines());
    }
    // Never resent: it was not buffered.
    auto next = std::make_shared<FakeSender>();
    mgr_->SetSender(next);
    mgr_->FlushBuffered();
    EXPECT_TRUE(next->Results().empty());
  }
}

TEST_F(TasksTest, CancelEndsOnlyTheNamedTask) {
  Build();
  Connect();
  runner_->run = [](const ctx::Context& c, const proto::Task&, const Emit&) {
    c.WaitDone();
    return proto::Result{.status = proto::kStatusFailed, .message = "stopped"};
  };
  mgr_->Handle(Task("a"));
  mgr_->Handle(Task("b"));
  mgr_->Cancel("nobody");
  mgr_->Cancel("a");
  ASSERT_TRUE(sender_->AwaitCount("result", 1));
  const proto::Result r = sender_->Results()[0];
  EXPECT_EQ(r.task_id, "a");
  // The runner said "failed"; the cause of the cancellation turns that into "cancelled", and the
  // runner's message stays.
  EXPECT_EQ(r.status, proto::kStatusCancelled);
  EXPECT_EQ(r.message, "stopped");
  EXPECT_EQ(mgr_->Running(), 1);
  // Ends b as well, so no runner is left waiting when the test returns.
  mgr_->Cancel("b");
  EXPECT_TRUE(Idle());
}

TEST_F(TasksTest, WaitIdleAndDrain) {
  Build();
  Connect();
  auto [ended, end] = ctx::WithCancel(ctx::Background());
  // With an ended context the waits below have no time to spend, so WaitIdle has to look at the
  // active count before it gives up.
  end();
  EXPECT_TRUE(mgr_->WaitIdle(ended)) << "nothing active";

  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    release.Wait();
    return Ok();
  };
  mgr_->Handle(Task("a"));
  EXPECT_FALSE(mgr_->WaitIdle(ended));

  // A task admitted and finished while WaitIdle waits does not confuse it.
  std::atomic<bool> idle{false};
  std::thread waiter([&] { idle = Idle(); });
  release.Open();
  waiter.join();
  EXPECT_TRUE(idle);

  // Drain cancels what still runs once its context ended.
  runner_->run = [](const ctx::Context& c, const proto::Task&, const Emit&) {
    c.WaitDone();
    return Ok();
  };
  mgr_->Handle(Task("b"));
  // The ended context makes Drain skip the wait for a natural end and cancel b, for which it then
  // waits up to stop_grace.
  mgr_->Drain(ended);
  EXPECT_EQ(mgr_->Running(), 0);
  // No AwaitCount is needed: Drain waited for b to end, and a task counts as ended only after its
  // result was sent.
  std::vector<proto::Result> results = sender_->Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].task_id, "b");
  EXPECT_EQ(results[1].status, proto::kStatusCancelled);
  EXPECT_EQ(RunOne(Task("c")).message, "agent is restarting");
}

TEST_F(TasksTest, DrainGivesUpOnATaskThatIgnoresCancellation) {
  Build({.stop_grace = 20ms});
  Connect();
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    // Does not look at its context, so the cancel has no effect on it and Drain has to stop
    // waiting after 20 ms.
    release.Wait();
    return Ok();
  };
  mgr_->Handle(Task("stubborn"));
  auto [ended, end] = ctx::WithCancel(ctx::Background());
  end();
  mgr_->Drain(ended);
  EXPECT_TRUE(logs_->Has({"level=WARN", "tasks did not stop after cancel"}));
  EXPECT_EQ(mgr_->Running(), 1);
  release.Open();
  ASSERT_TRUE(Idle());
  // The late "ok" is reported as "cancelled", because the cause was set before the runner
  // returned.
  EXPECT_EQ(sender_->Results()[0].status, proto::kStatusCancelled);
}

// The manager may go before its task threads: they keep what they use.
TEST_F(TasksTest, TaskThreadOutlivesTheManager) {
  Build({.stop_grace = 1ms});
  Connect();
  Latch release;
  runner_->run = [&](const ctx::Context&, const proto::Task&, const Emit&) {
    release.Wait();
    return Ok();
  };
  mgr_->Handle(Task("orphan"));
  // The destructor cancels the task, waits 1 ms and returns while the latch still holds the
  // runner; the task's thread then delivers without a manager.
  mgr_.reset();
  release.Open();
  // The wait also keeps the latch and the fixture in place until the runner and the traffic
  // estimate are done with them.
  ASSERT_TRUE(sender_->AwaitCount("result", 1));
  EXPECT_EQ(sender_->Results()[0].status, proto::kStatusCancelled);
}

}  // namespace
}  // namespace velmar::tasks
