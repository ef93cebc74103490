// Run through fake kind entries: the result table, progress numbering, time limit and
// cancellation, faults, and what an entry is handed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "netguard/rules.h"
#include "probe/core/failure.h"
#include "probe/executor.h"
#include "probe/probe_test_util.h"
#include "proto/results.h"

namespace velmar::probe {
namespace {

using testutil::AllCaps;
using testutil::KeyOf;
using testutil::MakeTask;

// A record of a chosen encoded size: {"s":"..."} is 8 bytes more than s.
struct Blob {
  std::string s{};
};

// The pointer is unnamed and never read; its type alone selects this overload.
inline auto JSONFields(const Blob*) { return std::tuple{json::Field("s", &Blob::s)}; }

// JSON has no form for NaN, so encoding this record must fail.
struct Bad {
  double v = std::numeric_limits<double>::quiet_NaN();
};

inline auto JSONFields(const Bad*) { return std::tuple{json::Field("v", &Bad::v)}; }

// The record and error are captured by value, so the entry can be kept and called after the
// arguments are gone. Without either, it stands for a kind that succeeds and has nothing to
// report.
Entry Returns(std::optional<Blob> record, Error err = {}) {
  return [record, err](const ctx::Context&, const Call&) { return Encode(record, err); };
}

// The empty stream record the stream kinds carry when they have no record of their own.
constexpr std::string_view kEmptyStream =
    R"({"resolved_ip":"","stats":{"sent":0,"received":0,"loss_pct":0,"min_ms":-1,"avg_ms":-1,)"
    R"("max_ms":-1,"jitter_ms":-1},"samples":[]})";

// Each call makes a separate clock. A test that compares or advances the time must keep the
// pointer and pass that same one to ExecutorWith.
std::shared_ptr<clock::FakeClock> Clock() { return std::make_shared<clock::FakeClock>(); }

std::shared_ptr<Executor> ExecutorWith(std::vector<DispatchEntry> entries,
                                       std::shared_ptr<clock::FakeClock> clk = Clock(),
                                       bool only = false) {
  Options o;
  // Every capability is granted, so no kind is turned away for lacking one and the result depends
  // on the entry.
  o.caps = AllCaps();
  o.resolver = std::make_shared<testutil::CountingResolver>();
  // Fixed local networks keep the real ones of the machine running the tests out of the guard's
  // verdict.
  o.local_nets = [] { return Result<netguard::LocalNets>(testutil::HomeNets()); };
  o.clock = std::move(clk);
  o.entries_for_test = std::move(entries);
  o.only_test_entries = only;
  return New(std::move(o));
}

// The state of the context handed to Run: without an end of its own, past its deadline, or
// cancelled before the call.
enum class Parent { kLive, kExpired, kCancelled };

// The fields up to parent are the input and the rest is the expected result. Rows are filled in by
// position, so the order matters: code, reason and message are all strings, and swapping two of
// them would still compile.
struct RunCase {
  std::string name;
  proto::Kind kind;
  std::string params;
  Entry entry;
  Parent parent = Parent::kLive;
  std::string status;
  std::string code;
  std::string reason;
  std::string message;
  std::string data;
};

// Gives each kind parameters that let its entry be reached; kinds not named here need only a host.
// doh is not covered, as it takes both a url and a name, so its row in RunCases spells them out.
std::string Params(const proto::Kind& k) {
  if (k == proto::kKindHTTP) return R"({"url":"https://example.com/"})";
  if (k == proto::kKindDNS) return R"({"name":"example.com"})";
  if (k == proto::kKindTLS) return R"({"host":"example.com"})";
  if (k == proto::kKindPollutionProbe) return R"({"probe_ip":"9.9.9.9","name":"example.com"})";
  if (k == proto::kKindDoT || k == proto::kKindDoQ) {
    return R"({"host":"dns.example","name":"example.com"})";
  }
  if (k == proto::kKindTcping || k == proto::kKindTcpingStream) {
    return R"({"host":"example.com","port":443})";
  }
  return R"({"host":"example.com"})";
}

// Carries no status, code or reason, which leaves Run to choose them from the kind.
Error Plain(std::string text) { return errors::New(std::move(text)); }

std::vector<RunCase> RunCases() {
  // The wrapping adds 8 bytes and an x needs no escaping, so 524280 of them encode to exactly the
  // 524288 allowed, and one more gives 524289.
  const std::string big(kMaxResultBytes - 8, 'x');
  const std::string one_more(kMaxResultBytes - 7, 'x');
  // Brings its own status, code and reason, all of which must reach the result unchanged instead
  // of the kind's fallback.
  const Error refused = core::Fail(proto::kStatusFailed, proto::kCodeConnectFailed,
                                   Plain("probe: connection refused"))
                            .Because(core::kReasonConnectRefused);
  // Blocks until the context ends and then, when given an empty error, reports nothing at all. Run
  // has to work out the timeout or cancellation from the context itself.
  auto waits = [](Error err) {
    return [err](const ctx::Context& c, const Call&) {
      c.WaitDone();
      return Encode<Blob>(nullptr, err ? err : Error());
    };
  };
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // returning void.
  auto throws = [](const ctx::Context&, const Call&) -> Outcome {
    throw std::runtime_error("kaboom");
  };
  // Two rules run through the rows. Stream kinds always have data: where their own record is
  // missing, too large or lost to a fault, kEmptyStream takes its place, while other kinds are
  // left with none. An error without a code gets one by kind: http_failed for http and doh,
  // dns_failed for dns, dot and pollution_probe, tls_failed for tls, internal for tcping_stream.
  // On failure pollution_probe gives up even a good record, whereas tcping keeps its partial one.
  return {
      {"a record without error", "ping", Params("ping"), Returns(Blob{"x"}), Parent::kLive, "ok",
       "", "", "", R"({"s":"x"})"},
      {"a record of exactly the limit", "ping", Params("ping"), Returns(Blob{big}), Parent::kLive,
       "ok", "", "", "", R"({"s":")" + big + R"("})"},
      {"a record one byte over the limit", "ping", Params("ping"), Returns(Blob{one_more}),
       Parent::kLive, "failed", "internal", "", "result of 524289 bytes exceeds 524288", ""},
      {"a stream record over the limit", "ping_stream", Params("ping_stream"),
       Returns(Blob{one_more}), Parent::kLive, "failed", "internal", "",
       "result of 524289 bytes exceeds 524288", std::string(kEmptyStream)},
      {"a record with an error keeps the record", "tcping", Params("tcping"),
       Returns(Blob{"partial"}, refused), Parent::kLive, "failed", "connect_failed",
       "connect_refused", "probe: connection refused", R"({"s":"partial"})"},
      {"rejected becomes failed", "ping", Params("ping"),
       Returns(std::nullopt, core::Fail(proto::kStatusRejected, proto::kCodeUnsupported,
                                        Plain("probe: not here"))),
       Parent::kLive, "failed", "unsupported", "", "probe: not here", ""},
      {"pollution_probe drops its record on failure", "pollution_probe", Params("pollution_probe"),
       Returns(Blob{"seen"}, Plain("probe: no answer")), Parent::kLive, "failed", "dns_failed", "",
       "probe: no answer", ""},
      {"pollution_probe keeps its record on success", "pollution_probe", Params("pollution_probe"),
       Returns(Blob{"seen"}), Parent::kLive, "ok", "", "", "", R"({"s":"seen"})"},
      {"a stream kind without a record", "ping_stream", Params("ping_stream"),
       Returns(std::nullopt), Parent::kLive, "ok", "", "", "", std::string(kEmptyStream)},
      {"a stream kind failing without a record", "tcping_stream", Params("tcping_stream"),
       Returns(std::nullopt, Plain("probe: gave up")), Parent::kLive, "failed", "internal", "",
       "probe: gave up", std::string(kEmptyStream)},
      {"http falls back to http_failed", "http", Params("http"),
       Returns(std::nullopt, Plain("probe: odd")), Parent::kLive, "failed", "http_failed", "",
       "probe: odd", ""},
      {"doh falls back to http_failed", "doh",
       R"({"url":"https://dns.example/dns-query","name":"example.com"})",
       Returns(std::nullopt, Plain("probe: odd")), Parent::kLive, "failed", "http_failed", "",
       "probe: odd", ""},
      {"dns falls back to dns_failed", "dns", Params("dns"),
       Returns(std::nullopt, Plain("probe: odd")), Parent::kLive, "failed", "dns_failed", "",
       "probe: odd", ""},
      {"dot falls back to dns_failed", "dot", Params("dot"),
       Returns(std::nullopt, Plain("probe: odd")), Parent::kLive, "failed", "dns_failed", "",
       "probe: odd", ""},
      {"tls falls back to tls_failed", "tls", Params("tls"),
       Returns(std::nullopt, Plain("probe: odd")), Parent::kLive, "failed", "tls_failed", "",
       "probe: odd", ""},
      {"a guard refusal met by the kind", "ping", Params("ping"),
       Returns(std::nullopt, netguard::Blocked("inner.example", testutil::A("10.1.2.3"),
                                               netguard::Reason{"private"})),
       Parent::kLive, "failed", "blocked_by_policy", "", "target blocked by policy", ""},
      {"a record that does not encode", "ping", Params("ping"),
       [](const ctx::Context&, const Call&) {
         // The encoder's error replaces the one the entry passed along, so "probe: dropped" must
         // not show up in the message.
         Bad b;
         return Encode(&b, errors::New("probe: dropped"));
       },
       Parent::kLive, "failed", "internal", "", "json: unsupported value: NaN", ""},
      {"a bare expiry", "ping", Params("ping"), waits({}), Parent::kExpired, "timeout", "timeout",
       "", "context deadline exceeded", ""},
      {"an expiry in the connect phase", "tcping", Params("tcping"),
       [](const ctx::Context& c, const Call&) {
         // Waits first so that c.Err() is set when the message is built. The phase is what turns a
         // plain timeout into the reason connect_timeout, and the late record is still kept.
         c.WaitDone();
         return Encode(
             std::optional<Blob>(Blob{"late"}),
             core::InPhase(core::kPhaseConnect, errors::Errorf("probe: connect: {}", c.Err())));
       },
       Parent::kExpired, "timeout", "timeout", "connect_timeout",
       "probe: connect: context deadline exceeded", R"({"s":"late"})"},
      {"a bare cancellation", "ping", Params("ping"), waits({}), Parent::kCancelled, "cancelled",
       "", "", "context canceled", ""},
      {"a cancelled stream keeps the empty stream record", "ping_stream", Params("ping_stream"),
       waits({}), Parent::kCancelled, "cancelled", "", "", "context canceled",
       std::string(kEmptyStream)},
      {"a fault in the kind", "ping", Params("ping"), throws, Parent::kLive, "failed", "internal",
       "", "panic: kaboom", ""},
      {"a fault in a stream kind", "tcping_stream", Params("tcping_stream"), throws, Parent::kLive,
       "failed", "internal", "", "panic: kaboom", std::string(kEmptyStream)},
  };
}

TEST(Run, Results) {
  for (const RunCase& tc : RunCases()) {
    SCOPED_TRACE(tc.name);
    auto clk = Clock();
    std::shared_ptr<Executor> x = ExecutorWith({{KeyOf(tc.kind), tc.entry}}, clk);
    ctx::Context parent = ctx::Background();
    ctx::CancelFunc cancel;
    // A deadline of now has passed by the time the entry looks, so the timeout rows finish without
    // real waiting.
    if (tc.parent == Parent::kExpired) {
      std::tie(parent, cancel) =
          ctx::WithDeadline(ctx::Background(), std::chrono::steady_clock::now());
    } else if (tc.parent == Parent::kCancelled) {
      std::tie(parent, cancel) = ctx::WithCancel(ctx::Background());
      cancel();
    }
    proto::Result r = x->Run(parent, MakeTask(tc.kind, tc.params), {}, Emit());
    // Empty for live rows, hence the test. For cancelled rows this is the second call, which must
    // do no harm.
    if (cancel) cancel();
    EXPECT_EQ(r.task_id, "task-1");
    EXPECT_EQ(r.test_id, "test-1");
    EXPECT_EQ(r.kind, tc.kind);
    EXPECT_EQ(r.ref, "ref-1");
    EXPECT_EQ(r.status.value, tc.status);
    EXPECT_EQ(r.code.value, tc.code);
    EXPECT_EQ(r.reason.value, tc.reason);
    EXPECT_EQ(r.message, tc.message);
    EXPECT_EQ(r.data.bytes, tc.data);
    // Nobody advances the fake clock during these runs, so start and finish are the same instant.
    EXPECT_EQ(r.started_unix_ms, clk->Now().UnixMillis());
    EXPECT_EQ(r.finished_unix_ms, clk->Now().UnixMillis());
    EXPECT_EQ(r.load1, 0);
  }
}

// Tasks that are turned away still give a complete result: status failed, the code and message of
// the refusal, both times, and the empty record for stream kinds.
TEST(Run, RefusalsCarryTheCheckVerdict) {
  struct Case {
    proto::Kind kind;
    std::string params;
    std::string code;
    std::string message;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"doq", R"({"host":"dns.example","name":"example.com"})", "unsupported",
       "kind doq is not built into this agent", ""},
      {"ping_stream", R"({"host":"10.0.0.1"})", "blocked_by_policy", "target blocked by policy",
       std::string(kEmptyStream)},
      {"ping_stream", R"({"host":""})", "invalid_params", R"(proto: invalid host: invalid host "")",
       std::string(kEmptyStream)},
      {"tcping", R"({"host":"10.0.0.1","port":1})", "blocked_by_policy", "target blocked by policy",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind.value + " " + c.params);
    auto clk = Clock();
    // The table passed in is the whole set of kinds with doq left out, and only=true keeps the
    // executor from adding others to it.
    proto::Result r =
        ExecutorWith(testutil::BuiltinWithoutDoQ(), clk, /*only=*/true)
            ->Run(ctx::Background(), MakeTask(c.kind, c.params), {}, Emit());
    EXPECT_EQ(r.status.value, "failed");
    EXPECT_EQ(r.code.value, c.code);
    // A refusal has no reason of its own, even when the policy blocked the target.
    EXPECT_EQ(r.reason.value, "");
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.data.bytes, c.data);
    EXPECT_EQ(r.task_id, "task-1");
    EXPECT_EQ(r.started_unix_ms, clk->Now().UnixMillis());
    EXPECT_EQ(r.finished_unix_ms, clk->Now().UnixMillis());
  }
}

