// The trace and MTR runs over a fake prober: the walk's window and ends, the hop fields, the MTR
// statistics, hop table and schedule, and the prober's lifetime after a walk has ended.
#include "probe/traceprobe/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "netguard/rules.h"

namespace velmar::traceprobe {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The parse result is dereferenced unchecked, so the text must be a well-formed address.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

const netip::Addr kTarget = A("11.0.9.9");
netip::Addr Router(int ttl) { return A(fmt::format("11.0.{}.1", ttl)); }

class AllowAll final : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

// Fails every lookup. The tests name the target by its literal address, so a run gets by without a
// resolver.
class NoNames final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    return velmar::Fail(errors::New("test: no names here"));
  }
};

// One probe as the fake sees it: the TTL, the how-manyth probe of that TTL (from 0), and the
// probe's context.
struct Call {
  int ttl = 0;
  int nth = 0;
  // Points to the context of the running probe and is valid only while the script runs.
  const ctx::Context* c = nullptr;
};
using Script = std::function<Reply(const Call&)>;

// Answers each probe by the script; counts and remembers what it was asked.
class FakeProber final : public Prober {
 public:
  explicit FakeProber(Script s) : script_(std::move(s)) {}
  ~FakeProber() override { alive_ = false; }

  // Only sets a flag and leaves Probe working, because a trace closes its prober while late TTLs
  // may still be using it.
  void Close() override { closed_ = true; }

  Reply Probe(const ctx::Context& c, int ttl, std::chrono::nanoseconds) override {
    EXPECT_TRUE(alive_) << "a probe ran on a destroyed prober";
    int nth = 0;
    {
      std::lock_guard l(mu_);
      // Numbers go out in the order the threads arrive here, which need not be the order of their
      // slots in ProbeHop. A script can single out one probe of a TTL by nth, but not a particular
      // slot.
      nth = calls_[ttl]++;
      ++in_flight_;
      max_ttl_ = std::max(max_ttl_, ttl);
      cv_.notify_all();
    }
    // Runs without mu_, so a script that blocks holds up neither the other probes nor a test
    // waiting in WaitFor.
    Reply r = script_(Call{.ttl = ttl, .nth = nth, .c = &c});
    std::lock_guard l(mu_);
    --in_flight_;
    cv_.notify_all();
    return r;
  }

  // Waits (bounded) until pred holds over the fake's state.
  bool WaitFor(const std::function<bool(const FakeProber&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    // pred runs with mu_ held, so it may read the counters directly but must not call anything
    // that locks mu_ again.
    return cv_.wait_for(l, bound, [&] { return pred(*this); });
  }

  std::map<int, int> calls_;  // guarded by mu_ (read inside WaitFor or after the run)
  int in_flight_ = 0;
  int max_ttl_ = 0;
  std::atomic<bool> closed_{false};

 private:
  Script script_;
  std::atomic<bool> alive_{true};
  std::mutex mu_;
  std::condition_variable cv_;
};

// Leaves reached, stop and err at their defaults; a script that needs them sets them on the
// returned reply.
Reply Answer(netip::Addr from, double rtt, bool kernel = false) {
  return Reply{.from = from, .rtt = rtt, .kernel = kernel};
}

// Routers answer at every TTL below the target's, the target at its TTL and above.
Script Path(int target_ttl) {
  return [target_ttl](const Call& call) {
    if (call.ttl >= target_ttl) {
      Reply r = Answer(kTarget, 5);
      r.reached = true;
      return r;
    }
    // A router's rtt equals its TTL, so an expected hop can be read off its number; the target's
    // is a fixed 5.
    return Answer(Router(call.ttl), call.ttl);
  };
}

// Puts the fake in NewProberHook's place for one test.
class UseFake {
 public:
  // The previous hook is saved before it is replaced and put back by the destructor, so a failed
  // assertion that leaves the test early does not pass the fake on to the next one.
  explicit UseFake(std::shared_ptr<FakeProber> p) : saved_(NewProberHook()) {
    // The hook keeps its own reference to the fake, which therefore lives at least until this
    // object is gone. Protocol, address, port and guard are ignored.
    NewProberHook() = [p](std::string_view, const netip::Addr&, int,
                          std::shared_ptr<const netguard::Checker>) {
      return Result<std::shared_ptr<Prober>>(p);
    };
  }
  ~UseFake() { NewProberHook() = saved_; }

