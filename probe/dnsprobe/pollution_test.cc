/*
 * Runs Pollution against a scripted DNS server inside a test network and checks the record, the
 * error and the queries the server saw. Each case builds its own PollutionLab, which starts the
 * server with the case's script and fills an Env with the real rules, the server's port and a
 * short wait. A lab that could not be set up leaves srv null, so the tests assert on srv before
 * they call Pollution.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "probe/core/failure.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/test_env.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::dnsprobe {
namespace {

using namespace std::chrono_literals;
using FQ = fakedns::Query;
using fakedns::Reply;
using fakedns::Send;

// The whole time Pollution waits for a reply here. Outcomes compares time_ms with it to tell a
// wait that ran out from one that ended early.
constexpr auto kWait = 300ms;

proto::PollutionParams Params(std::string ip, std::string name = "a.zz", std::string type = "A") {
  proto::PollutionParams p;
  p.probe_ip = std::move(ip);
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// The target answers on a public-looking address of the test's namespace, judged by the real
// rules.
struct PollutionLab {
  // Declared first, so the addresses exist before the server binds to one of them, and destroyed
  // last, after the server is gone.
  testenv::Lab lab{{"11.0.0.53", "11.0.0.54"}};
  std::unique_ptr<fakedns::Server> srv;
  Env env;

  explicit PollutionLab(fakedns::Script s) {
    if (!lab.Ok()) return;
    // Port 0 lets the kernel choose a free port; env.port then carries it to Pollution, which
    // would otherwise ask port 53.
    auto started =
        fakedns::Server::Start(std::move(s), netip::AddrPort(*netip::ParseAddr("11.0.0.53"), 0));
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    if (!started) return;
    srv = std::move(*started);
    env =
        Env{.guard = testenv::RealRules(), .port = srv->Addr().Port(), .pollution_timeout = kWait};
  }
};

TEST(Pollution, Outcomes) {
  struct Case {
    std::string name;
    fakedns::Script script;
    std::string ip;
    bool got;
    std::vector<proto::DNSRecord> answers;
    bool waited;  // time_ms covers the whole wait
  };
  const std::vector<Case> cases = {
      {"dropped", [](const FQ&) { return fakedns::Silence(); }, "11.0.0.53", false, {}, true},
      {"port unreachable",
       [](const FQ&) { return fakedns::Silence(); },
       "11.0.0.54",
       false,
       {},
       false},
      {"REFUSED without records",
       [](const FQ& q) { return Send(Reply(q, {.rcode = 5})); },
       "11.0.0.53",
       true,
       {},
       false},
      {"forged A",
       [](const FQ& q) { return Send(Reply(q, {.answer = {"a.zz. 5 IN A 93.184.216.34"}})); },
       "11.0.0.53",
       true,
       {{"a.zz.", "A", 5, "93.184.216.34"}},
       false},
      {"other ID only",
       [](const FQ& q) { return Send(Reply(q, {.id = q.id ^ 1})); },
       "11.0.0.53",
       false,
       {},
       true},
  };
  for (const Case& c : cases) {
    PollutionLab lab(c.script);
    ASSERT_NE(lab.srv, nullptr);
    Outcome<proto::PollutionResult> o = Pollution(ctx::Background(), lab.env, Params(c.ip));
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message();
    ASSERT_TRUE(o.record.has_value()) << c.name;
    EXPECT_EQ(o.record->probe_ip, c.ip) << c.name;
    EXPECT_EQ(o.record->got_answer, c.got) << c.name;
    EXPECT_EQ(o.record->answers, c.answers) << c.name;
    double wait_ms = std::chrono::duration<double, std::milli>(kWait).count();
    if (c.waited) {
      EXPECT_GE(o.record->time_ms, wait_ms) << c.name;
    } else {
      EXPECT_LT(o.record->time_ms, wait_ms) << c.name;
    }
    if (c.ip == "11.0.0.53") {
      std::vector<FQ> got = lab.srv->Received();
      ASSERT_EQ(got.size(), 1u) << c.name;  // never sent again
      EXPECT_TRUE(got[0].rd) << c.name;
      EXPECT_EQ(got[0].name, "a.zz.") << c.name;
    }
  }
}

// Each of these parameter sets is turned down before a packet leaves: an address by the guard, a
// malformed address or a lower-case type by parsing. The server's count of 0 shows it.
TEST(Pollution, Refusals) {
  struct Case {
    proto::PollutionParams p;
    proto::ErrorCode code;
  };
  const std::vector<Case> cases = {
      {Params("10.0.0.1"), proto::kCodeBlockedByPolicy},
      {Params("127.0.0.1"), proto::kCodeBlockedByPolicy},
      {Params("not-an-ip"), proto::kCodeInvalidParams},
      {Params("11.0.0.53", "a.zz", "aaaa"), proto::kCodeInvalidParams},
  };
  for (const Case& c : cases) {
    PollutionLab lab([](const FQ& q) { return Send(Reply(q, {})); });
    ASSERT_NE(lab.srv, nullptr);
    Outcome<proto::PollutionResult> o = Pollution(ctx::Background(), lab.env, c.p);
    EXPECT_FALSE(o.record.has_value()) << c.p.probe_ip;
    EXPECT_EQ(core::Classify(ctx::Background(), o.err, proto::kCodeDNSFailed).code, c.code)
        << c.p.probe_ip << ": " << o.err.Message();
    EXPECT_EQ(lab.srv->Count(), 0) << c.p.probe_ip;
  }
}

// Silence counts as a result for Pollution, but a cancelled caller gets both the error and the
// record filled so far.
TEST(Pollution, CancelledKeepsTheRecord) {
  PollutionLab lab([](const FQ&) { return fakedns::Silence(); });
  ASSERT_NE(lab.srv, nullptr);
  // Far longer than the test should run, so the cancellation, not the timeout, ends the wait.
  lab.env.pollution_timeout = 60s;
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Waits for the query to arrive before cancelling; cancelling earlier could stop Pollution
  // before it sends anything.
  std::thread t([&, cancel = cancel] {
    while (lab.srv->Count() == 0) ctx::Background().Wait(1ms);
    cancel();
  });
  Outcome<proto::PollutionResult> o = Pollution(c, lab.env, Params("11.0.0.53"));
  t.join();
  EXPECT_TRUE(errors::Is(o.err, ctx::Canceled)) << o.err.Message();
  ASSERT_TRUE(o.record.has_value());
  EXPECT_FALSE(o.record->got_answer);
}

}  // namespace
}  // namespace velmar::dnsprobe