TEST(Run, TimesComeFromTheClockAroundTheRun) {
  auto clk = Clock();
  const int64_t before = clk->Now().UnixMillis();
  // Moves the fake clock by 1.5 s in the middle of the run, so no real time is spent. It has to be
  // the same clock the executor was given.
  Entry slow = [clk](const ctx::Context&, const Call&) {
    clk->Advance(std::chrono::milliseconds(1500));
    return Encode(std::optional<Blob>(Blob{"x"}), {});
  };
  proto::Result r = ExecutorWith({{KeyOf("ping"), slow}}, clk)
                        ->Run(ctx::Background(), MakeTask("ping", Params("ping")), {}, Emit());
  EXPECT_EQ(r.started_unix_ms, before);
  // The finish is read after the entry returns; reading the clock once for both would give before
  // twice.
  EXPECT_EQ(r.finished_unix_ms, before + 1500);
}

TEST(Run, ProgressIsNumberedFromOne) {
  // Count is read straight after each report, so it must already include that report: 1, 2, 3.
  std::vector<long> counts;
  Entry reports = [&counts](const ctx::Context&, const Call& call) {
    for (int i = 1; i <= 3; ++i) {
      call.progress(proto::Sample{.seq = i, .offset_ms = 0, .rtt_ms = 1.5});
      counts.push_back(call.progress.Count());
    }
    return Outcome{};
  };
  std::vector<std::pair<long, std::string>> sent;
  // Frames are inspected as soon as Run returns, so each must have been delivered by then.
  Emit emit([&sent](long step, std::string encoded) { sent.emplace_back(step, encoded); });

  struct Case {
    std::string name;
    const Emit* emit;
    std::size_t frames;
  };
  // With no receiver the samples go nowhere, but the numbering must go on as usual.
  const Emit none;
  for (const Case& c : std::vector<Case>{{"with Emit", &emit, 3}, {"without Emit", &none, 0}}) {
    SCOPED_TRACE(c.name);
    counts.clear();
    sent.clear();
    ExecutorWith({{KeyOf("ping_stream"), reports}})
        ->Run(ctx::Background(), MakeTask("ping_stream", Params("ping_stream")), {}, *c.emit);
    EXPECT_EQ(counts, (std::vector<long>{1, 2, 3}));
    ASSERT_EQ(sent.size(), c.frames);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].first, static_cast<long>(i + 1));
      // Doubled braces are how fmt writes literal ones; the first frame reads
      // {"seq":1,"offset_ms":0,"rtt_ms":1.5}.
      EXPECT_EQ(sent[i].second, fmt::format(R"({{"seq":{},"offset_ms":0,"rtt_ms":1.5}})", i + 1));
    }
  }
}