 private:
  NewProberFunc saved_;
};

// Timeout, window and round interval stay at 0, which selects the defaults kProbeTimeout, kWindow
// and kRoundInterval.
Env TestEnv() {
  return Env{.guard = std::make_shared<AllowAll>(), .resolver = std::make_shared<NoNames>()};
}

proto::TraceParams TraceOf(long max_hops, long queries = 3) {
  proto::TraceParams p;
  p.host = kTarget.ToString();
  // With the fake in place the protocol chooses nothing; it only has to turn up unchanged in the
  // result.
  p.protocol = "icmp";
  p.max_hops = max_hops;
  p.queries = queries;
  return p;
}

// One shared error that scripts return and that the tests then look for in the run's error with
// errors::Is.
const Error& kBlocked =
    errors::Sentinel(netguard::Blocked("", Router(3), netguard::kReasonPrivate));

struct TraceCase {
  std::string name;
  Script script;
  long max_hops = 30;
  // Serves twice: as the hops of the result and as the sequence of callback calls, since a hop is
  // either in both or in neither.
  std::vector<proto::TraceHop> hops;
  bool reached = false;
  Error err{};  // the error the run answers, compared with errors::Is
  std::string rx_clock;
};

class TraceTable : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceTable, Walk) {
  const TraceCase& tc = GetParam();
  auto fake = std::make_shared<FakeProber>(tc.script);
  UseFake use(fake);
  std::vector<long> reported;
  auto [res, err] = Trace(ctx::Background(), TestEnv(), TraceOf(tc.max_hops),
                          [&](long ttl, const std::string& ip, const std::vector<double>& rtts) {
                            reported.push_back(ttl);
                            // The TTL was pushed just before, so size() - 1 is the index of the
                            // hop now reported.
                            EXPECT_EQ(ip, tc.hops[reported.size() - 1].ip);
                            EXPECT_EQ(rtts, tc.hops[reported.size() - 1].rtts);
                          });
  // The result is there in the error case too, holding the hops before the one that failed.
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->hops, tc.hops);
  EXPECT_EQ(res->reached, tc.reached);
  EXPECT_EQ(res->resolved_ip, "11.0.9.9");
  EXPECT_EQ(res->protocol, "icmp");
  EXPECT_EQ(res->rx_clock, tc.rx_clock);
  if (tc.err) {
    EXPECT_TRUE(errors::Is(err, tc.err)) << err.Message();
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  std::vector<long> want;
  for (const proto::TraceHop& h : tc.hops) want.push_back(h.ttl);
  EXPECT_EQ(reported, want);
  // Holds for each way a walk can end in this table: target reached, router stop, error and TTL
  // limit.
  EXPECT_TRUE(fake->closed_);
}

// The rtts of a hop at the default of three queries when all of them get the same answer.
std::vector<double> Three(double v) { return {v, v, v}; }

// In the first case the window of 8 lets TTLs 6 to 8 start as well, and the script has the target
// answer them too. The walk ends at TTL 5, so those outcomes must not show up as further hops.
INSTANTIATE_TEST_SUITE_P(
    Trace, TraceTable,
    ::testing::Values(TraceCase{.name = "target_at_5_while_later_ttls_run",
                                .script = Path(5),
                                .hops = {{1, "11.0.1.1", Three(1)},
                                         {2, "11.0.2.1", Three(2)},
                                         {3, "11.0.3.1", Three(3)},
                                         {4, "11.0.4.1", Three(4)},
                                         {5, "11.0.9.9", Three(5)}},
                                .reached = true,
                                .rx_clock = "user"},
                      TraceCase{.name = "a_silent_hop_is_data",
                                .script =
                                    [](const Call& call) {
                                      // A default reply has rtt -1 and no address, so the hop
                                      // shows three times -1 and an empty ip, and the walk goes on
                                      // to TTL 3.
                                      if (call.ttl == 2) return Reply{};
                                      return Path(3)(call);
                                    },
                                .hops = {{1, "11.0.1.1", Three(1)},
                                         {2, "", Three(-1)},
                                         {3, "11.0.9.9", Three(5)}},
                                .reached = true,
                                .rx_clock = "user"},
                      TraceCase{.name = "router_unreachable_stops",
                                .script =
                                    [](const Call& call) {
                                      // Path(9) has no target this close, so the end at TTL 2
                                      // comes from stop alone: the hop is kept and reached stays
                                      // false.
                                      Reply r = Path(9)(call);
                                      if (call.ttl == 2) r.stop = true;
                                      return r;
                                    },
                                .hops = {{1, "11.0.1.1", Three(1)}, {2, "11.0.2.1", Three(2)}},
                                .rx_clock = "user"},
                      TraceCase{.name = "blocked_hop_ends_with_its_error_unreported",
                                .script =
                                    [](const Call& call) {
                                      // Only one of the three probes at TTL 3 is refused. The hop
                                      // is still left out whole, along with the two good answers
                                      // beside it.
                                      if (call.ttl == 3 && call.nth == 1)
                                        return Reply{.err = kBlocked};
                                      return Path(9)(call);
                                    },
                                .hops = {{1, "11.0.1.1", Three(1)}, {2, "11.0.2.1", Three(2)}},
                                .err = kBlocked,
                                .rx_clock = "user"},
                      TraceCase{.name = "ttl_limit",
                                .script = Path(99),
                                .max_hops = 2,
                                .hops = {{1, "11.0.1.1", Three(1)}, {2, "11.0.2.1", Three(2)}},
                                .rx_clock = "user"}),
    [](const auto& info) { return info.param.name; });

