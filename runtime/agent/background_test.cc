// The agent's threads beside the connect loop, driven one by one on an agent object: the gateway
// registry's refreshes and moves, the probe and self-measurement loops, the upgrade queues, the
// restart's acknowledgement wait and the health watch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/json/json.h"
#include "base/log/log.h"
#include "netguard/rules.h"
#include "runtime/agent/classify.h"
#include "runtime/agent/config.h"
#include "runtime/agent/fake_upgrader_test.h"
#include "runtime/agent/held_runner_test.h"
#include "runtime/agent/list_follower.h"
#include "runtime/agent/list_source.h"
#include "runtime/agent/live.h"
#include "runtime/agent/move.h"
#include "runtime/agent/part_options.h"
#include "runtime/agent/probe_schedule.h"
#include "runtime/agent/self_measure.h"
#include "runtime/agent/spawner.h"
#include "runtime/agent/status_writer.h"
#include "runtime/agent/upgrades.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/limits/limits.h"
#include "runtime/resultbuf/resultbuf.h"
#include "runtime/session/session.h"
#include "testing/certs/certs.h"
#include "testing/fakecenter/fakecenter.h"

namespace velmar::agent::detail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;
using testing::UpgraderScript;
using namespace std::chrono_literals;

// A bound in real time for conditions that other threads bring about. A wait returns as soon as
// its condition holds, so the value costs time only when something has gone wrong.
constexpr auto kLimit = seconds(15);

// Polls cond every 2 ms on the steady clock. The condition is tested before the deadline, so one
// that already holds succeeds even with a limit of 0. It may run many times and must bear that.
// Nothing here moves the fake clock, so code waiting on that clock needs an Advance first.
template <class F>
bool Eventually(F cond, std::chrono::nanoseconds limit = kLimit) {
  const auto end = Steady::now() + limit;
  while (!cond()) {
    if (Steady::now() > end) return false;
    ctx::Background().Wait(milliseconds(2));
  }
  return true;
}

// The URL follows from the id exactly as in Listing, so a candidate and a list entry with the same
// id agree. A failed entry is written as rtt 0 with err set.
gwselect::Candidate Named(std::string id, std::chrono::nanoseconds rtt, Error err = {}) {
  return {.id = id, .url = "wss://" + id + ".test/v1/ws", .rtt = rtt, .err = err};
}

// Has a literal address and a pin where Named has a host name, so a ranking can hold two entries
// with the same id that differ in kind.
gwselect::Candidate Direct(std::string id, std::chrono::nanoseconds rtt) {
  return {.id = id, .url = "wss://192.0.2.1/v1/ws", .rtt = rtt, .pin = "pin-" + id};
}

gwselect::Candidate Fallback() {
  return {.id = "fallback", .url = "wss://fb.test/v1/ws", .fallback = true};
}

// A list with ids and URLs and nothing else: no offer, no minimum version, no fallback URL. Tests
// that need those add them afterwards.
proto::Bootstrap Listing(std::vector<std::string> ids) {
  proto::Bootstrap b;
  for (const std::string& id : ids)
    b.gateways.push_back({.id = id, .url = "wss://" + id + ".test/v1/ws"});
  return b;
}

// A faster gateway has to pass two limits at once: at least 20 ms less and at most 70 % of the
// current time. 100 against 65 ms passes both. 50 against 34 ms is 68 % but saves 16 ms, and 100
// against 71 ms saves 29 ms but is 71 %, so both stay. The cases at exactly 70 % and exactly 20 ms
// fix both limits as inclusive.
TEST(DecideTest, MovesOnlyForAReason) {
  const Error down = errors::New("test: refused");
  struct Case {
    const char* name;
    // The threshold cases leave its rtt at 0, so the current gateway's time has to come from its
    // own entry in ranked. That entry must be of the same kind: for the direct "a" it is 90 ms,
    // not the named entry's 31 ms, and 30 ms is then much faster.
    gwselect::Candidate cur;
    std::vector<std::string> listed;
    // In the order a ranking hands it over, which is not the order of rtt alone: a direct entry of
    // 1 ms stands behind a named one of 100 ms.
    std::vector<gwselect::Candidate> ranked;
    MoveReason want;
  } cases[] = {
      {"empty list", Named("a", milliseconds(100)), {}, {}, MoveReason::kStay},
      {"left the list",
       Named("a", milliseconds(100)),
       {"b"},
       {Named("b", milliseconds(5))},
       MoveReason::kLeftList},
      {"own entry failed",
       Named("a", milliseconds(100)),
       {"a", "b"},
       {Named("b", milliseconds(50)), Named("a", 0ms, down)},
       MoveReason::kUnreachable},
      {"everything failed",
       Named("a", milliseconds(100)),
       {"a"},
       {Named("a", 0ms, down), Fallback()},
       MoveReason::kUnreachable},
      {"only the other kind of entry",
       Direct("a", milliseconds(100)),
       {"a"},
       {Named("a", milliseconds(100))},
       MoveReason::kUnreachable},
      {"100 ms against 65 ms",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(65)), Named("a", milliseconds(100))},
       MoveReason::kMuchFaster},
      {"50 ms against 34 ms: only 16 ms faster",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(34)), Named("a", milliseconds(50))},
       MoveReason::kStay},
      {"100 ms against 71 ms: over 70 %",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(71)), Named("a", milliseconds(100))},
       MoveReason::kStay},
      {"100 ms against exactly 70 ms",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(70)), Named("a", milliseconds(100))},
       MoveReason::kMuchFaster},
      {"60 ms against 40 ms: exactly 20 ms faster",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(40)), Named("a", milliseconds(60))},
       MoveReason::kMuchFaster},
      {"60 ms against 41 ms: 19 ms faster",
       Named("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(41)), Named("a", milliseconds(60))},
       MoveReason::kStay},
      {"the best is our own gateway",
       Named("a", 0ms),
       {"a", "b"},
       {Named("a", milliseconds(10)), Named("b", milliseconds(11))},
       MoveReason::kStay},
      {"a fast direct entry of another gateway ranks after the named ones",
       Named("a", 0ms),
       {"a", "b"},
       {Named("a", milliseconds(100)), Direct("b", milliseconds(1))},
       MoveReason::kStay},
      {"own direct entry found by kind",
       Direct("a", 0ms),
       {"a", "b"},
       {Named("b", milliseconds(30)), Named("a", milliseconds(31)), Direct("a", milliseconds(90))},
       MoveReason::kMuchFaster},
      {"on the fallback, a gateway answers",
       Fallback(),
       {"b"},
       {Named("b", milliseconds(300)), Fallback()},
       MoveReason::kFallbackAnswers},
      {"on the fallback, none answers",
       Fallback(),
       {"b"},
       {Named("b", 0ms, down), Fallback()},
       MoveReason::kStay},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Counts the calls of the ranking callback. Decide gets a callback rather than a finished
    // ranking so that it can answer without measuring.
    int ranks = 0;
    MoveReason got = Decide(tc.cur, Listing(tc.listed), [&] {
      ++ranks;
      return tc.ranked;
    });
    EXPECT_EQ(got, tc.want) << ReasonText(got);
    // A gateway that is no longer listed is left whatever the times are, so ranking first would
    // only delay the answer.
    if (tc.want == MoveReason::kLeftList) {
      EXPECT_EQ(ranks, 0) << "no measurement needed";
    }
  }
}