TEST(Run, EachRunNumbersItsOwnProgress) {
  Entry once = [](const ctx::Context&, const Call& call) {
    call.progress(proto::Sample{});
    return Outcome{};
  };
  std::vector<long> steps;
  Emit emit([&steps](long step, std::string) { steps.push_back(step); });
  // One executor serves all three runs. A counter kept in it would give 1, 2, 3, so the steps 1,
  // 1, 1 show that each run starts its own.
  std::shared_ptr<Executor> x = ExecutorWith({{KeyOf("ping_stream"), once}});
  for (int i = 0; i < 3; ++i) {
    x->Run(ctx::Background(), MakeTask("ping_stream", Params("ping_stream")), {}, emit);
  }
  EXPECT_EQ(steps, (std::vector<long>{1, 1, 1}));
}

TEST(Run, DotAndDoqReachTheirOwnEntries) {
  std::vector<std::string> calls;
  auto named = [&calls](std::string name) {
    // The name is copied into the entry, while calls is held by reference and so is declared
    // before the executor.
    return [&calls, name](const ctx::Context&, const Call& call) {
      calls.push_back(name + ":" + call.task.kind.value);
      return Outcome{};
    };
  };
  std::shared_ptr<Executor> x =
      ExecutorWith({{KeyOf("dot"), named("DoT")}, {KeyOf("doq"), named("DoQ")}});
  // Going back to dot after doq shows that the choice follows the kind of each task, not the entry
  // used last.
  for (const proto::Kind& k : {proto::kKindDoT, proto::kKindDoQ, proto::kKindDoT}) {
    proto::Result r = x->Run(ctx::Background(), MakeTask(k, Params(k)), {}, Emit());
    EXPECT_EQ(r.status.value, "ok") << r.message;
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"DoT:dot", "DoQ:doq", "DoT:dot"}));
}