// The query order: the replies' rtts stay in the order of the probe threads' slots, whatever
// order the probes finish in.
TEST(Trace, RTTsInQueryOrderAndIPOfFirstAnswer) {
  // The rtt tells which answer landed in a slot: 1 came from the first router by its kernel stamp,
  // 2 from the second by the user clock, -1 is the loss.
  auto fake = std::make_shared<FakeProber>([](const Call& call) {
    if (call.nth == 0) return Reply{};  // whichever slot asks first is lost
    return Answer(call.nth == 1 ? Router(1) : Router(2), call.nth, call.nth == 1);
  });
  UseFake use(fake);
  auto [res, err] = Trace(ctx::Background(), TestEnv(), TraceOf(1), nullptr);
  ASSERT_TRUE(res.has_value());
  ASSERT_EQ(res->hops.size(), 1u);
  const proto::TraceHop& h = res->hops[0];
  ASSERT_EQ(h.rtts.size(), 3u);
  std::vector<double> sorted = h.rtts;
  // Which thread asks first varies from run to run, so the set of values is compared without
  // regard to order.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_THAT(sorted, ElementsAre(-1, 1, 2));
  // ip is the first non-zero address in slot order.
  std::string want;
  // Derives the expected address from the order actually seen: rtts of -1, 2, 1 make it the second
  // router's, as the lost slot has none.
  for (double r : h.rtts) {
    if (r == 1) want = "11.0.1.1";
    if (r == 2) want = "11.0.2.1";
    if (!want.empty()) break;
  }
  EXPECT_EQ(h.ip, want);
  // One kernel and one user answer; the loss must count for neither.
  EXPECT_EQ(res->rx_clock, "mixed");
}

TEST(Trace, FaultInAProbeIsRaisedOnTheCallingThread) {
  auto fake = std::make_shared<FakeProber>([](const Call& call) -> Reply {
    if (call.ttl == 2) throw std::runtime_error("test: probe fault");
    return Path(9)(call);
  });
  UseFake use(fake);
  EXPECT_THROW(Trace(ctx::Background(), TestEnv(), TraceOf(5), nullptr), std::runtime_error);
  // The exception unwinds through Trace, so the prober must be closed on that way out as well.
  EXPECT_TRUE(fake->closed_);
}

TEST(Trace, CancelledContextEndsTheWalkWithItsError) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Ended once hop 2 has been reported, so that TTL 3 cancels the run only after that.
  auto [two_seen, saw_two] = ctx::WithCancel(ctx::Background());
  auto fake =
      std::make_shared<FakeProber>([cancel = cancel, two_seen = two_seen](const Call& call) {
        if (call.ttl == 3) {
          // TTL 3 runs beside TTLs 1 and 2. Without this wait it could cancel the run before hop 2
          // was consumed, and the expected hops would vary.
          EXPECT_TRUE(two_seen.Wait(std::chrono::seconds(10)));
          cancel();
          // This is the walk's context, derived from c, so cancelling c ends it. Waiting here also
          // shows that the cancellation gets through to a running probe.
          call.c->WaitDone();
          return Reply{};
        }
        return Path(9)(call);
      });
  UseFake use(fake);
  auto [res, err] =
      Trace(c, TestEnv(), TraceOf(10, 1),
            [saw_two = saw_two](long ttl, const std::string&, const std::vector<double>&) {
              if (ttl == 2) saw_two();
            });
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
  // The outcome of TTL 3 is dropped because c has ended by then, although the probe did return a
  // reply.
  EXPECT_EQ(res->hops, (std::vector<proto::TraceHop>{{1, "11.0.1.1", {1}}, {2, "11.0.2.1", {2}}}));
}