// The move already scheduled is kept when the new one is of the same class and comes no earlier.
// Left-list and unreachable form the soon class, much-faster the switch class. With a soon move at
// 3 minutes, another at 7 is dropped and one at 1 replaces it. Across classes the new move wins
// even if it is later.
TEST(KeepScheduledTest, SameClassNeverLater) {
  // One base for both times, so the delays in the table compare directly and the real time of day
  // plays no part.
  const clock::Time t0 = clock::FakeClock().Now();
  struct Case {
    const char* name;
    MoveReason scheduled;
    Duration in;
    MoveReason next;
    Duration next_in;
    bool keep;
  } cases[] = {
      {"a soon move replaces a switch", MoveReason::kMuchFaster, minutes(40), MoveReason::kLeftList,
       minutes(5), false},
      {"a switch replaces a soon move", MoveReason::kLeftList, minutes(3), MoveReason::kMuchFaster,
       minutes(50), false},
      {"a later soon move keeps the earlier", MoveReason::kLeftList, minutes(3),
       MoveReason::kUnreachable, minutes(7), true},
      {"an earlier one of the same class wins", MoveReason::kLeftList, minutes(3),
       MoveReason::kUnreachable, minutes(1), false},
      {"a later switch keeps the earlier", MoveReason::kMuchFaster, minutes(10),
       MoveReason::kMuchFaster, minutes(50), true},
      {"stay never keeps", MoveReason::kLeftList, minutes(3), MoveReason::kStay, minutes(9), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(KeepScheduled(tc.scheduled, t0.Add(tc.in), tc.next, t0.Add(tc.next_in)), tc.keep);
  }
}

// The refusal is found inside a wrapped error as well as bare. The reserved reason gets the longer
// text with the DNS hint, the private one is passed on as it is, and an error with no guard
// refusal in it gives no message.
TEST(BlockedDownloadMessageTest, NamesTheReason) {
  EXPECT_EQ(BlockedDownloadMessage(errors::Errorf(
                "upgrade: download: {}",
                netguard::Blocked({.host = "dl.test", .ip = {}, .reason = "reserved"}))),
            "upgrade download blocked: resolver returned a reserved address (fake-ip DNS?)");
  EXPECT_EQ(BlockedDownloadMessage(netguard::Blocked({.host = "", .ip = {}, .reason = "private"})),
            "upgrade download blocked: private");
  EXPECT_EQ(BlockedDownloadMessage(errors::New("upgrade: size mismatch")), "");
}

using testing::HeldRunner;
using testing::Latch;

// Lets the task manager send its frames without a session: each one is accepted and dropped, as an
// empty Error means success.
class NullSender : public tasks::Sender {
 public:
  Error Send(const proto::FrameType&, std::string_view) override { return {}; }
};

// The upgrade guard at its most permissive. Make wraps it in an AdmitCounter, so what the tests
// observe is that a check took place, not its verdict.
class AdmitAll : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

// The agent's parts wired as the agent wires them, on a run context of the test's own; the
// tests call the parts directly. Each part runs on the clock the test picks (the fake clock
// for all but the list follower).
class BackgroundTest : public ::testing::Test {
 protected:
  // Starts the center and the shared doubles but builds no part. Tests first adjust the
  // configuration or the fixture's fields and then call Make, which reads them.
  void SetUp() override {
    Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
    ASSERT_TRUE(center) << center.error().Message();
    center_ = *std::move(center);
    // Refreshes fail until a test installs an answer, so the failure tests need no setup of their
    // own.
    center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.status = 503});
    auto tls_cfg = std::make_shared<tls::Config>();
    // The HTTP client built in Make uses this configuration, so its TLS connections to the fake
    // center verify against the center's own roots.
    tls_cfg->roots = center_->Roots();
    tls_ = tls_cfg;
    sink_ = std::make_shared<log::MemorySink>();
    script_ = std::make_shared<UpgraderScript>();
  }

  // Table tests also call this at the end of a case, and gtest calls it once more after the test.
  // Reset leaves spawner_ null, which turns the second call into a no-op. The same check covers a
  // test that never ran Make and so has no cancel_ to call.
  void TearDown() override {
    if (spawner_) {
      // The order matters. Cancelling wakes the loops from their waits, releasing the runner lets
      // held tasks finish, and Close waits for the threads. Only after that may the parts be
      // destroyed, because the threads use them.
      cancel_({});
      runner_->Release();
      spawner_->Close();
      Reset();
    }
  }

  // Users go before what they use: upgrades_ and follower_ hold plain pointers to the spawner and
  // the task manager, upgrades_ also to the status writer. The two refer to each other through
  // callbacks as well, which no order can solve, so no thread may still be running in either of
  // them.
  void Reset() {
    perf_.reset();
    probes_.reset();
    follower_.reset();
    upgrades_.reset();
    status_.reset();
    mgr_.reset();
    spawner_.reset();
  }

  // A configuration whose network, randomness, environment and upgrader are under the test's
  // control. The lambdas capture the fixture and read its members at call time, so SetRTT or a new
  // rand_ also takes effect after Make.
  Config Base() {
    Config c;
    c.profile.platform = "linux";
    c.profile.config_dir = tmp_.Path() + "/config";
    c.profile.state_dir = tmp_.Path();
    c.profile.run_dir = tmp_.Path();
    c.profile.bin_dir = tmp_.Path();
    c.profile.default_max_concurrency = 8;
    c.profile.result_buffer_bytes = 1 << 20;
    std::string center = center_->URL("");
    // The base URL is kept without a trailing slash, because the API paths that are appended to it
    // begin with one.
    if (center.ends_with('/')) center.pop_back();
    c.settings.center_url = center;
    // Loopback port 1, which the fixture does not serve. No test here depends on the fallback
    // answering.
    c.settings.fallback_url = "wss://127.0.0.1:1/v1/ws";
    c.self = {.version = "1.0.0", .path = "/usr/bin/velmar-agent"};
    c.arch = "amd64";
    c.tls = tls_;
    c.log = log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink_, .clock = nullptr});
    // Read afresh for every draw, so a test can steer the next delay of a thread that is already
    // running.
    c.rand = [this] { return rand_.load(); };
    c.clock = clk_;
    c.runner = runner_;
    c.upgrade_checker = std::make_shared<AdmitAll>();
    c.new_upgrader = testing::FakeUpgraderFactory(script_);
    // Hides the machine's real environment, which could otherwise change the configuration from
    // one host to the next.
    c.test.getenv = [](std::string_view) { return std::string(); };
    // Replaces the measurement that ranks gateways. Only the id counts, so a named and a direct
    // entry of one gateway get the same time. An id without SetRTT fails, which the ranking sees
    // as an unreachable gateway.
    c.test.prober = [this](const ctx::Context&, gwselect::Candidate cand) {
      std::lock_guard lock(rtt_mu_);
      auto it = rtt_.find(cand.id);
      if (it == rtt_.end()) return gwselect::Measurement{.err = errors::New("test: not listed")};
      return gwselect::Measurement{.rtt = it->second};
    };
    // Notes the id before choosing the outcome, so Probed() holds failed probes too. The id "bad"
    // is the one that fails.
    c.test.probe_gateway = [this](const ctx::Context&, gwprobe::Config,
                                  const proto::GatewayInfo& g) -> Error {
      std::lock_guard lock(rtt_mu_);
      probed_.push_back(g.id);
      return g.id == "bad" ? errors::New("gwprobe: refused") : Error{};
    };
    return c;
  }

  // Builds the parts from c; the follower runs on follower_clock_.
  void Make(Config c) {
    // Zero timings are filled in here, so the parts are built from cfg_ and not from the bare c.
    Result<Config> full = WithDefaults(std::move(c));
    ASSERT_TRUE(full) << full.error().Message();
    cfg_ = *std::move(full);
    // Every part and session hangs on this context. Its cause is what a test reads to see why the
    // run ended, such as a requested restart.
    auto [rc, cancel] = ctx::WithCancelCause(ctx::Background());
    run_ = rc;
    cancel_ = cancel;
    log::Logger log = *cfg_.log;

    api_.base_url = cfg_.settings.center_url;
    http::Options transport;
    transport.tls = *cfg_.tls;
    api_.http = http::Client(transport);
    api_.log = log;
    // The source works through a pointer to api_, which is a member for that reason. The cache
    // path is the same on every Make of a test, as tmp_ lives as long as the fixture.
    source_ = std::make_unique<ListSource>(ListSource::Options{
        .api = &api_,
        .platform = "linux",
        .arch = "amd64",
        .version = "1.0.0",
        .channel = "stable",
        .cache_path = tmp_.Path() + "/bootstrap.json",
        .fallback_url = cfg_.settings.fallback_url,
        .log = log,
    });

    auto lim = std::make_shared<limits::Limits>(
        limits::Options{.profile = cfg_.profile,
                        .settings = cfg_.settings,
                        .store_path = tmp_.Path() + "/traffic.json",
                        .clock = clk_});
    // Shared by the task manager, which puts results in, and by Upgrades, which waits until they
    // are acknowledged. Tests add and acknowledge entries directly.
    buf_ = std::make_shared<resultbuf::Buffer>(cfg_.profile.result_buffer_bytes, clk_);
    mgr_ = std::make_unique<tasks::Manager>(tasks::Options{
        .runner = cfg_.runner, .limits = lim, .buffer = buf_, .clock = clk_, .log = log});
    spawner_ = std::make_unique<Spawner>();
    status_ = std::make_unique<StatusWriter>(
        StatusWriter::Options{
            .path = tmp_.Path() + "/status.json", .clock = clk_, .log = log, .live = nullptr},
        Status{});
    // One counter serves both sides: the upgrader checks addresses with it, and Upgrades looks at
    // it to learn whether a download got past the guard. Two separate objects would break the
    // clearing of the blocked-download note.
    auto guard = std::make_shared<AdmitCounter>(cfg_.upgrade_checker);
    Upgrades::Options uo = UpgradeOptions(cfg_);
    uo.upgrader = cfg_.new_upgrader(upgrade::Options{.checker = guard}).value();
    uo.guard = guard;
    // Taken from the fixture's field at this point, so a test has to set ack_wait_ before Make.
    uo.ack_wait = ack_wait_;
    uo.spawner = spawner_.get();
    uo.status = status_.get();
    uo.tasks = mgr_.get();
    uo.buffer = buf_.get();
    // follower_ does not exist yet and is looked up when the callback runs. The callback must
    // therefore not be called before Make has finished.
    uo.connected = [this] { return follower_->Connected(); };
    // Upgrades ends the whole run through this, which is how a restart request becomes visible as
    // the cause of run_.
    uo.end_run = [this](Error cause) { cancel_(std::move(cause)); };
    upgrades_ = std::make_unique<Upgrades>(std::move(uo), run_);

    ListFollower::Options fo = FollowerOptions(cfg_);
    // Replaces the clock that came from cfg_. With the real clock a ranking or a drain takes real
    // time; with clk_ the spread and retry waits can be read and stepped through.
    fo.clock = follower_clock_;
    fo.fetch = [this](const ctx::Context& fc) { return source_->Fetch(fc); };
    fo.spawner = spawner_.get();
    fo.tasks = mgr_.get();
    // The other half of the mutual reference: a pending restart keeps the follower from moving.
    fo.restarting = [this] { return upgrades_->Restarting(); };
    follower_ = std::make_unique<ListFollower>(std::move(fo), run_);

    ProbeSchedule::Options po = ProbeOptions(cfg_);
    // Asks for the list on every call, so a refresh reaches the probe schedule without any notice
    // to it.
    po.listed = [this] { return follower_->Listed(); };
    po.running = [this] { return mgr_->Running(); };
    // Default values are enough, because the probe stub in Base ignores its configuration.
    po.probe_config = [] { return gwprobe::Config{}; };
    probes_ = std::make_unique<ProbeSchedule>(std::move(po));

    SelfMeasure::Options mo = PerfOptions(cfg_);
    mo.running = [this] { return mgr_->Running(); };
    perf_ = std::make_unique<SelfMeasure>(std::move(mo));
  }

  // Replaces the center's answer with a successful one. An empty vector still gives a valid reply,
  // which the follower treats differently from the 503 set in SetUp.
  void ServeList(const std::vector<proto::GatewayInfo>& gws) {
    proto::Bootstrap b{.gateways = gws, .fallback_url = "wss://127.0.0.1:1/v1/ws"};
    center_->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(b)});
  }

  // Takes the lock because the prober may be reading the map on another thread.
  void SetRTT(const std::string& id, Duration d) {
    std::lock_guard lock(rtt_mu_);
    rtt_[id] = d;
  }

  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> Probed() {
    std::lock_guard lock(rtt_mu_);
    return probed_;
  }

  // Makes l the followed session, as a welcome does, without starting its threads.
  std::shared_ptr<Live> Follow(gwselect::Candidate cand) {
    // The session context is derived from run_, so ending the run ends the session too.
    std::shared_ptr<Live> l = Live::New(run_, std::move(cand));
    // Adopting a session also lifts the pause that an earlier move put on the task manager.
    follower_->Adopt(l);
    return l;
  }

  // Remembers list as the registry's gateway list.
  void Remember(const proto::Bootstrap& list) {
    // Changes the list and leaves freshness and revisions as they were. Reading and restoring are
    // two steps, so use it while no refresh can store a list in between.
    ListFollower::State st = follower_->Snapshot();
    st.boot = list;
    follower_->Restore(st);
  }

  // Starts n tasks that run until the test ends.
  void RunTasks(int n) {
    // The sender has to be there first, since Handle acknowledges each task through it.
    mgr_->SetSender(std::make_shared<NullSender>());
    for (int i = 0; i < n; ++i) {
      // The deadline lies 60 s ahead on the fake clock. Real time spent in the test does not bring
      // it closer, but an Advance does.
      mgr_->Handle(proto::Task{.task_id = "t" + std::to_string(i),
                               .test_id = "x",
                               .kind = "ping",
                               .params = json::Raw{R"({"target":"192.0.2.1"})"},
                               .deadline_unix_ms = clk_->Now().UnixMillis() + 60'000});
    }
    // The number must match exactly, so call this while no other task runs. On return the tasks
    // are held in runner_ until Release.
    ASSERT_TRUE(Eventually([&] { return mgr_->Running() == n; }));
  }

  // Counts over the whole test, including fetches made before a second Make, because the center is
  // not restarted in between.
  int Fetches() const {
    int n = 0;
    for (const fakecenter::Seen& s : center_->Requests()) n += s.path == "/api/agent/bootstrap";
    return n;
  }

  bool Refreshing() { return follower_->Refreshing(); }

  // Moves the fake clock to the end of each wait as it comes, until done() holds; the time it
  // moved, which is the time the code under test waited.
  template <class F>
  Duration AdvanceUntil(F done) {
    // Steps by exactly the time to the next wake-up, so nothing is skipped and the sum is the time
    // waited: three waits of 20 ms give 60 ms. The sum has that meaning only while the code under
    // test is the sole user of the fake clock.
    Duration advanced{0};
    const auto end = Steady::now() + kLimit;
    while (!done()) {
      // Real time bounds the loop, as the fake clock stands still when the code under test hangs
      // without waiting on it.
      if (Steady::now() > end) {
        ADD_FAILURE() << "still not done after " << advanced.count() << " ns on the clock";
        break;
      }
      std::optional<Duration> next = clk_->UntilNextWake();
      // No waiter yet means that the other thread is between two waits. Give it a real millisecond
      // to get to the next one or to finish.
      if (!next) {
        ctx::Background().Wait(milliseconds(1));
        continue;
      }
      clk_->Advance(*next);
      advanced += *next;
    }
    return advanced;
  }

  // Declared first and so destroyed last, after the parts that keep files in it.
  testcerts::TempDir tmp_;
  std::unique_ptr<fakecenter::Server> center_;
  std::shared_ptr<const tls::Config> tls_;
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<UpgraderScript> script_;
  // Keeps tasks running until Release, so the tests decide how long the agent counts as busy.
  std::shared_ptr<HeldRunner> runner_ = std::make_shared<HeldRunner>();
  // Stands still until a test advances it. The parts other than the follower wait on it, so their
  // hours pass in no real time.
  std::shared_ptr<clock::FakeClock> clk_ = std::make_shared<clock::FakeClock>();
  // The follower's clock: real where a test times a real ranking or drain as well.
  std::shared_ptr<const clock::Clock> follower_clock_ = clock::SystemClockPtr();
  // Passed on by Make; a later change has no effect on parts that already exist.
  Duration ack_wait_ = seconds(5);
  // Atomic because tests change it while loops draw from it. The default lies in the middle of the
  // range: a delay of up to 200 ms becomes 100 ms.
  std::atomic<double> rand_{0.5};
  // Guards rtt_ and probed_, which the stubs use on the parts' threads and the tests on their own.
  std::mutex rtt_mu_;
  std::map<std::string, Duration> rtt_;
  std::vector<std::string> probed_;

  Config cfg_;
  // Replaced by every Make, so a context from an earlier case stays cancelled without touching the
  // next one.
  ctx::Context run_;
  ctx::CancelCauseFunc cancel_;
  centerapi::Client api_;
  std::unique_ptr<ListSource> source_;
  std::shared_ptr<resultbuf::Buffer> buf_;
  std::unique_ptr<tasks::Manager> mgr_;
  std::unique_ptr<Spawner> spawner_;
  std::unique_ptr<StatusWriter> status_;
  std::unique_ptr<Upgrades> upgrades_;
  std::unique_ptr<ListFollower> follower_;
  std::unique_ptr<ProbeSchedule> probes_;
  std::unique_ptr<SelfMeasure> perf_;
};

// Gateway a measures 100 ms throughout. With b at 65 ms a switch is planned, at 90 ms the 10 ms
// gained are too little. Once a has left the list, b is chosen even at 150 ms, as being listed
// comes before speed.
TEST_F(BackgroundTest, ARefreshMeasuresTheNewListAndPlansTheMove) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    Duration other;
    MoveReason want;
  } cases[] = {
      {"clearly faster", {"a", "b"}, milliseconds(65), MoveReason::kMuchFaster},
      {"slightly faster", {"a", "b"}, milliseconds(90), MoveReason::kStay},
      {"our gateway left", {"b"}, milliseconds(150), MoveReason::kLeftList},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(Base());
    SetRTT("a", milliseconds(100));
    SetRTT("b", tc.other);
    std::vector<proto::GatewayInfo> gws;
    for (const std::string& id : tc.listed) {
      gws.push_back({.id = id, .url = "wss://" + id + ".test/v1/ws"});
    }
    ServeList(gws);
    std::shared_ptr<Live> l = Follow(Named("a", milliseconds(100)));
    // Called directly, so the fetch and the ranking are over when it returns. True means that the
    // center gave an answer.
    ASSERT_TRUE(follower_->Refresh(l, "r2"));
    // The plan is still there because no Follow thread runs in this test to take it.
    EXPECT_EQ(l->Planned(), tc.want);
    EXPECT_TRUE(l->Refreshed());
    ListFollower::State st = follower_->Snapshot();
    EXPECT_EQ(st.known_rev, "r2");
    // Synced says that the list held is the one belonging to known_rev, which the welcome check
    // relies on later.
    EXPECT_TRUE(st.synced);
    EXPECT_EQ(st.boot.gateways.size(), tc.listed.size());
    EXPECT_FALSE(st.boot.upgrade);
    // Ends this case's parts before the next Make overwrites them.
    TearDown();
  }
}