TEST(Run, AnEntryForEveryKindOfARecordServesBothKinds) {
  int calls = 0;
  Entry any = [&calls](const ctx::Context&, const Call&) {
    ++calls;
    return Outcome{};
  };
  EntryKey key = KeyOf("dot");
  // An empty kind leaves only the record type in the key, and dot and doq share that type, so this
  // single entry must serve both.
  key.kind = {};
  std::shared_ptr<Executor> x = ExecutorWith({{key, any}});
  for (const proto::Kind& k : {proto::kKindDoT, proto::kKindDoQ}) {
    // Check has to find the entry just as Run does; an empty code means the task was accepted.
    EXPECT_EQ(x->Check(MakeTask(k, Params(k)), {}).code.value, "");
    EXPECT_EQ(x->Run(ctx::Background(), MakeTask(k, Params(k)), {}, Emit()).status.value, "ok");
  }
  EXPECT_EQ(calls, 2);
}

TEST(Run, WhatAnEntryIsHanded) {
  // The starting values differ from the expected ones, so an entry that was never called could not
  // pass.
  struct Seen {
    long count = 0;
    netguard::Family family = -1;
    bool guard_blocks = false;
    bool has_resolver = false;
    std::string user_agent;
    std::chrono::nanoseconds interval{0};
    std::optional<std::chrono::steady_clock::time_point> deadline;
  } seen;
  Entry look = [&seen](const ctx::Context& c, const Call& call) {
    // Throws std::bad_cast if the parameters are of another type; Run would then report a fault
    // and the status check below would fail.
    const auto& p = dynamic_cast<const proto::PingParams&>(call.params);
    seen.count = p.count;
    seen.family = call.family;
    seen.guard_blocks = static_cast<bool>(call.guard->Check(testutil::A("9.9.9.9")));
    seen.has_resolver = call.resolver != nullptr;
    seen.user_agent = call.cfg.user_agent;
    seen.interval = call.options.stream_interval;
    seen.deadline = c.Deadline();
    return Outcome{};
  };
  Options o;
  // Only IPv4 capabilities are offered, which is why the entry must be told family 4.
  o.caps = std::vector<proto::Capability>{"icmp4", "ipv4"};
  o.resolver = std::make_shared<testutil::CountingResolver>();
  o.local_nets = [] { return Result<netguard::LocalNets>(testutil::HomeNets()); };
  o.stream_interval = std::chrono::milliseconds(10);
  o.entries_for_test = {{KeyOf("ping"), look}};
  std::shared_ptr<Executor> x = New(std::move(o));

  // Taken before the run to give the lower bound for the deadline.
  const auto start = std::chrono::steady_clock::now();
  proto::NodeConfig cfg{.policy_version = 3, .blocked_cidrs = {"9.9.9.9"}, .user_agent = "ua/1"};
  proto::Result r = x->Run(ctx::Background(),
                           MakeTask("ping", R"({"host":"example.com","count":2})"), cfg, Emit());
  EXPECT_EQ(r.status.value, "ok");
  EXPECT_EQ(seen.count, 2);
  EXPECT_EQ(seen.family, 4);
  EXPECT_TRUE(seen.guard_blocks);
  EXPECT_TRUE(seen.has_resolver);
  EXPECT_EQ(seen.user_agent, "ua/1");
  EXPECT_EQ(seen.interval, std::chrono::milliseconds(10));
  // The time limit of a ping task: its count in seconds plus 5 s.
  ASSERT_TRUE(seen.deadline);
  // With a count of 2 the limit is 2 + 5 = 7 s. The deadline was fixed somewhere between start and
  // now, so it must lie between those two instants, each plus 7 s.
  EXPECT_GE(*seen.deadline, start + std::chrono::seconds(7));
  EXPECT_LE(*seen.deadline, std::chrono::steady_clock::now() + std::chrono::seconds(7));
}

}  // namespace
}  // namespace velmar::probe