// A first TTL that never answers holds the walk: only the window's TTLs start.
TEST(Trace, WindowLimitsTheTTLsStartedAndNotConsumed) {
  // 0 stands for an unset window and must give the default of 8.
  for (int parallel : {0, 3}) {
    const int window = parallel > 0 ? parallel : 8;
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    auto fake = std::make_shared<FakeProber>([](const Call& call) {
      if (call.ttl == 1) {
        // Keeps TTL 1 unconsumed until the cancellation, so no place in the window is given back
        // and the number of TTLs started stays at the window.
        call.c->WaitDone();
        return Reply{};
      }
      return Path(99)(call);
    });
    UseFake use(fake);
    // Trace blocks until the cancellation, so it needs a thread of its own while the test watches
    // the fake.
    std::thread run([&, c = c] {
      Env env = TestEnv();
      env.parallel = parallel;
      auto [res, err] = Trace(c, env, TraceOf(30, 1), nullptr);
      EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
    });
    // The lower bound: the whole window does start, even though its first TTL is stuck.
    EXPECT_TRUE(fake->WaitFor([&](const FakeProber& f) { return f.max_ttl_ >= window; }));
    // A wrong window shows up at once; waiting a little longer for it can only fail then.
    EXPECT_FALSE(
        fake->WaitFor([&](const FakeProber& f) { return f.max_ttl_ > window; }, milliseconds(200)))
        << "parallel " << parallel;
    cancel();
    run.join();
    // The run does not wait for its TTL threads, so some may still be inside the fake after the
    // join.
    EXPECT_TRUE(fake->WaitFor([](const FakeProber& f) { return f.in_flight_ == 0; }));
    // Checked again after the cancellation, which must not let the producer start one more TTL on
    // its way out.
    EXPECT_TRUE(fake->WaitFor([&](const FakeProber& f) { return f.max_ttl_ == window; }))
        << "parallel " << parallel;
  }
}