// Two kinds of bad answer are told apart. After an error the refresh fails and plans nothing. An
// empty list counts as an answer: the plan is an explicit stay and the revision is noted.
TEST_F(BackgroundTest, AnEmptyOrMissingAnswerKeepsTheList) {
  Make(Base());
  follower_->Restore(
      {.boot = Listing({"a"}), .fresh = false, .synced = true, .known_rev = "", .last_rev = ""});
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  // Nothing has been served yet, so the center replies 503.
  EXPECT_FALSE(follower_->Refresh(l, "r1"));
  EXPECT_TRUE(
      sink_->Has({"level=WARN", "cannot refresh the gateway list, keeping the current one"}));
  EXPECT_TRUE(l->Refreshed()) << "a failed refresh signals its end too";
  EXPECT_FALSE(l->Planned());

  ServeList({});
  EXPECT_TRUE(follower_->Refresh(l, "r2"));
  EXPECT_TRUE(sink_->Has(
      {"level=WARN", "gateway list from the center is empty; staying", "gateway=a", "rev=r2"}));
  EXPECT_EQ(l->Planned(), MoveReason::kStay);
  ListFollower::State st = follower_->Snapshot();
  EXPECT_EQ(st.boot.gateways.size(), 1u);
  // r2 is now known, but the list kept is an older one. Dropping synced from true to false makes a
  // later welcome with r2 check the list again instead of taking it as current.
  EXPECT_FALSE(st.synced);
  EXPECT_EQ(st.known_rev, "r2");
}

