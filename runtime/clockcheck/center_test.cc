/*
 * Runs CheckCenter against a fake center over real connections, with a scripted clock where the
 * readings matter. The fixture's Answer sets the headers of the reply and Check returns the error
 * text, empty when the clock is confirmed; the standalone tests set up servers and clients of
 * their own for plain http, unverified TLS and redirects. CheckCenter reads the clock once before
 * and once after the request, and the scripted clock relies on exactly that. The last test goes
 * through Confirm instead, with a fake clock that the test moves forward by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/tls/tls.h"
#include "runtime/centerapi/centerapi.h"
#include "runtime/centerapi/test_support.h"
#include "runtime/clockcheck/clockcheck.h"
#include "testing/certs/certs.h"

namespace velmar::clockcheck {
namespace {

using namespace std::chrono_literals;
using centerapi::Client;
using centerapi::testing::ClientFor;
using centerapi::testing::StartServer;
using std::chrono::system_clock;
namespace testing = centerapi::testing;

// The center's Date in every test below, and its header text.
constexpr system_clock::time_point kDate{
    std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 1} +
    std::chrono::hours(10)};
// Must name the same instant as kDate: the local readings are offsets from kDate, while the server
// sends this text.
constexpr std::string_view kDateText = "Tue, 01 Dec 2026 10:00:00 GMT";
const std::chrono::steady_clock::time_point kMono = std::chrono::steady_clock::time_point{} + 1h;

// A reading offset from the Date on the wall clock and from kMono on the monotonic clock.
clock::Time At(std::chrono::nanoseconds wall, std::optional<std::chrono::nanoseconds> mono) {
  // The cast is needed because system_clock may tick more coarsely than nanoseconds. The cases
  // that differ by 1 ns count on a clock that keeps them.
  clock::Time t =
      clock::Time::FromWall(kDate + std::chrono::duration_cast<system_clock::duration>(wall));
  // Without an offset the reading stays as FromWall made it, with a wall time alone.
  if (mono) t.mono = kMono + *mono;
  return t;
}

// A clock that reads t0 the first time and t1 every later time.
class ReadingsClock : public clock::Clock {
 public:
  // One object serves one check: a second check with the same clock would get t1 for both of its
  // readings.
  ReadingsClock(clock::Time t0, clock::Time t1) : t0_(t0), t1_(t1) {}
  // fetch_add returns the count before the call, so the first caller sees 0 and gets t0. The
  // counter is mutable because Now is const.
  clock::Time Now() const override { return calls_.fetch_add(1) == 0 ? t0_ : t1_; }
  bool Wait(const ctx::Context& c, std::chrono::nanoseconds d) const override { return c.Wait(d); }

 private:
  const clock::Time t0_, t1_;
  mutable std::atomic<int> calls_{0};
};

std::shared_ptr<const clock::Clock> Readings(clock::Time t0, clock::Time t1) {
  return std::make_shared<ReadingsClock>(t0, t1);
}

class ClockTest : public ::testing::Test {
 protected:
  // The server has to run before the client is built, since the client takes its base URL and its
  // trusted roots from it.
  void SetUp() override {
    server_ = StartServer();
    ASSERT_TRUE(server_);
    client_ = ClientFor(*server_, true);
    Answer({});
  }

  // The bootstrap path answers with these headers and the Date unless one is among them.
  void Answer(http::Headers h, int status = 200, bool no_date = false) {
    // A Date given by the test wins over the default one. With no_date none is added here, and the
    // reply carries the flag on to the server.
    if (!no_date && !h.Has("Date")) h.Add("Date", kDateText);
    server_->Handle(
        "/api/agent/bootstrap",
        fakecenter::Reply{.status = status, .headers = h, .body = "{}", .no_date = no_date});
  }

  // A default argument is evaluated anew at each call, so a plain Check() gets a fresh clock that
  // starts again at its first reading. Those readings, 0 and 50 ms after the Date, are well inside
  // the limits.
  std::string Check(std::shared_ptr<const clock::Clock> now = Readings(At(0s, 0s),
                                                                       At(50ms, 50ms))) {
    errors::Error err =
        CheckCenter(client_, ctx::Context(), "linux", "amd64", "1.2.3", "stable", now);
    return err ? err.Message() : "";
  }

  // Declared before the client so that it is destroyed after it.
  std::unique_ptr<fakecenter::Server> server_;
  Client client_;
};

TEST_F(ClockTest, RequestCarriesTheQueryAndNoCache) {
  EXPECT_EQ(Check(), "");
  std::vector<fakecenter::Seen> seen = server_->Requests();
  // One check makes exactly one request; nothing is retried or fetched beforehand.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target,
            "/api/agent/bootstrap?arch=amd64&channel=stable&platform=linux&version=1.2.3");
  EXPECT_EQ(seen[0].headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), testing::kTestUA);
}

TEST_F(ClockTest, LocalReadingsAgainstTheDate) {
  struct Case {
    std::string name;
    clock::Time t0, t1;
    std::string want;
  };
  // Start of the text for a clock that is off; the cases append the two local readings, whose
  // fractions are printed without trailing zeros.
  const std::string off =
      "center: the local clock is off: the center's Date is 2026-12-01T10:00:00Z, "
      "the local clock read ";
  const std::string set = "center: the local clock was set during the request";
  // The limits themselves pass and 1 ns more fails. With the Date at 10:00:00, t0 may be 09:59:51
  // at the earliest and t1 10:00:10 at the latest. The wall clock may gain or lose 1 s: 1500 ms
  // against 500 ms passes. Running backwards by 1 ns is within that second, so it needs its own
  // rule. Without monotonic readings the 2 s are measured on the wall clock for both, so they
  // agree. The last clock runs evenly but is three hours off, which only the Date can show.
  const std::vector<Case> cases = {
      {"t0 9 s early", At(-9s, 0s), At(-9s + 10ms, 10ms), ""},
      {"t0 9 s and 1 ns early", At(-9s - 1ns, 0s), At(-9s + 10ms, 10ms + 1ns),
       off + "2026-12-01T09:59:50.999999999Z to 2026-12-01T09:59:51.01Z"},
      {"t1 10 s late", At(9s, 0s), At(10s, 1s), ""},
      {"t1 10 s and 1 ns late", At(9s, 0s), At(10s + 1ns, 1s + 1ns),
       off + "2026-12-01T10:00:09Z to 2026-12-01T10:00:10.000000001Z"},
      {"wall ahead by exactly 1 s", At(0s, 0s), At(1500ms, 500ms), ""},
      {"wall ahead by 1 s and 1 ns", At(0s, 0s), At(1500ms + 1ns, 500ms), set},
      {"wall behind by exactly 1 s", At(0s, 0s), At(500ms, 1500ms), ""},
      {"wall behind by 1 s and 1 ns", At(0s, 0s), At(500ms - 1ns, 1500ms), set},
      {"wall ran backwards", At(0s, 0s), At(-1ns, 0s), set},
      {"no monotonic readings", At(0s, std::nullopt), At(2s, std::nullopt), ""},
      {"far off", At(-3h, 0s), At(-3h + 1ms, 1ms),
       off + "2026-12-01T07:00:00Z to 2026-12-01T07:00:00.001Z"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Check(Readings(tc.t0, tc.t1)), tc.want);
  }
}

TEST_F(ClockTest, AnswerRules) {
  struct Case {
    std::string name;
    http::Headers headers;
    bool no_date;
    std::string want;
  };
  // The cache status is matched in any case, as "hit" and "Updating" show, while MISS and DYNAMIC
  // mean the answer was not served from the cache and pass. A Date counts in the three forms HTTP
  // knows, but not as a bare number of seconds.
  const std::vector<Case> cases = {
      {"Age", {{"Age", "5"}}, false, "center: the answer came from a cache (Age)"},
      {"hit",
       {{"Cf-Cache-Status", "hit"}},
       false,
       "center: the answer came from a cache (Cf-Cache-Status)"},
      {"stale",
       {{"Cf-Cache-Status", "STALE"}},
       false,
       "center: the answer came from a cache (Cf-Cache-Status)"},
      {"updating",
       {{"Cf-Cache-Status", "Updating"}},
       false,
       "center: the answer came from a cache (Cf-Cache-Status)"},
      {"revalidated",
       {{"Cf-Cache-Status", "revalidated"}},
       false,
       "center: the answer came from a cache (Cf-Cache-Status)"},
      {"miss", {{"Cf-Cache-Status", "MISS"}}, false, ""},
      {"dynamic", {{"Cf-Cache-Status", "DYNAMIC"}}, false, ""},
      {"no Date", {}, true, "center: the answer has no Date"},
      {"bad Date", {{"Date", "yesterday"}}, false, R"(center: bad Date "yesterday")"},
      {"numeric Date", {{"Date", "1796119200"}}, false, R"(center: bad Date "1796119200")"},
      {"RFC 850 Date", {{"Date", "Tuesday, 01-Dec-26 10:00:00 GMT"}}, false, ""},
      {"asctime Date", {{"Date", "Tue Dec  1 10:00:00 2026"}}, false, ""},
      // The cache rules come before the Date rules.
      {"Age before Date",
       {{"Age", "1"}, {"Date", "bad"}},
       false,
       "center: the answer came from a cache (Age)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Replaces the reply of the previous case on the same server, so the cases run one after
    // another over one client.
    Answer(tc.headers, 200, tc.no_date);
    EXPECT_EQ(Check(), tc.want);
  }
}

TEST_F(ClockTest, StatusIsNotExamined) {
  // An error answer still carries the center's current Date, so the check can use it.
  Answer({}, 503);
  EXPECT_EQ(Check(), "");
}

TEST_F(ClockTest, LargeBodyIsDiscarded) {
  // Four times what CheckCenter is ready to read: it stops at the limit and closes the body, and
  // the size does not turn into an error.
  server_->Handle("/api/agent/bootstrap",
                  fakecenter::Reply{.headers = {{"Date", std::string(kDateText)}},
                                    .body = std::string(4 * centerapi::kMaxBodyBytes, 'x')});
  EXPECT_EQ(Check(), "");
}

TEST_F(ClockTest, RedirectWithinTheCenterIsFollowed) {
  // The target is a bare path, so the final URL keeps the center's host and port and passes the
  // host rule.
  server_->Handle("/api/agent/bootstrap", fakecenter::Reply::Redirect(302, "/elsewhere"));
  server_->Handle("/elsewhere",
                  fakecenter::Reply{.headers = {{"Date", std::string(kDateText)}}, .body = "{}"});
  EXPECT_EQ(Check(), "");
}

TEST(ClockCheck, OnlyOverHTTPS) {
  std::unique_ptr<fakecenter::Server> s = StartServer(fakecenter::Options{.tls = false});
  ASSERT_TRUE(s);
  Client cl = ClientFor(*s, false);
  errors::Error err = CheckCenter(cl, ctx::Context(), "linux", "amd64", "1.2.3", "stable", nullptr);
  EXPECT_EQ(err.Message(), "center: the clock is only checked over https");
  // The scheme is looked at before the request is sent, so the server sees neither a request nor a
  // connection.
  EXPECT_TRUE(s->Requests().empty());
  EXPECT_EQ(s->Connections(), 0);
}

TEST(ClockCheck, UnverifiedTLSIsRefused) {
  std::unique_ptr<fakecenter::Server> s = StartServer();
  ASSERT_TRUE(s);
  Client cl = ClientFor(*s, true);
  // No roots are needed because verification is turned off: the handshake succeeds, and the
  // refusal has to come from CheckCenter's own look at the connection.
  http::Options o = testing::ClientOptions(tls::Roots(), true);
  o.tls.verify = tls::VerifyMode::kInsecureSkip;
  cl.http = http::Client(o);
  errors::Error err = CheckCenter(cl, ctx::Context(), "linux", "amd64", "1.2.3", "stable", nullptr);
  EXPECT_EQ(err.Message(), "center: the answer did not come over a verified TLS connection");
}

TEST(ClockCheck, TransportErrorIsUnchanged) {
  std::unique_ptr<fakecenter::Server> s = StartServer();
  ASSERT_TRUE(s);
  Client cl = ClientFor(*s, true);
  cl.http = http::Client(testing::ClientOptions(tls::Roots(), true));  // trusts nothing
  errors::Error err = CheckCenter(cl, ctx::Context(), "linux", "amd64", "1.2.3", "stable", nullptr);
  // CheckCenter hands the client's error on as it is, so a caller can still find the TLS failure
  // by its type.
  EXPECT_NE(errors::As<tls::VerifyError>(err), nullptr) << err.Message();
}

// Redirects away from the center's host: the final answer must come from where the request went.
TEST(ClockCheck, RedirectAwayFromTheCenterIsRefused) {
  // Both TLS servers use one certificate from this CA, and the client trusts the CA. The second
  // handshake therefore verifies too, and the host is the one thing left to object to.
  Result<testcerts::CA> ca = testcerts::CA::New();
  ASSERT_TRUE(ca);
  Result<testcerts::Issued> leaf = ca->Issue(testcerts::Localhost());
  ASSERT_TRUE(leaf);
  tls::Roots roots;
  ASSERT_FALSE(roots.AddPEM(ca->Certificate().PEM()));
  std::unique_ptr<fakecenter::Server> center = StartServer(fakecenter::Options{.cert = *leaf});
  std::unique_ptr<fakecenter::Server> other = StartServer(fakecenter::Options{.cert = *leaf});
  std::unique_ptr<fakecenter::Server> plain = StartServer(fakecenter::Options{.tls = false});
  ASSERT_TRUE(center && other && plain);
  // Both targets answer with a good Date, so the check would pass if it did not look at where the
  // answer came from.
  for (fakecenter::Server* s : {other.get(), plain.get()}) {
    s->Handle("/api/agent/bootstrap",
              fakecenter::Reply{.headers = {{"Date", std::string(kDateText)}}, .body = "{}"});
  }
  Client cl = ClientFor(*center, true);
  cl.http = http::Client(testing::ClientOptions(roots, true));
  // Makes a new clock for each check, since a scripted clock gives its first reading just once.
  auto now = [] { return Readings(At(0s, 0s), At(1ms, 1ms)); };

  // Hosts are compared together with their ports, so a second server on the same machine counts as
  // another host.
  center->Handle("/api/agent/bootstrap",
                 fakecenter::Reply::Redirect(302, other->URL("/api/agent/bootstrap")));
  EXPECT_EQ(CheckCenter(cl, ctx::Context(), "linux", "amd64", "1.2.3", "", now()).Message(),
            "center: the answer did not come from the center's host");
  // The redirect really was followed: the refusal rests on the final URL, not on the client
  // declining to go there.
  EXPECT_EQ(other->Requests().size(), 1u);

  // Down to plain http the answer also lacks verified TLS, which is checked first.
  center->Handle("/api/agent/bootstrap",
                 fakecenter::Reply::Redirect(302, plain->URL("/api/agent/bootstrap")));
  EXPECT_EQ(CheckCenter(cl, ctx::Context(), "linux", "amd64", "1.2.3", "", now()).Message(),
            "center: the answer did not come over a verified TLS connection");
  EXPECT_EQ(plain->Requests().size(), 1u);
}

}  // namespace
}  // namespace velmar::clockcheck

namespace velmar::clockcheck {
namespace {

// The entry point as a router's start uses it: an unsynced kernel, then the center's Date.
TEST(ConfirmTest, TheCenterConfirmsWhatTheKernelDoesNot) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds center_off;
    bool confirmed;
    const char* log;
  } cases[] = {
      {"center agrees", 0s, true, "clock confirmed by the center's time"},
      {"center a year off", 24h * 365, false, "clock not yet confirmed by the center's time"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The local time in both cases. The fake center adds the case's offset to it, so 0 s makes the
    // two agree and 365 days puts them far outside the 9 and 10 s limits.
    const system_clock::time_point now = kDate + 30min;
    std::unique_ptr<fakecenter::Server> s =
        StartServer(fakecenter::Options{.now = [&] { return now + tc.center_off; }});
    ASSERT_TRUE(s);
    Client center = ClientFor(*s, true);
    auto sink = std::make_shared<log::MemorySink>();
    std::atomic<int> kernel_checks{0};
    // Stands still until Advance is called, so both readings of the check are equal and the result
    // does not depend on how long the request takes.
    auto fake = std::make_shared<clock::FakeClock>(now);
    const ConfirmOptions o{
        .center = &center,
        .platform = "linux",
        .arch = "amd64",
        .version = "1.2.3",
        .channel = "stable",
        .floor = sysinfo::TimeFloor,
        .kernel_synced = [&]() -> Result<bool> {
          // Atomic because Confirm runs on another thread than the test that reads the count.
          ++kernel_checks;
          return false;
        },
        .wait = 1min,
        .clock = fake,
        .log = log::Logger(log::Options{
            .level = log::Level::kInfo, .err_out = nullptr, .sink = sink, .clock = nullptr})};
    // Confirm blocks on the fake clock after a refused attempt, so it needs a thread of its own
    // while this one moves the clock.
    auto confirm = std::async(std::launch::async, [&] { return Confirm(ctx::Background(), o); });
    if (!tc.confirmed) {
      // After the refused attempt the wait pauses; the rest of the minute passes at once.
      ASSERT_TRUE(fake->AwaitWaiters(1));
      // Covers the whole wait of one minute in one step, so Confirm finds its time used up when it
      // wakes.
      fake->Advance(1min);
    }
    Error err = confirm.get();
    EXPECT_EQ(!err, tc.confirmed) << err.Message();
    if (!tc.confirmed) {
      EXPECT_TRUE(errors::Is(err, ErrClockNotConfirmed));
    }
    // A confirmed clock ends the first pass. A refused one leads to a second look at the kernel
    // after the pause, which makes two.
    EXPECT_EQ(kernel_checks.load(), tc.confirmed ? 1 : 2) << "once per pass";
    EXPECT_TRUE(sink->Has({tc.log})) << tc.log;
    // One request in both cases: the second pass after a refusal asks the kernel again but not the
    // center.
    EXPECT_EQ(s->Requests().size(), 1u);
  }
}

}  // namespace
}  // namespace velmar::clockcheck