// The walk ends at TTL 2 while TTLs 3 to 8 still probe for 50 ms and then touch the prober: the
// run has returned and closed it, yet it must stay valid (checked under the address sanitizer).
TEST(Trace, ProbesInFlightOutliveTheWalk) {
  std::weak_ptr<FakeProber> weak;
  {
    auto fake = std::make_shared<FakeProber>([](const Call& call) {
      if (call.ttl == 2) {
        Reply r = Answer(kTarget, 2);
        r.reached = true;
        return r;
      }
      if (call.ttl == 1) return Answer(Router(1), 1);
      // Not cut short by the cancelled walk: the late probe touches the prober afterwards.
      ctx::Background().Wait(milliseconds(50));
      return Answer(Router(call.ttl), 50);
    });
    // A weak reference lets the test see when the prober is destroyed without keeping it alive
    // itself.
    weak = fake;
    UseFake use(fake);
    auto [res, err] = Trace(ctx::Background(), TestEnv(), TraceOf(8), nullptr);
    ASSERT_TRUE(res.has_value());
    EXPECT_TRUE(res->reached);
    EXPECT_EQ(res->hops.size(), 2u);
    // Closed already, although the TTLs above 2 have yet to return from their probes.
    EXPECT_TRUE(fake->closed_);
  }
  // The late probes still hold the prober; it goes once the last has returned.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With fake and use out of scope, only the late threads can still hold the prober. The deadline
  // turns a leaked reference into a failure instead of a hang.
  while (!weak.expired() && std::chrono::steady_clock::now() < until) {
    ctx::Background().Wait(milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
}

// ---- MTR ----

proto::MTRParams MTROf(long max_hops, long rounds) {
  proto::MTRParams p;
  p.host = kTarget.ToString();
  p.protocol = "icmp";
  p.max_hops = max_hops;
  p.rounds = rounds;
  return p;
}

// Records the instants MTR sleeps until and returns at once, so every round runs late.
class FakeSleep {
 public:
  FakeSleep() : saved_(SleepUntilHook()) {
    // The hook holds a pointer to this object, so the object must stay where it is and outlive the
    // run.
    SleepUntilHook() = [this](const ctx::Context& c, std::chrono::steady_clock::time_point t) {
      // Needs no lock: MTR sleeps on the thread that called it, between rounds, when no probe
      // thread is running.
      at.push_back(t);
      // Answers as the real wait does, so an ended context still stops the rounds.
      return !c.Done();
    };
  }
  ~FakeSleep() { SleepUntilHook() = saved_; }
  std::vector<std::chrono::steady_clock::time_point> at;

 private:
  SleepUntilFunc saved_;
};

proto::MTRHop Hop(long ttl, std::string ip, long sent, long lost, double loss, double last,
                  double avg, double best, double worst, double stdev, double jitter) {
  return proto::MTRHop{.ttl = ttl,
                       .ip = std::move(ip),
                       .sent = sent,
                       .lost = lost,
                       .loss_pct = loss,
                       .last_ms = last,
                       .avg_ms = avg,
                       .best_ms = best,
                       .worst_ms = worst,
                       .stdev_ms = stdev,
                       .jitter_ms = jitter};
}

TEST(HopStat, Statistics) {
  struct Case {
    std::string name;
    std::vector<double> rtts;
    proto::MTRHop want;
  };
  // Worked through for the first case: 10, 12 and 11 have mean 11 and squared deviations 1, 1 and
  // 0, so the deviation is the root of 2/3, or 0.816. The steps of 2 and 1 give a jitter of 1.5.
  // One loss in four is 25 percent, and last is -1 because the loss came last.
  const std::vector<Case> cases = {
      {"three_replies_and_a_loss",
       {10, 12, 11, -1},
       Hop(1, "11.0.1.1", 4, 1, 25, -1, 11, 10, 12, 0.816, 1.5)},
      {"single_reply", {7.25}, Hop(1, "11.0.1.1", 1, 0, 0, 7.25, 7.25, 7.25, 7.25, 0, 0)},
      {"no_reply", {-1, -1}, Hop(1, "", 2, 2, 100, -1, -1, -1, -1, -1, -1)},
      {"loss_first_then_reply", {-1, 3}, Hop(1, "11.0.1.1", 2, 1, 50, 3, 3, 3, 3, 0, 0)},
      {"thirds_round", {1, -1, -1}, Hop(1, "11.0.1.1", 3, 2, 66.667, -1, 1, 1, 1, 0, 0)},
  };
  for (const Case& tc : cases) {
    HopStat s;
    // A lost probe brings no address, so the ip stays empty when nothing answers and is kept when
    // a loss follows an answer.
    for (double r : tc.rtts) s.Add(r, r >= 0 ? Router(1) : netip::Addr(), false);
    EXPECT_EQ(s.Snapshot(1), tc.want) << tc.name;
  }
}

TEST(HopStat, LatestAddressAndClockCounts) {
  HopStat s;
  s.Add(1, Router(1), true);
  // Passed as a user stamp, yet the loss must not raise the user count, which ends at 1 for the
  // fourth probe's neighbour alone.
  s.Add(-1, netip::Addr(), false);
  s.Add(2, Router(2), false);
  s.Add(3, Router(3), true);
  // Three routers answered in turn at this TTL, and the table shows the last.
  EXPECT_EQ(s.ip, "11.0.3.1");
  EXPECT_EQ(s.kernel, 2);
  EXPECT_EQ(s.user, 1);
}

TEST(MTRHops, TrailingSilentHopsLeftOutOnceOneAnswered) {
  auto stats_of = [](std::vector<bool> answered) {
    std::vector<HopStat> s(answered.size());
    for (std::size_t i = 0; i < answered.size(); ++i) {
      // Silent hops get an address as well, so that the cut is shown to depend on the answers and
      // not on an empty ip.
      s[i].Add(answered[i] ? 1.0 : -1.0, Router(static_cast<int>(i) + 1), false);
    }
    return s;
  };
  struct Case {
    std::vector<bool> answered;
    int l;
    std::size_t want;
  };
  // In the first case TTLs 1 and 3 of 5 answer: the table ends at 3 and keeps the silent TTL 2
  // inside it. With no answer at all the three hops stay. In the fourth case l cuts the range to
  // two TTLs before the silent one is dropped, which leaves one.
  const std::vector<Case> cases = {
      {{true, false, true, false, false}, 5, 3},
      {{true, true, true}, 3, 3},
      {{false, false, false}, 3, 3},
      {{true, false, false}, 2, 1},
      {{false, true, false, false}, 4, 2},
  };
  for (const Case& tc : cases) {
    std::vector<proto::MTRHop> got = MTRHops(stats_of(tc.answered), tc.l);
    ASSERT_EQ(got.size(), tc.want);
    // The entries are consecutive from TTL 1, so only the tail is ever cut.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ttl, static_cast<long>(i) + 1);
  }
}

struct MTRCase {
  std::string name;
  Script script;
  long max_hops = 10;
  long rounds = 3;
  long want_rounds = 3;
  std::vector<long> want_ttls;  // the TTLs listed after the last round
  // Covers each TTL that was probed at least once, so it can be longer than want_ttls and shows
  // probes that did not make the table.
  std::vector<int> want_calls;  // probes per TTL, from TTL 1
  // Can be lower than the calls of the same TTL, as a round that fails is probed but not counted.
  std::vector<long> want_sent;  // sent per listed TTL
  Error err{};
};

class MTRTable : public ::testing::TestWithParam<MTRCase> {};

TEST_P(MTRTable, Rounds) {
  const MTRCase& tc = GetParam();
  auto fake = std::make_shared<FakeProber>(tc.script);
  UseFake use(fake);
  // Without it each case would wait a real second between its rounds.
  FakeSleep sleep;
  std::vector<long> rounds;
  auto [res, err] =
      MTR(ctx::Background(), TestEnv(), MTROf(tc.max_hops, tc.rounds),
          [&](long round, const std::vector<proto::MTRHop>&) { rounds.push_back(round); });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->rounds, tc.want_rounds);
  std::vector<long> ttls, sent;
  for (const proto::MTRHop& h : res->hops) {
    ttls.push_back(h.ttl);
    sent.push_back(h.sent);
  }
  EXPECT_EQ(ttls, tc.want_ttls);
  EXPECT_EQ(sent, tc.want_sent);
  std::vector<int> calls;
  // Read without mu_, which is fine here because MTR has joined its probe threads before it
  // returns.
  for (int t = 1; t <= fake->max_ttl_; ++t) calls.push_back(fake->calls_[t]);
  EXPECT_EQ(calls, tc.want_calls);
  if (tc.err) {
    EXPECT_TRUE(errors::Is(err, tc.err)) << err.Message();
  } else {
    EXPECT_FALSE(err) << err.Message();
  }
  // One callback for each counted round, numbered from 1; a round that ended in an error gets
  // none.
  ASSERT_EQ(rounds.size(), static_cast<std::size_t>(tc.want_rounds));
  for (std::size_t i = 0; i < rounds.size(); ++i) EXPECT_EQ(rounds[i], static_cast<long>(i) + 1);
  EXPECT_TRUE(fake->closed_);
}

// In the first case round 1 probes all ten TTLs and finds the target at 7, so rounds 2 and 3 stop
// there: three calls each for TTLs 1 to 7 and one each for 8 to 10.
INSTANTIATE_TEST_SUITE_P(
    MTR, MTRTable,
    ::testing::Values(MTRCase{.name = "target_at_7_probes_only_7_after_round_1",
                              .script = Path(7),
                              .want_ttls = {1, 2, 3, 4, 5, 6, 7},
                              .want_calls = {3, 3, 3, 3, 3, 3, 3, 1, 1, 1},
                              .want_sent = {3, 3, 3, 3, 3, 3, 3}},
                      MTRCase{.name = "silent_path_lists_every_ttl",
                              .script = [](const Call&) { return Reply{}; },
                              .max_hops = 4,
                              .rounds = 2,
                              .want_rounds = 2,
                              .want_ttls = {1, 2, 3, 4},
                              .want_calls = {2, 2, 2, 2},
                              .want_sent = {2, 2, 2, 2}},
                      MTRCase{.name = "trailing_silent_hops_left_out",
                              .script =
                                  [](const Call& call) {
                                    // TTLs 3 to 5 are silent but neither reached nor stop is seen,
                                    // so both rounds probe all five. Only the table is cut, to the
                                    // two that answered.
                                    return call.ttl <= 2 ? Answer(Router(call.ttl), 1) : Reply{};
                                  },
                              .max_hops = 5,
                              .rounds = 2,
                              .want_rounds = 2,
                              .want_ttls = {1, 2},
                              .want_calls = {2, 2, 2, 2, 2},
                              .want_sent = {2, 2}},
                      MTRCase{.name = "stop_at_3_limits_the_next_round_and_the_table",
                              .script =
                                  [](const Call& call) {
                                    Reply r = Answer(Router(call.ttl), 1);
                                    // Round 1 probes six TTLs, and the stop at 3 limits round 2 to
                                    // three. The answers from 4 to 6 in round 1 are not counted,
                                    // so the table ends at 3.
                                    r.stop = call.ttl == 3;
                                    return r;
                                  },
                              .max_hops = 6,
                              .rounds = 2,
                              .want_rounds = 2,
                              .want_ttls = {1, 2, 3},
                              .want_calls = {2, 2, 2, 1, 1, 1},
                              .want_sent = {2, 2, 2}},
                      MTRCase{.name = "replies_beyond_the_target_are_not_counted",
                              .script =
                                  [](const Call& call) {
                                    // The target answers at 2 and at 4 in the first round.
                                    Reply r = Answer(
                                        call.ttl == 2 || call.ttl >= 4 ? kTarget : Router(1), 1);
                                    // TTLs 4 and 5 were sent and answered, but counting ends at
                                    // the first reached TTL, which is 2. TTL 3 lies beyond it and
                                    // is left out as well.
                                    r.reached = call.ttl == 2 || call.ttl >= 4;
                                    return r;
                                  },
                              .max_hops = 5,
                              .rounds = 1,
                              .want_rounds = 1,
                              .want_ttls = {1, 2},
                              .want_calls = {1, 1, 1, 1, 1},
                              .want_sent = {1, 1}},
                      MTRCase{.name = "blocked_reply_in_round_2_keeps_round_1",
                              .script =
                                  [](const Call& call) {
                                    // MTR sends one probe per TTL and round, so nth is the round
                                    // counted from 0. The refusal in round 2 throws that whole
                                    // round away: TTLs 1 to 3 have two calls each but sent stays
                                    // 1, and round 3 does not start.
                                    if (call.nth == 1 && call.ttl == 2)
                                      return Reply{.err = kBlocked};
                                    return Path(3)(call);
                                  },
                              .max_hops = 5,
                              .rounds = 3,
                              .want_rounds = 1,
                              .want_ttls = {1, 2, 3},
                              .want_calls = {2, 2, 2, 1, 1},
                              .want_sent = {1, 1, 1},
                              .err = kBlocked}),
    [](const auto& info) { return info.param.name; });

TEST(MTR, TableValuesAfterRounds) {
  std::atomic<int> n{0};
  auto fake = std::make_shared<FakeProber>([&](const Call& call) {
    // One value per round for TTL 1, picked by nth; the negative one becomes a lost probe in round
    // 4.
    static const double rtts[] = {10, 12, 11, -1};
    if (call.ttl == 2) {
      Reply r = Answer(kTarget, 1, true);
      r.reached = true;
      return r;
    }
    ++n;
    const double rtt = rtts[call.nth % 4];
    return rtt < 0 ? Reply{} : Answer(Router(1), rtt);
  });
  UseFake use(fake);
  FakeSleep sleep;
  std::vector<std::vector<proto::MTRHop>> tables;
  auto [res, err] = MTR(ctx::Background(), TestEnv(), MTROf(2, 4),
                        [&](long, const std::vector<proto::MTRHop>& h) { tables.push_back(h); });
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(err);
  EXPECT_THAT(res->hops, ElementsAre(Hop(1, "11.0.1.1", 4, 1, 25, -1, 11, 10, 12, 0.816, 1.5),
                                     Hop(2, "11.0.9.9", 4, 0, 0, 1, 1, 1, 1, 0, 0)));
  // TTL 1 is timed by the user clock and TTL 2 by the kernel, so the listed hops together give
  // both.
  EXPECT_EQ(res->rx_clock, "mixed");
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(tables.back(), res->hops);
  // The callback sees the table as it stood after its own round, not the final totals.
  EXPECT_EQ(tables[0][0].sent, 1);
}

TEST(MTR, RoundsKeepTheirScheduleWhenLate) {
  auto fake = std::make_shared<FakeProber>(Path(2));
  UseFake use(fake);
  FakeSleep sleep;
  Env env = TestEnv();
  env.round_interval = milliseconds(200);
  auto [res, err] = MTR(ctx::Background(), env, MTROf(3, 5), nullptr);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->rounds, 5);
  // Five rounds need only four waits, as the first starts at once.
  ASSERT_EQ(sleep.at.size(), 4u);
  // Round i waits for start + (i - 1) x interval, however late the rounds before it ran.
  for (std::size_t k = 1; k < sleep.at.size(); ++k) {
    // MTR's start instant is not visible here, so the waits are compared with the first one: 200,
    // 400 and 600 ms after it.
    EXPECT_EQ(sleep.at[k] - sleep.at[0], milliseconds(200) * static_cast<int>(k));
  }
}