// The whole course on the fake clock: a spread of 5 ms, a failed fetch, a wait of 100 ms, a second
// failed fetch, the end. There is no third attempt for the same revision.
TEST_F(BackgroundTest, ARevisionDrivenRefreshIsRetriedOnce) {
  Config c = Base();
  c.timings.migrate_max_delay = milliseconds(200);  // spread 5 ms, retry after 100 ms
  follower_clock_ = clk_;
  Make(c);
  follower_->RequestRefresh(true);
  // The refresh runs on a thread of its own; the time to the next wake-up means something only
  // once that thread is waiting.
  ASSERT_TRUE(clk_->AwaitWaiters(1));
  EXPECT_EQ(clk_->UntilNextWake(), milliseconds(5)) << "a revision's fetch is spread";
  clk_->Advance(milliseconds(5));
  ASSERT_TRUE(Eventually([&] { return sink_->Has({"retrying the gateway list refresh"}); }));
  EXPECT_TRUE(sink_->Has({"retrying the gateway list refresh", "in=100ms"}));
  ASSERT_TRUE(clk_->AwaitWaiters(1));
  EXPECT_EQ(clk_->UntilNextWake(), milliseconds(100));
  EXPECT_EQ(Fetches(), 1);
  clk_->Advance(milliseconds(100));
  ASSERT_TRUE(Eventually([&] { return !Refreshing(); }));
  EXPECT_EQ(Fetches(), 2);

  // A periodic refresh that fails is not retried.
  follower_->RequestRefresh(false);
  // The clock is not advanced here, so this passes only if a refresh without a revision fetches
  // with no spread. Both conditions are needed: the fetch is counted before the failure has been
  // dealt with.
  ASSERT_TRUE(Eventually([&] { return Fetches() == 3 && !Refreshing(); }));
  EXPECT_EQ(Fetches(), 3);
}

// Three fetches in all: the requested one, the one that the new revision sets off in place of the
// 5-minute wait, and the retry of that one.
TEST_F(BackgroundTest, AKickEndsTheRetryWait) {
  // The 200 ms before the first failure leave time to raise rand_ after the request has been seen
  // and before the retry delay is drawn.
  center_->Script("/api/agent/bootstrap", {fakecenter::Reply{.status = 503, .delay = 200ms},
                                           fakecenter::Reply{.status = 503}});
  Make(Base());  // default delays: the retry would come after 5 min
  // A draw of 0 removes the spread, so the first fetch starts at once although the follower is on
  // the real clock.
  rand_ = 0;
  follower_->RequestRefresh(true);
  ASSERT_TRUE(Eventually([&] { return Fetches() == 1; }));
  // The retry's delay is drawn when the pass fails; later draws give 0.
  rand_ = 0.5;
  ASSERT_TRUE(Eventually([&] {
    return sink_->Has({"retrying the gateway list refresh", "in=5m0s"});
  }));
  // Set before the kick, so that the next retry is drawn with no delay.
  rand_ = 0;
  follower_->ConfigRev("r9");
  ASSERT_TRUE(Eventually([&] { return !Refreshing(); }));
  // The kicked pass fails again and is itself retried once, at once with the new draw.
  EXPECT_EQ(Fetches(), 3);
}

// r3 and r4 arrive while the first fetch is being answered and are merged: one more pass fetches
// for the newest of them. Hence two fetches rather than three, and r4 as the known revision.
TEST_F(BackgroundTest, RevisionChangesDuringAPassMakeOneMorePass) {
  rand_ = 0;
  Make(Base());
  proto::Bootstrap b{.gateways = {{.id = "a", .url = "wss://a.test/v1/ws"}}};
  std::string body = *json::Encode(b);
  center_->Script("/api/agent/bootstrap",
                  {fakecenter::Reply{.body = body, .delay = milliseconds(300)},
                   fakecenter::Reply{.body = body}});
  follower_->ConfigRev("r2");
  // The first pass must have reached the center before the revisions change; otherwise it might
  // take them in itself and no second pass would follow.
  ASSERT_TRUE(center_->WaitRequests(1));
  follower_->ConfigRev("r3");
  follower_->ConfigRev("r4");
  ASSERT_TRUE(Eventually([&] { return !Refreshing(); }));
  EXPECT_EQ(Fetches(), 2);
  EXPECT_EQ(follower_->Snapshot().known_rev, "r4");
}