TEST(MTR, CancelledContextEndsWithoutCountingTheRound) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  auto fake = std::make_shared<FakeProber>([cancel = cancel](const Call& call) {
    // nth 1 is the second round. Its probes still return good answers, so only the ended context
    // can be the reason it is not counted.
    if (call.nth == 1 && call.ttl == 1) cancel();
    return Path(3)(call);
  });
  UseFake use(fake);
  FakeSleep sleep;
  auto [res, err] = MTR(c, TestEnv(), MTROf(5, 4), nullptr);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(errors::Is(err, ctx::Canceled)) << err.Message();
  EXPECT_EQ(res->rounds, 1);
  // The answers of the cancelled round must not have reached the statistics behind the table
  // either.
  for (const proto::MTRHop& h : res->hops) EXPECT_EQ(h.sent, 1);
}

TEST(MTR, FaultIsRaised) {
  auto fake = std::make_shared<FakeProber>([](const Call& call) -> Reply {
    if (call.ttl == 2) throw std::runtime_error("test: probe fault");
    return Reply{};
  });
  UseFake use(fake);
  FakeSleep sleep;
  // The fault comes from a probe thread; it must surface from MTR itself once the round's threads
  // are joined.
  EXPECT_THROW(MTR(ctx::Background(), TestEnv(), MTROf(3, 2), nullptr), std::runtime_error);
  EXPECT_TRUE(fake->closed_);
}

TEST(SleepUntil, PastInstantAndEndedContext) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepUntil(ctx::Background(), now - milliseconds(5)));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  // An instant already past does not excuse an ended context: the answer is false, which makes MTR
  // break off.
  EXPECT_FALSE(SleepUntil(c, now - milliseconds(5)));
  // Returns at once because the context has ended; otherwise the test would hang for an hour.
  EXPECT_FALSE(SleepUntil(c, now + std::chrono::hours(1)));
  EXPECT_TRUE(SleepUntil(ctx::Background(), std::chrono::steady_clock::now() + milliseconds(1)));
}

// ---- hiding ----

class RefuseSome final : public netguard::Checker {
 public:
  // Refuses exactly the listed addresses and lets any other pass.
  explicit RefuseSome(std::vector<netip::Addr> refused) : refused_(std::move(refused)) {}
  Error Check(const netip::Addr& a) const override {
    for (const netip::Addr& r : refused_) {
      if (r == a) return netguard::Blocked("", a, netguard::kReasonPrivate);
    }
    return {};
  }

 private:
  std::vector<netip::Addr> refused_;
};

TEST(HideLocalHops, ClearsRefusedRoutersOnly) {
  struct Case {
    std::string name;
    Reply in;
    bool hidden;
  };
  const netip::Addr private_router = A("10.0.0.1");
  const std::vector<Case> cases = {
      {"refused_router", Answer(private_router, 3, true), true},
      {"allowed_router", Answer(Router(1), 3), false},
      {"refused_target_is_kept", Answer(kTarget, 4), false},
      {"nobody", Reply{}, false},
  };
  for (const Case& tc : cases) {
    auto fake = std::make_shared<FakeProber>([&](const Call&) { return tc.in; });
    // The target is on the refused list too, so the case that keeps it shows that the exception is
    // made for the target and not by the guard.
    auto guard = std::make_shared<RefuseSome>(std::vector{private_router, kTarget});
    std::shared_ptr<Prober> p = HideLocalHops(fake, guard, kTarget);
    Reply r = p->Probe(ctx::Background(), 1, milliseconds(10));
    // Only the address is cleared. The rtt and the kind of stamp stay, so a hidden router still
    // counts as an answer and not as a loss.
    EXPECT_EQ(r.from.IsValid(), tc.in.from.IsValid() && !tc.hidden) << tc.name;
    EXPECT_EQ(r.rtt, tc.in.rtt) << tc.name;
    EXPECT_EQ(r.kernel, tc.in.kernel) << tc.name;
    p->Close();
    // Closing the wrapper must close the prober inside it, as a run holds only the wrapper.
    EXPECT_TRUE(fake->closed_) << tc.name;
  }
}

TEST(LostOrBlocked, KeepsOnlyGuardRefusals) {
  // Wrapped on purpose: the refusal must be recognised through the context a dial error adds
  // around it.
  Reply blocked = LostOrBlocked(errors::Wrap(kBlocked, "test: dial"));
  EXPECT_EQ(blocked.rtt, -1);
  EXPECT_TRUE(netguard::IsBlocked(blocked.err));
  Reply lost = LostOrBlocked(errors::New("test: refused"));
  EXPECT_EQ(lost.rtt, -1);
  // Any other dial failure is just a lost probe; an error here would end the whole run.
  EXPECT_FALSE(lost.err);
  EXPECT_FALSE(lost.from.IsValid());
}

}  // namespace
}  // namespace velmar::traceprobe