// A round whose own list did not come from the center keeps a newer list that a refresh stored
// while the round ran, with the round's offer and minimum version; the center's list always wins.
TEST_F(BackgroundTest, ARoundKeepsANewerListStoredByARefresh) {
  const proto::Upgrade offer{.version = "2.0.0",
                             .channel = "stable",
                             .url = center_->URL("/dl/velmar-agent"),
                             .sha256 = std::string(64, 'a'),
                             .signature = "c2ln",
                             .size = 100};
  // The minimum version is set in every reply built here. An empty minimum in the result therefore
  // means that the round's own fetch got no answer.
  auto body = [&](std::vector<std::string> ids, std::optional<proto::Upgrade> up) {
    proto::Bootstrap b = Listing(std::move(ids));
    b.fallback_url = "wss://127.0.0.1:1/v1/ws";
    b.min_agent_version = "0.9.0";
    b.upgrade = std::move(up);
    return fakecenter::Reply{.body = *json::Encode(b)};
  };
  struct Case {
    const char* name;
    fakecenter::Reply round;  // the answer to the round's own fetch
    std::string want_gateway;
    bool want_offer;
    std::string want_min;
    bool want_fresh, want_synced;
  } cases[] = {
      {"center lists nothing but offers an upgrade", body({}, offer), "b", true, "0.9.0", false,
       true},
      {"center down: the remembered list", fakecenter::Reply{.status = 503}, "b", false, "", false,
       true},
      {"the center's own list", body({"c"}, std::nullopt), "c", false, "0.9.0", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Make(Base());
    follower_->Restore(
        {.boot = Listing({"a"}), .fresh = true, .synced = false, .known_rev = "", .last_rev = ""});
    // arrived tells the test that the round's fetch is at the center, and go lets that fetch be
    // answered. Between the two, a refresh stores its list, so the order does not depend on
    // timing.
    Latch arrived, go;
    std::atomic<int> calls{0};
    const fakecenter::Reply refreshed = body({"b"}, offer);
    center_->Handle("/api/agent/bootstrap", [&](const fakecenter::Seen&) {
      // The first request belongs to the round and is held. Later ones come from the refresh and
      // get the list with b at once.
      if (calls.fetch_add(1) > 0) return refreshed;
      arrived.Open();
      go.Wait();
      return tc.round;
    });
    // On another thread, because the call blocks inside the held request while the test goes on to
    // refresh.
    auto round = std::async(std::launch::async, [&] {
      return follower_->NextBootstrap(run_,
                                      [&](const ctx::Context& rc, const proto::Bootstrap& mem) {
                                        return source_->WithFallbacks(rc, mem);
                                      });
    });
    const bool in_round = arrived.Wait();
    // Without a session there is nothing to plan a move for; only the stored list matters. The
    // refresh is skipped if the round never arrived, as the first request would then be the
    // refresh's own and would be held.
    const bool stored = in_round && follower_->Refresh(nullptr, "r2");
    // Opened before any assertion can leave the test: the future's destructor waits for the round,
    // which waits for this latch.
    go.Open();
    auto [boot, min] = round.get();
    ASSERT_TRUE(in_round);
    ASSERT_TRUE(stored);
    ASSERT_EQ(boot.gateways.size(), 1u);
    EXPECT_EQ(boot.gateways[0].id, tc.want_gateway);
    // The refreshed list came with an offer too. In the case where the center is down that offer
    // must not turn up in the round's result.
    EXPECT_EQ(boot.upgrade.has_value(), tc.want_offer) << "only the round's own offer counts";
    if (tc.want_offer) {
      EXPECT_EQ(boot.upgrade->version, "2.0.0");
    }
    EXPECT_EQ(min, tc.want_min);
    ListFollower::State st = follower_->Snapshot();
    ASSERT_EQ(st.boot.gateways.size(), 1u);
    EXPECT_EQ(st.boot.gateways[0].id, tc.want_gateway);
    EXPECT_FALSE(st.boot.upgrade) << "no offer is remembered";
    EXPECT_EQ(st.fresh, tc.want_fresh);
    EXPECT_EQ(st.synced, tc.want_synced);
    // The revision comes from the refresh even where the round's own list wins. In that case
    // synced is false, because list c was not fetched for r2.
    EXPECT_EQ(st.known_rev, "r2");
    TearDown();
  }
}

// A revision is adopted in two situations: the list is fresh and no revision is known yet, or the
// list is in step and the revision is the known one. In the other cases the known revision stays
// and a refresh is started.
TEST_F(BackgroundTest, AWelcomeAdoptsARevisionOnlyForAListInStep) {
  struct Case {
    const char* name;
    bool fresh, synced;
    std::string known, rev;
    bool adopted;
    const char* log;
  } cases[] = {
      {"fresh list, first revision", true, false, "", "R", true, nullptr},
      {"list from the cache", false, false, "", "R", false,
       "checking the gateway list: the list in use may be out of date"},
      {"remembered list in step", false, true, "R", "R", true, nullptr},
      {"remembered list not in step", false, false, "R", "R", false,
       "checking the gateway list: the list in use may be out of date"},
      {"another revision", true, true, "R", "S", false, "gateway list changed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rand_ = 1;  // the refresh waits its whole 30 s spread, until the test ends
    // A new sink for each case, since a log search would also find lines from earlier cases.
    sink_ = std::make_shared<log::MemorySink>();
    Make(Base());
    follower_->Restore({.boot = {},
                        .fresh = tc.fresh,
                        .synced = tc.synced,
                        .known_rev = tc.known,
                        .last_rev = ""});
    follower_->WelcomeRev(tc.rev);
    EXPECT_EQ(Refreshing(), !tc.adopted);
    ListFollower::State st = follower_->Snapshot();
    // The revision last announced is recorded even when it is not adopted; known_rev changes only
    // on adoption.
    EXPECT_EQ(st.last_rev, tc.rev);
    EXPECT_EQ(st.known_rev, tc.adopted ? tc.rev : tc.known);
    if (tc.log) {
      EXPECT_TRUE(sink_->Has({tc.log, "rev=" + tc.rev}));
    }
    TearDown();
  }
}

// The follower is on the real clock with delays of half an hour and more, so no scheduled move
// comes due by itself. Soon moves draw from migrate_max_delay and switches from switch_max_delay:
// at 0.5 that is 30 minutes and 1 hour, at 0.9 a switch gets 1 hour 48 minutes.
TEST_F(BackgroundTest, TheFollowerSchedulesReplacesAndCancelsMoves) {
  Config c = Base();
  c.timings.migrate_max_delay = hours(1);
  c.timings.switch_max_delay = hours(2);
  Make(c);
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  std::thread follower([&] { follower_->Follow(l); });
  // Hands a reason to the running follower and waits for its log line, so that the next plan
  // cannot overwrite one that has not been taken.
  auto plan = [&](MoveReason r, std::string_view msg, std::string_view in, std::string_view why) {
    l->Plan(r);
    EXPECT_TRUE(Eventually([&] { return sink_->Has({msg, in, why}); })) << msg;
  };
  plan(MoveReason::kMuchFaster, "migration scheduled", "in=1h0m0s", "a much faster gateway");
  plan(MoveReason::kLeftList, "migration scheduled", "in=30m0s", "gateway left the active list");
  // A later move of the same class keeps the one scheduled; the other class replaces it.
  rand_ = 0.9;
  l->Plan(MoveReason::kUnreachable);
  // The new move would come after 54 minutes, later than the one at 30 minutes, and is dropped
  // without a log line. That the plan has been taken is the one sign to wait for.
  ASSERT_TRUE(Eventually([&] { return !l->Planned(); }));
  plan(MoveReason::kMuchFaster, "migration scheduled", "in=1h48m0s", "a much faster gateway");
  int scheduled = 0;
  for (const std::string& line : sink_->Lines()) {
    scheduled += line.find("migration scheduled") != line.npos;
  }
  // The delays of 1 hour, 30 minutes and 1 hour 48 minutes, with no line for the later move that
  // was dropped.
  EXPECT_EQ(scheduled, 3);
  plan(MoveReason::kStay, "scheduled migration cancelled", "", "");
  // Now nothing is scheduled: stay logs nothing, a soon reason with no delay moves at once.
  l->Plan(MoveReason::kStay);
  rand_ = 0;
  l->Plan(MoveReason::kUnreachable);
  // Follow returns because the move with no delay has ended the session.
  follower.join();
  EXPECT_TRUE(errors::Is(l->ctx.Cause(), ErrMoving));
  EXPECT_TRUE(sink_->Has({"migrating to another gateway", "gateway=a", "running_tasks=0"}));
  int cancelled = 0;
  for (const std::string& line : sink_->Lines()) cancelled += line.find("cancelled") != line.npos;
  // The second stay found nothing scheduled and so must not be logged as a cancellation.
  EXPECT_EQ(cancelled, 1);
}

// The follower asks for a refresh that no revision drove once its period has passed, and counts
// the next period only from the end of that refresh.
TEST_F(BackgroundTest, TheFollowerRefreshesPeriodically) {
  Config c = Base();
  c.timings.refresh_every = milliseconds(100);  // rand 0.5: a period of exactly 100 ms
  follower_clock_ = clk_;
  Make(c);
  // One latch for each of the first two fetches, so the test decides when a refresh ends. Requests
  // after those are answered at once.
  Latch answer[2];
  std::atomic<int> calls{0};
  center_->Handle("/api/agent/bootstrap", [&](const fakecenter::Seen&) {
    const int n = calls.fetch_add(1);
    if (n < 2) answer[n].Wait();
    return fakecenter::Reply{.status = 503};
  });
  // Counts the debug line written for each periodic request, independently of how many fetches
  // reach the center.
  auto periodic = [&] {
    int n = 0;
    for (const std::string& line : sink_->Lines()) {
      n += line.find("level=DEBUG") != line.npos &&
           line.find("periodic gateway list refresh") != line.npos;
    }
    return n;
  };
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  std::thread follower([&] { follower_->Follow(l); });
  // Until the follower waits on the clock, an Advance would pass before its period has begun.
  ASSERT_TRUE(clk_->AwaitWaiters(1));
  EXPECT_EQ(clk_->UntilNextWake(), milliseconds(100));
  clk_->Advance(milliseconds(100));
  // Not by a revision: no spread of up to 30 s before the fetch.
  const bool fetched = center_->WaitRequests(1);
  EXPECT_EQ(periodic(), 1);
  // While the refresh runs, the timer does not run: nothing waits on the clock.
  EXPECT_FALSE(clk_->UntilNextWake());
  // Three and a half periods go by while the refresh is held; a timer that ran on would have asked
  // again.
  clk_->Advance(milliseconds(350));
  EXPECT_EQ(periodic(), 1);
  EXPECT_EQ(Fetches(), 1);
  // The 503 now ends the refresh, and the next period starts from the current time on the fake
  // clock.
  answer[0].Open();
  ASSERT_TRUE(clk_->AwaitWaiters(1));
  EXPECT_EQ(clk_->UntilNextWake(), milliseconds(100)) << "a new period from the refresh's end";
  EXPECT_EQ(Fetches(), 1);
  clk_->Advance(milliseconds(100));
  // Kept in a variable and asserted later, so that the follower thread is joined and the second
  // reply released even when the request did not come.
  const bool again = center_->WaitRequests(2);
  l->cancel(errors::New("test: session closed"));
  follower.join();
  answer[1].Open();
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(again);
  EXPECT_EQ(periodic(), 2);
  ASSERT_TRUE(Eventually([&] { return !Refreshing(); }));
  EXPECT_FALSE(sink_->Has({"retrying the gateway list refresh"}))
      << "a failed periodic refresh is not retried";
  EXPECT_EQ(Fetches(), 2);
}

// Three things decide: the session was cancelled with ErrMoving, it did not end with an error
// frame from the gateway, and the run itself goes on. If one of them fails, the end is not counted
// as planned.
TEST_F(BackgroundTest, OnlyAMoveThatEndsTheSessionCountsAsPlanned) {
  Make(Base());
  const Error remote =
      errors::Typed(session::RemoteError{.code = "draining", .message = "bye"}, "gateway error");
  const Error read = errors::New("session: read: closed");
  struct Case {
    const char* name;
    Error cause;
    Error ended_with;
    bool planned;
  } cases[] = {
      {"moved", ErrMoving, read, true},
      {"moved, but the gateway sent an error frame", ErrMoving, remote, false},
      {"ended for another reason", Error{}, read, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::shared_ptr<Live> l = Live::New(run_, Named("a", 10ms));
    // The cause is set before the session's end is judged, as it is when a move closes the
    // session.
    l->cancel(tc.cause);
    EXPECT_EQ(ListFollower::SessionMigrated(run_, *l, tc.ended_with), tc.planned);
  }
  std::shared_ptr<Live> l = Live::New(run_, Named("a", 10ms));
  l->cancel(ErrMoving);
  // The session keeps its earlier cause, so this case differs from the first one in the state of
  // the run alone.
  cancel_({});
  EXPECT_FALSE(ListFollower::SessionMigrated(run_, *l, read)) << "the run ended";
}

TEST_F(BackgroundTest, AMoveDrainsForABoundedTime) {
  Config c = Base();
  // Spent in real time, because the follower is on the real clock here.
  c.timings.drain_timeout = milliseconds(100);
  Make(c);
  // The held task does not end by itself, so the drain has to run into its timeout.
  RunTasks(1);
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  // Runs on this thread and returns once the drain is over and the session has been cancelled.
  follower_->Migrate(l, MoveReason::kLeftList);
  EXPECT_TRUE(errors::Is(l->ctx.Cause(), ErrMoving));
  EXPECT_TRUE(sink_->Has({"level=WARN", "tasks still running after the drain timeout"}));
  EXPECT_EQ(mgr_->Running(), 1) << "the task goes on";

  // Pending restart: no move at all.
  std::shared_ptr<Live> l2 = Follow(Named("a", milliseconds(10)));
  upgrades_->RequestRestart();
  follower_->Migrate(l2, MoveReason::kLeftList);
  // This session's context is derived from run_, so the check also shows that the run has not
  // ended yet with the task still going.
  EXPECT_FALSE(l2->ctx.Done());
}

// Records the acknowledgements that the task manager sends.
class AckRecorder : public tasks::Sender {
 public:
  Error Send(const proto::FrameType& type, std::string_view payload) override {
    // Other frames, such as results, are accepted and ignored.
    if (type != proto::kFrameAck) return {};
    proto::Ack ack;
    // Decode returns an Error, so false means that the payload was read.
    EXPECT_FALSE(json::Decode(payload, ack));
    std::lock_guard lock(mu_);
    acks_.push_back(ack);
    return {};
  }
  // Returns the first acknowledgement for the task, or nothing while none has come, which lets a
  // caller poll for it.
  std::optional<proto::Ack> Of(const std::string& task_id) {
    std::lock_guard lock(mu_);
    for (const proto::Ack& a : acks_) {
      if (a.task_id == task_id) return a;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<proto::Ack> acks_;
};

// From the start of a move until the next welcome, new tasks are refused as busy, also when the
// session ends during the drain and no move is made.
TEST_F(BackgroundTest, AMoveRefusesTasksUntilTheNextWelcome) {
  Config c = Base();
  // Long enough that the drain cannot time out; in this test it ends through the session or for
  // lack of tasks.
  c.timings.drain_timeout = hours(1);
  Make(c);
  auto acks = std::make_shared<AckRecorder>();
  mgr_->SetSender(acks);
  // Gives the manager a task and waits for its verdict. When none comes, the failure is noted and
  // an empty acknowledgement returned, so the test goes on to its join.
  auto hand = [&](const std::string& id) {
    mgr_->Handle(proto::Task{.task_id = id,
                             .test_id = "x",
                             .kind = "ping",
                             .params = json::Raw{R"({"target":"192.0.2.1"})"},
                             .deadline_unix_ms = clk_->Now().UnixMillis() + 60'000});
    std::optional<proto::Ack> ack;
    EXPECT_TRUE(Eventually([&] { return (ack = acks->Of(id)).has_value(); })) << id;
    return ack.value_or(proto::Ack{});
  };
  auto welcome = [&] { return Follow(Named("a", milliseconds(10))); };

  std::shared_ptr<Live> l1 = welcome();
  // No task is running, so there is nothing to drain and the move is made at once.
  follower_->Migrate(l1, MoveReason::kLeftList);
  ASSERT_TRUE(errors::Is(l1->ctx.Cause(), ErrMoving));
  proto::Ack refused = hand("t1");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.code, proto::ErrorCode("node_busy"));

  std::shared_ptr<Live> l2 = welcome();
  EXPECT_TRUE(hand("t2").accepted) << "the welcome resumed the task manager";
  // t2 stays in the held runner. It gives the next move something to wait for.
  ASSERT_TRUE(Eventually([&] { return mgr_->Running() == 1; }));
  // On its own thread, because Migrate blocks while t2 runs.
  std::thread mover([&] { follower_->Migrate(l2, MoveReason::kUnreachable); });
  // Waits until the move has begun; a task handed over earlier could still be accepted.
  ASSERT_TRUE(Eventually([&] {
    return sink_->Has(
        {"migrating to another gateway", "gateway unreachable in the new measurement"});
  }));
  EXPECT_EQ(hand("t3").code, proto::ErrorCode("node_busy")) << "refused while draining";
  // The session ends for another reason in the middle of the drain. Migrate then returns without
  // making the move, but the manager stays paused, since it has no session to serve until the next
  // welcome.
  l2->cancel(errors::New("test: session closed"));
  mover.join();
  EXPECT_FALSE(errors::Is(l2->ctx.Cause(), ErrMoving));
  EXPECT_EQ(hand("t4").code, proto::ErrorCode("node_busy")) << "still paused after the drain";

  welcome();
  EXPECT_TRUE(hand("t5").accepted);
}

// In minutes from the start: both gateways are due at 66. Gateway a is claimed, finishes at 67 and
// is due again at 133. Gateway b is put off at 67 until 77. At 77, b is due and a has 133 - 77 =
// 56 minutes left.
TEST_F(BackgroundTest, ProbeScheduleSpreadsAndPostpones) {
  Config c = Base();
  c.timings.probe_every = hours(1);
  Make(c);  // rand 0.5: a period is 66 min
  Remember(Listing({"a", "a", "b"}));
  // The first call gets to know the gateways and gives each its first time. They are due in 66
  // minutes, but the wait returned is capped at the period of 60.
  auto [none, next] = probes_->Due();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(next, hours(1)) << "checked again after at most one period";
  clk_->Advance(minutes(66));
  auto [due, next2] = probes_->Due();
  ASSERT_EQ(due.size(), 2u) << "a gateway listed twice is probed once";
  EXPECT_EQ(due[0].id, "a");
  // A claim succeeds once for a gateway that is due, so two rounds holding the same list cannot
  // both probe it.
  EXPECT_TRUE(probes_->Claim("a"));
  EXPECT_FALSE(probes_->Claim("a")) << "claimed: not due again";
  EXPECT_FALSE(probes_->Claim("c")) << "never seen";
  clk_->Advance(minutes(1));
  probes_->Done("a");  // counted from the end of the probe: due 66 min from now
  // Gets the whole earlier list, yet a keeps its new time because it is no longer due.
  probes_->Postpone(due, minutes(10));
  auto [due3, next3] = probes_->Due();
  EXPECT_TRUE(due3.empty());
  EXPECT_EQ(next3, minutes(10)) << "b put off by 10 min, a not touched";
  clk_->Advance(minutes(10));
  auto [due4, next4] = probes_->Due();
  ASSERT_EQ(due4.size(), 1u);
  EXPECT_EQ(due4[0].id, "b");
  EXPECT_EQ(next4, minutes(56));
}

TEST_F(BackgroundTest, ProbeRoundsGiveWayToRunningTasks) {
  Config c = Base();
  c.timings.probe_every = hours(1);
  // A negative value means no gap. Round runs on the test's own thread, and with a gap it would
  // wait on a fake clock that nobody advances.
  c.timings.probe_spacing = -1ns;
  Make(c);
  Remember(Listing({"a", "bad"}));
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  // Makes the gateways known; without this call their 66 minutes would begin only after the
  // Advance.
  probes_->Due();
  clk_->Advance(minutes(66));
  auto [due, next] = probes_->Due();
  ASSERT_EQ(due.size(), 2u);

  RunTasks(2);  // ProbeIdleBelow 2
  // Two running tasks are not below the limit of 2, so the round probes nothing and puts both
  // gateways off by 10 minutes.
  probes_->Round(l, due);
  EXPECT_TRUE(Probed().empty());
  EXPECT_TRUE(
      sink_->Has({"level=DEBUG", "probes put off: tasks are running", "running=2", "gateways=2"}));
  auto [later, in] = probes_->Due();
  EXPECT_TRUE(later.empty());
  EXPECT_EQ(in, minutes(10));

  runner_->Release();
  ASSERT_TRUE(Eventually([&] { return mgr_->Running() == 0; }));
  clk_->Advance(minutes(10));
  // The same list can be used again, as the postponement has run out and both gateways are due.
  probes_->Round(l, due);
  EXPECT_EQ(Probed(), (std::vector<std::string>{"a", "bad"}));
  EXPECT_TRUE(sink_->Has({"level=DEBUG", "probe failed", "gateway=bad", "gwprobe: refused"}));
  EXPECT_TRUE(sink_->Has({"level=INFO", "probed the gateways", "gateways=2", "ok=1"}));
  auto [after, wait] = probes_->Due();
  EXPECT_TRUE(after.empty()) << "a failed probe moves its gateway on too";
  // 65 of the 66 minutes: still nothing due. The minute after that brings both back together, the
  // failed one included.
  clk_->Advance(minutes(65));
  EXPECT_TRUE(probes_->Due().first.empty());
  clk_->Advance(minutes(1));
  EXPECT_EQ(probes_->Due().first.size(), 2u);
}

// Values that pass the bounds check, and the ones that the accepted case looks for in the log.
proto::Perf GoodPerf() {
  return proto::Perf{.v = 2,
                     .cpus = 4,
                     .tls_us = 1500,
                     .parse_us = 300,
                     .wake_us = 50,
                     .wake_p90_us = 80,
                     .sleep_p90_us = 100,
                     .load1 = 0.5,
                     .wake_p99_us = 120,
                     .wake_over_1ms_share = 0.01};
}

TEST_F(BackgroundTest, SelfMeasurementsReachTheHeartbeatOncePerSession) {
  struct Case {
    const char* name;
    Result<proto::Perf> answer;
    std::vector<std::string_view> want;
    bool accepted;
  } cases[] = {
      {"accepted",
       GoodPerf(),
       {"level=INFO", "self-measurement", "tls_us=1500", "wake_over_1ms_share=0.01", "load1=0.5",
        "vlm_x_total=3"},
       true},
      {"failed",
       Fail(errors::New("perf: no timer")),
       {"level=WARN", "self-measurement failed", "perf: no timer", "vlm_x_total=3"},
       false},
      {"out of bounds",
       proto::Perf{.v = 3, .cpus = 1},
       {"level=WARN", "self-measurement out of bounds, not reported", "vlm_x_total=3"},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sink_ = std::make_shared<log::MemorySink>();
    Config c = Base();
    // Negative again for no wait, so the first measurement is taken as soon as the loop starts.
    c.timings.perf_first = -1ns;
    std::atomic<int> calls{0};
    c.test.measure_perf = [&](const ctx::Context&) {
      ++calls;
      return tc.answer;
    };
    // The extra counters have to appear with every outcome, also when there is no measurement to
    // report.
    c.log_counters = [] { return log::Attrs().Add("vlm_x_total", 3); };
    Make(c);
    ASSERT_TRUE(spawner_->Spawn([this] { perf_->Run(run_); }));
    ASSERT_TRUE(Eventually([&] { return sink_->Has({tc.want[1]}); }));
    for (std::string_view part : tc.want) {
      // Looks for each part together with the message, so that an unrelated line holding the same
      // text does not count.
      EXPECT_TRUE(sink_->Has({tc.want[1], part})) << part;
    }
    EXPECT_EQ(perf_->Accepted(), tc.accepted ? 1u : 0u);
    // Fills a heartbeat the way a session does, by calling the function it was given.
    auto beat = [](const std::function<void(proto::Heartbeat&)>& session) {
      proto::Heartbeat hb;
      session(hb);
      return hb;
    };
    // Each function remembers for itself whether it has sent the measurement. A new session thus
    // reports the same one again without a new run.
    std::function<void(proto::Heartbeat&)> session = perf_->ForSession();
    EXPECT_EQ(beat(session).perf.has_value(), tc.accepted);
    EXPECT_FALSE(beat(session).perf) << "sent once per session";
    EXPECT_EQ(beat(perf_->ForSession()).perf.has_value(), tc.accepted) << "a new session";
    EXPECT_EQ(calls.load(), 1) << "the next one is an hour away";
    // The loop's stub refers to calls and to this case's data, so its thread must be gone before
    // the iteration ends.
    TearDown();
  }
}

TEST_F(BackgroundTest, AMeasurementWaitsForTasksAtMostItsPostponement) {
  Config c = Base();
  c.timings.perf_busy_retry = milliseconds(20);
  c.timings.perf_max_postpone = milliseconds(60);
  Make(c);
  RunTasks(1);
  // The held task keeps the agent busy, so Idle goes round its retry wait until the postponement
  // is used up: 20, 40, 60 ms.
  auto idle = std::async(std::launch::async, [&] { return perf_->Idle(run_); });
  const Duration waited =
      AdvanceUntil([&] { return idle.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(idle.get());
  EXPECT_EQ(waited, milliseconds(60)) << "three busy retries, then the measurement goes ahead";
  cancel_({});
  // False tells the loop to stop instead of measuring, although the tasks' state is the same as
  // before.
  EXPECT_FALSE(perf_->Idle(run_));
}

// Starts the loops side by side, lets each get into a wait of minutes or hours, and then ends the
// run. A wait that ignored the cancellation would hold up Close past the 2 s.
TEST_F(BackgroundTest, EveryLoopEndsPromptlyOnStop) {
  Config c = Base();
  c.settings.upgrade_health = hours(1);
  c.test.measure_perf = [](const ctx::Context&) { return Result<proto::Perf>(GoodPerf()); };
  // The first draws give no wait; every wait after the first fetch is long.
  rand_ = 0;
  center_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply{.status = 503, .delay = milliseconds(200)});
  Make(c);
  std::shared_ptr<Live> l = Follow(Named("a", milliseconds(10)));
  spawner_->Spawn([this] { perf_->Run(run_); });
  spawner_->Spawn([this] { upgrades_->ChainLoop(run_); });
  spawner_->Spawn([this] { upgrades_->HealthWatch(run_); });
  // The lambda holds its own reference to the session, which keeps it alive for as long as the
  // thread runs.
  spawner_->Spawn([this, l] { follower_->Follow(l); });
  spawner_->Spawn([this, l] { probes_->Run(l); });
  follower_->RequestRefresh(true);  // fails, then waits 5 min for its retry
  ASSERT_TRUE(center_->WaitRequests(1));
  // Raised while the first fetch is still delayed by 200 ms, so the failure draws a long retry
  // wait.
  rand_ = 0.5;
  ASSERT_TRUE(Eventually([&] { return sink_->Has({"retrying the gateway list refresh"}); }));
  upgrades_->Queue(proto::Upgrade{.version = "2.0.0"});
  ASSERT_TRUE(script_->WaitApplied(1));

  const Steady::time_point t0 = Steady::now();
  cancel_({});
  spawner_->Close();
  EXPECT_LT(Steady::now() - t0, seconds(2));
  EXPECT_FALSE(Refreshing());
  // A health watch that is stopped before its hour is up must not roll the upgrade back.
  EXPECT_EQ(script_->expires, 0);
  upgrades_->Queue(proto::Upgrade{.version = "2.0.1"});
  EXPECT_EQ(script_->Applied().size(), 1u) << "offers while stopping are dropped";
  EXPECT_FALSE(upgrades_->Draining(false));
  // The threads are already finished. With spawner_ gone, TearDown has nothing left to do.
  Reset();
}

// The key-chain refresh comes first after randUpTo of its period, then after the period spread
// by 0.9 + 0.2 r, with a fresh draw for every wait.
TEST_F(BackgroundTest, TheKeyChainIsRefreshedOnItsSpreadPeriod) {
  Config c = Base();
  c.timings.chain_refresh_every = milliseconds(300);
  std::mutex mu;
  std::vector<double> draws = {0.5, 1, 0};  // waits: 150 ms, 330 ms, 270 ms; then 330 ms each
  size_t drawn = 0;
  // Hands out the listed draws in turn and then 1, counting those as well, so the total shows how
  // often the loop drew.
  c.rand = [&] {
    std::lock_guard lock(mu);
    return drawn < draws.size() ? draws[drawn++] : (++drawn, 1.0);
  };
  Make(c);
  // The one loop started here, so each draw after this belongs to it.
  ASSERT_TRUE(spawner_->Spawn([this] { upgrades_->ChainLoop(run_); }));
  // Each wait runs on the fake clock: nothing a millisecond before its end, a refresh at it.
  const Duration waits[] = {milliseconds(150), milliseconds(330), milliseconds(270)};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clk_->AwaitWaiters(1));
    clk_->Advance(waits[i] - milliseconds(1));
    // Asking for 0 refreshes returns the present list without waiting, which makes it usable to
    // show that nothing has happened.
    EXPECT_EQ(script_->WaitChainRefreshes(0).size(), i) << "refreshed before its wait ended";
    clk_->Advance(milliseconds(1));
    ASSERT_EQ(script_->WaitChainRefreshes(i + 1).size(), i + 1);
  }
  // The fourth wait has begun and has taken its draw, which is the one extra draw expected below.
  ASSERT_TRUE(clk_->AwaitWaiters(1));
  cancel_({});
  // After Close no thread draws any more, so drawn can be read without the lock.
  spawner_->Close();
  const size_t calls = script_->WaitChainRefreshes(0).size();
  Reset();
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(drawn, calls + 1) << "one draw per wait";
}

TEST_F(BackgroundTest, ANewerQueuedOfferReplacesTheWaitingOne) {
  Make(Base());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds 1.1.0 until the test lets go. False with no error means not installed and nothing wrong,
  // which is logged at info level and leads to no restart.
  script_->answer = [&](const proto::Upgrade& offer, bool) -> std::pair<bool, Error> {
    if (offer.version == "1.1.0") {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return {false, {}};
  };
  upgrades_->Queue(proto::Upgrade{.version = "1.1.0"});
  // 1.1.0 must be in progress before the next offers come, or they would replace it in the waiting
  // place.
  ASSERT_TRUE(script_->WaitApplied(1));
  upgrades_->Queue(proto::Upgrade{.version = "1.2.0"});
  upgrades_->Queue(proto::Upgrade{.version = "1.3.0"});
  // A rollback does not wait for the forward offer being downloaded.
  upgrades_->Queue(proto::Upgrade{.version = "0.9.0", .rollback = true});
  ASSERT_TRUE(script_->WaitApplied(2));
  EXPECT_EQ(script_->Applied()[1], "0.9.0");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(script_->WaitApplied(3));
  // The argument picks the direction, forward or rollback. Once both have ended, the log lines are
  // written too.
  ASSERT_TRUE(
      Eventually([&] { return !upgrades_->Draining(false) && !upgrades_->Draining(true); }));
  EXPECT_EQ(script_->Applied(), (std::vector<std::string>{"1.1.0", "0.9.0", "1.3.0"}));
  EXPECT_TRUE(
      sink_->Has({"level=INFO", "upgrade offer not installed", "version=1.3.0", "rollback=false"}));
  EXPECT_FALSE(upgrades_->Restarting());
}

TEST_F(BackgroundTest, TheBlockedDownloadNoteLastsUntilADownloadGetsThrough) {
  Make(Base());
  const Error blocked =
      errors::Errorf("upgrade: download: {}",
                     netguard::Blocked({.host = "dl.test", .ip = {}, .reason = "reserved"}));
  // One outcome per version: 2.0.0 is refused by the guard, 2.0.1 fails before any address is
  // looked at, and 2.0.2 passes the guard and fails afterwards.
  script_->answer = [&](const proto::Upgrade& offer, bool) -> std::pair<bool, Error> {
    if (offer.version == "2.0.0") return {false, blocked};
    if (offer.version == "2.0.1") return {false, errors::New("upgrade: url outside the center")};
    Result<netip::Addr> addr = netip::ParseAddr("203.0.113.7");
    EXPECT_TRUE(addr);
    // Calls the checker that Make gave to the upgrader, which is the counter Upgrades also holds.
    // This call is what lets the note be cleared.
    EXPECT_FALSE(script_->options.checker->Check(*addr));
    return {false, errors::New("upgrade: sha256 mismatch")};
  };
  auto last_error = [&] { return status_->Snapshot().last_error; };
  const std::string note =
      "upgrade download blocked: resolver returned a reserved address (fake-ip DNS?)";
  upgrades_->Apply(run_, proto::Upgrade{.version = "2.0.0"}, false);
  EXPECT_EQ(last_error(), note);
  EXPECT_TRUE(sink_->Has({"level=WARN", "upgrade not applied", "version=2.0.0"}));
  // True marks an offer that came from the center, recorded by the fake as "@center".
  upgrades_->Apply(run_, proto::Upgrade{.version = "2.0.1"}, true);
  EXPECT_EQ(last_error(), note) << "failed before the guard saw an address";
  upgrades_->Apply(run_, proto::Upgrade{.version = "2.0.2"}, false);
  EXPECT_EQ(last_error(), "") << "a download got past the guard";
  EXPECT_EQ(script_->Applied(), (std::vector<std::string>{"2.0.0", "2.0.1@center", "2.0.2"}));

  // A later error of something else is not taken for the note.
  upgrades_->Apply(run_, proto::Upgrade{.version = "2.0.0"}, false);
  // Stands for another part writing its error after the note was set. The later success must leave
  // it alone, so the note is cleared only while it is still the text on show.
  status_->Update([](Status& st) { st.last_error = "session: closed"; });
  upgrades_->Apply(run_, proto::Upgrade{.version = "2.0.2"}, false);
  EXPECT_EQ(last_error(), "session: closed");
}

TEST_F(BackgroundTest, TheAcknowledgementWaitIsBounded) {
  ack_wait_ = milliseconds(200);
  Make(Base());
  // A result that nobody acknowledges, which gives the wait something to wait for.
  buf_->Add("t1", R"({"task_id":"t1"})", clock::Time{});
  // Runs the wait, moving the fake clock by its polls; the time it took on the fake clock.
  auto timed = [&](const std::function<void()>& while_waiting = nullptr) {
    auto wait = std::async(std::launch::async, [&] { upgrades_->WaitResultAcks(); });
    bool first = true;
    return AdvanceUntil([&] {
      const bool done = wait.wait_for(0s) == std::future_status::ready;
      // Runs the action once, and only when the code is seen waiting on the clock, so the
      // acknowledgement falls into the wait and not before it.
      if (!done && first && while_waiting && clk_->Waiters() > 0) {
        first = false;
        while_waiting();
      }
      return done;
    });
  };
  // Without a session no acknowledgement can come, so waiting would only delay the restart.
  EXPECT_EQ(timed(), Duration::zero()) << "not connected: no wait";
  Follow(Named("a", milliseconds(10)));
  EXPECT_EQ(timed(), milliseconds(200)) << "the whole bound, poll by poll";

  // Nothing was started on the spawner and the wait has returned, so the parts can go without
  // cancelling. Make then builds a new buffer, which is why t1 is added again.
  Reset();
  ack_wait_ = seconds(10);
  Make(Base());
  buf_->Add("t1", R"({"task_id":"t1"})", clock::Time{});
  Follow(Named("a", milliseconds(10)));
  // The bound is now 10 s, so less than 5 s shows that a poll noticed the acknowledgement.
  EXPECT_LT(timed([&] { buf_->Ack("t1"); }), seconds(5)) << "the acknowledgement ends the wait";
}

TEST_F(BackgroundTest, TheHealthWatchRollsBackAnUnconfirmedUpgrade) {
  Config c = Base();
  c.settings.upgrade_health = milliseconds(10);
  script_->pending = true;
  Make(c);
  // Runs the watch, moving the fake clock through the probation.
  auto watch = [&] {
    auto w = std::async(std::launch::async, [&] { upgrades_->HealthWatch(run_); });
    // The watch must have begun its wait, or the Advance would pass before its probation is
    // counted.
    ASSERT_TRUE(clk_->AwaitWaiters(1));
    EXPECT_EQ(w.wait_for(0s), std::future_status::timeout) << "ended before the probation";
    clk_->Advance(milliseconds(10));
    w.get();
  };
  // Reaching a gateway is the proof that the new release works; the watch then runs through its 10
  // ms without asking for a rollback.
  upgrades_->Welcomed(std::nullopt);  // the welcome confirms the release
  EXPECT_EQ(script_->confirms, 1);
  watch();
  EXPECT_EQ(script_->expires, 0);
  EXPECT_FALSE(upgrades_->Restarting());

  TearDown();
  // A new Upgrades that has seen no welcome. The script is kept, so its counters go on from the
  // first half.
  Make(c);
  script_->expire_answer = {false, errors::New("upgrade: cannot write state")};
  watch();
  EXPECT_EQ(script_->expires, 1);
  EXPECT_TRUE(sink_->Has({"level=ERROR", "cannot roll back", "cannot write state"}));
  EXPECT_FALSE(upgrades_->Restarting());

  // The failed rollback left no restart pending, so the watch can be run again on the same object.
  // This time it succeeds and asks for the restart.
  script_->expire_answer = {true, {}};
  watch();
  EXPECT_EQ(script_->expires, 2);
  EXPECT_TRUE(upgrades_->Restarting());
  // The restart goes through end_run and cancels the run, with the request as its cause.
  EXPECT_TRUE(run_.Wait(kLimit));
  EXPECT_TRUE(errors::Is(run_.Cause(), ErrRestartRequested));
}

// Built without the fixture, with just a log and the factory's refusal. An offer must then be
// turned down with a reason instead of reaching for an upgrader that is null.
TEST(UpgradesDisabledTest, AnOfferIsLoggedWithWhyThereIsNoUpgrader) {
  struct Case {
    std::string name;
    // Empty when no factory was configured; otherwise its text is appended to the reason in the
    // log.
    Error refused;
    std::string reason;
  };
  const Case cases[] = {
      {"no factory", {}, "agent: upgrades disabled: no upgrader configured"},
      {"the factory refused", errors::New("upgrade: no target guard for downloads"),
       "agent: upgrades disabled: cannot set up the upgrader: upgrade: no target guard for "
       "downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<log::MemorySink>();
    Upgrades::Options o;
    o.log = log::Logger(log::Options{
        .level = log::Level::kDebug, .err_out = nullptr, .sink = sink, .clock = nullptr});
    o.refused = c.refused;
    Upgrades u(std::move(o), ctx::Background());
    EXPECT_EQ(u.Upgrader(), nullptr);
    u.Apply(ctx::Background(), proto::Upgrade{.version = "2.0.0"}, true);
    EXPECT_TRUE(sink->Has({"level=WARN", "upgrade not applied", "version=2.0.0", c.reason}));
  }
}

}  // namespace
}  // namespace velmar::agent::detail
