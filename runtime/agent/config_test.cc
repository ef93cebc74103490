#include "runtime/agent/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/ctx/ctx.h"
#include "base/net/socket.h"
#include "runtime/agent/classify.h"
#include "runtime/agent/held_runner_test.h"
#include "runtime/agent/hello.h"
#include "runtime/agent/list_follower.h"
#include "runtime/agent/list_source.h"
#include "runtime/agent/rank_cache.h"
#include "runtime/agent/redirect.h"
#include "runtime/agent/spawner.h"
#include "runtime/agent/user_agent.h"
#include "runtime/session/session.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::agent::detail {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

Config Minimal() {
  Config c;
  c.tls = std::make_shared<tls::Config>();
  c.settings.center_url = "https://center.test";
  c.settings.fallback_url = "wss://fallback.test/v1/ws";
  return c;
}

TEST(WithDefaultsTest, RefusesIncompleteConfigs) {
  Config no_tls;
  no_tls.settings.center_url.clear();
  no_tls.settings.fallback_url.clear();
  Result<Config> r = WithDefaults(no_tls);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "agent: Config.TLS is required");

  for (int which = 0; which < 2; ++which) {
    Config c = Minimal();
    (which == 0 ? c.settings.center_url : c.settings.fallback_url).clear();
    Result<Config> r2 = WithDefaults(c);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().Message(), "agent: center and fallback URLs are required");
  }
}

TEST(WithDefaultsTest, FillsZeroAndNegativeAsTabled) {
  Result<Config> z = WithDefaults(Minimal());
  ASSERT_TRUE(z) << z.error().Message();
  struct Want {
    const char* name;
    Duration got;
    Duration want;
  } zero[] = {
      {"backoff_min", z->timings.backoff_min, seconds(1)},
      {"backoff_max", z->timings.backoff_max, minutes(5)},
      {"reconnect_spread", z->timings.reconnect_spread, seconds(5)},
      {"long_wait", z->timings.long_wait, minutes(10)},
      {"disabled_wait", z->timings.disabled_wait, minutes(30)},
      {"drain_timeout", z->timings.drain_timeout, minutes(2)},
      {"status_every", z->timings.status_every, seconds(5)},
      {"upgrade_health", z->settings.upgrade_health, seconds(120)},
      {"traffic_save_every", z->profile.traffic_save_every, minutes(5)},
      {"migrate_max_delay", z->timings.migrate_max_delay, minutes(10)},
      {"switch_max_delay", z->timings.switch_max_delay, hours(1)},
      {"refresh_every", z->timings.refresh_every, hours(6)},
      {"probe_every", z->timings.probe_every, hours(6)},
      {"probe_spacing", z->timings.probe_spacing, seconds(2)},
      {"probe_settle", z->timings.probe_settle, minutes(5)},
      {"probe_busy_retry", z->timings.probe_busy_retry, minutes(10)},
      {"perf_first", z->timings.perf_first, minutes(1)},
      {"perf_every", z->timings.perf_every, hours(1)},
      {"perf_busy_retry", z->timings.perf_busy_retry, minutes(1)},
      {"perf_max_postpone", z->timings.perf_max_postpone, minutes(15)},
      {"chain_refresh_every", z->timings.chain_refresh_every, hours(24)},
      {"park_round_budget", z->timings.park_round_budget, seconds(25)},
  };
  for (const Want& w : zero) EXPECT_EQ(w.got, w.want) << w.name;
  EXPECT_EQ(z->timings.probe_idle_below, 2);
  EXPECT_TRUE(z->rand && z->clock && z->test.getenv && z->log && z->test.prober &&
              z->test.connect_prober && z->test.probe_gateway);
  EXPECT_EQ(z->clock.get(), &clock::SystemClock());
  EXPECT_TRUE(z->upgrade_checker);
  ASSERT_TRUE(z->runner);
  EXPECT_EQ(z->runner->Check({}, {}).code, proto::ErrorCode("unsupported"));

  // Negative durations: "<= 0" fields take the default, "only when zero" fields keep the value.
  Config n = Minimal();
  Timings& nt = n.timings;
  nt.backoff_min = nt.long_wait = nt.perf_every = nt.chain_refresh_every = -seconds(3);
  nt.park_round_budget = -seconds(3);
  nt.probe_spacing = nt.probe_settle = nt.perf_first = -seconds(3);
  nt.probe_idle_below = -3;
  Result<Config> neg = WithDefaults(n);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->timings.backoff_min, seconds(1));
  EXPECT_EQ(neg->timings.long_wait, minutes(10));
  EXPECT_EQ(neg->timings.perf_every, hours(1));
  EXPECT_EQ(neg->timings.chain_refresh_every, hours(24));
  EXPECT_EQ(neg->timings.park_round_budget, seconds(25));
  EXPECT_EQ(neg->timings.probe_spacing, -seconds(3));
  EXPECT_EQ(neg->timings.probe_settle, -seconds(3));
  EXPECT_EQ(neg->timings.perf_first, -seconds(3));
  EXPECT_EQ(neg->timings.probe_idle_below, 2);

  // Zero: every field takes its default, "only when zero" ones included.
  Config zeros = Minimal();
  zeros.timings = Timings{.backoff_min = {},
                          .backoff_max = {},
                          .reconnect_spread = {},
                          .long_wait = {},
                          .disabled_wait = {},
                          .drain_timeout = {},
                          .status_every = {},
                          .park_round_budget = {},
                          .chain_refresh_every = {},
                          .migrate_max_delay = {},
                          .switch_max_delay = {},
                          .refresh_every = {},
                          .probe_every = {},
                          .probe_spacing = {},
                          .probe_settle = {},
                          .probe_idle_below = 0,
                          .probe_busy_retry = {},
                          .perf_first = {},
                          .perf_every = {},
                          .perf_busy_retry = {},
                          .perf_max_postpone = {}};
  Result<Config> zeroed = WithDefaults(zeros);
  ASSERT_TRUE(zeroed);
  EXPECT_EQ(zeroed->timings.probe_spacing, seconds(2));
  EXPECT_EQ(zeroed->timings.perf_first, minutes(1));
  EXPECT_EQ(zeroed->timings.drain_timeout, minutes(2));
  EXPECT_EQ(zeroed->timings.reconnect_spread, seconds(5));
  EXPECT_EQ(zeroed->timings.probe_idle_below, 2);

  Config one = Minimal();
  one.timings.probe_idle_below = 1;
  EXPECT_EQ(WithDefaults(one)->timings.probe_idle_below, 1);
}

TEST(WithDefaultsTest, ReconnectSpreadFollowsBackoffMax) {
  Config c = Minimal();
  c.timings.backoff_max = seconds(3);
  EXPECT_EQ(WithDefaults(c)->timings.reconnect_spread, seconds(3));
  c.timings.reconnect_spread = seconds(9);
  EXPECT_EQ(WithDefaults(c)->timings.reconnect_spread, seconds(9));
}

TEST(WithDefaultsTest, ProberSetAloneServesBothRankings) {
  Config c = Minimal();
  int calls = 0;
  c.test.prober = [&](const ctx::Context&, gwselect::Candidate) {
    ++calls;
    return gwselect::Measurement{.rtt = milliseconds(7)};
  };
  Result<Config> r = WithDefaults(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->test.connect_prober(ctx::Background(), {}).rtt, milliseconds(7));
  EXPECT_EQ(r->test.prober(ctx::Background(), {}).rtt, milliseconds(7));
  EXPECT_EQ(calls, 2);
}

TEST(RandTest, ClampsTheSource) {
  struct Case {
    double source;
    double want;
  } cases[] = {{1.5, 1}, {-0.2, 0}, {0.25, 0.25}, {0, 0}};
  for (const Case& tc : cases) {
    EXPECT_EQ(Rand([&] { return tc.source; }), tc.want) << tc.source;
  }
  RandFunc half = [] { return 0.5; };
  EXPECT_EQ(RandUpTo(half, seconds(10)), seconds(5));
  EXPECT_EQ(RandUpTo(half, Duration(3)), Duration(1));  // truncated to whole nanoseconds
  EXPECT_EQ(RandUpTo(half, -seconds(1)), Duration::zero());
  EXPECT_EQ(RandUpTo([] { return 7.0; }, seconds(10)), seconds(10));
  EXPECT_EQ(Spread(half, seconds(10), 0.9, 0.2), seconds(10));
  EXPECT_EQ(Spread([] { return 1.0; }, seconds(10), 1.0, 0.2), seconds(12));
}

TEST(UserAgentTest, NamesVersionPlatformArch) {
  Config c;
  c.self.version = "1.4.0";
  c.profile.platform = "openwrt";
  c.arch = "mips_softfloat";
  EXPECT_EQ(UserAgent(c), "Velmar-Agent/1.4.0 (openwrt; mips_softfloat)");
  c.settings.channel = "";
  EXPECT_EQ(Channel(c), "stable");
  c.settings.channel = "beta";
  EXPECT_EQ(Channel(c), "beta");
}

TEST(SameHostPortTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"https://CENTER.test:443/x", "https://center.test", true},
      {"https://center.test/x", "https://center.test:443", true},
      {"https://center.test:8443/", "https://center.test", false},
      {"https://center.test:/x", "https://center.test:443", true},
      {"https://other.test/", "https://center.test", false},
      {"https:///path", "https:///path", false},
      {"not a url", "https://center.test", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(SameHostPort(tc.a, tc.b), tc.want) << tc.a;
}

http::Request Req(const char* url) {
  http::Request r;
  r.url = url;
  return r;
}

TEST(CenterRedirectsTest, FollowsOnlyTheCenter) {
  http::RedirectPolicy policy = CenterRedirects("https://center.test");
  std::vector<http::Request> via(1);
  struct Case {
    const char* to;
    std::string want_err;
  } cases[] = {
      {"https://CENTER.TEST:443/api/agent/bootstrap", ""},
      {"http://center.test/api",
       "agent: refusing a redirect to http://center.test/api (not the "
       "center)"},
      {"https://center.test:8443/api",
       "agent: refusing a redirect to https://center.test:8443/api "
       "(not the center)"},
      {"https://user:secret@evil.test/",
       "agent: refusing a redirect to "
       "https://user:xxxxx@evil.test/ (not the center)"},
      {"https://evil.test/cb?t=install-token-1",
       "agent: refusing a redirect to https://evil.test/cb?[redacted] (not the center)"},
  };
  for (const Case& tc : cases) {
    Error err = policy(Req(tc.to), via);
    EXPECT_EQ(err ? err.Message() : "", tc.want_err) << tc.to;
  }
  std::vector<http::Request> ten(10);
  EXPECT_EQ(policy(Req("https://center.test/x"), ten).Message(),
            "agent: stopped after 10 redirects");

  http::RedirectPolicy broken = CenterRedirects("::not a url");
  EXPECT_TRUE(broken(Req("https://center.test/x"), via));
}

TEST(CenterRedirectsTest, EndsAChainWithinTheCenterAfterTenRedirects) {
  Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
  ASSERT_TRUE(center) << center.error().Message();
  (*center)->Handle("/loop", fakecenter::Reply::Redirect(302, (*center)->URL("/loop")));
  http::Options o;
  o.tls.roots = (*center)->Roots();
  http::Client client = NewAPIHTTP((*center)->URL(""), o);
  Result<http::Request> req = http::NewRequest("GET", (*center)->URL("/loop"));
  ASSERT_TRUE(req);
  Result<http::Response> resp = client.Do(ctx::Background(), *req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "agent: stopped after 10 redirects");
  EXPECT_EQ((*center)->Requests().size(), 10u);
}

TEST(HelloCapsTest, DropsCapabilitiesOfExcludedKinds) {
  const std::vector<proto::Capability> all = {"ipv4", "tls", "doh", "dot", "doq", "http3", "icmp4"};
  using Kinds = std::optional<std::vector<proto::Kind>>;
  struct Case {
    const char* name;
    Kinds allowed;
    std::vector<proto::Capability> want;
  } cases[] = {
      {"absent", std::nullopt, all},
      {"dns and http", Kinds({"dns", "http"}), {"ipv4", "http3", "icmp4"}},
      {"tls allowed", Kinds({"tls"}), {"ipv4", "tls", "http3", "icmp4"}},
      {"no known kind", Kinds({"bogus"}), {"ipv4", "http3", "icmp4"}},
      {"empty", Kinds(std::vector<proto::Kind>{}), {"ipv4", "http3", "icmp4"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(HelloCaps(all, tc.allowed), tc.want) << tc.name;
}

TEST(HelloReportTest, CutsOnCharacterBoundaries) {
  EXPECT_FALSE(HelloReport(std::nullopt));
  proto::UpgradeReport r;
  r.reason = std::string(63, 'a') + "\xc3\xa9" + std::string(5, 'b');  // é at bytes 64 and 65
  ASSERT_EQ(r.reason.size(), 70u);
  r.outcome = std::string(40, 'o');
  r.from_version = std::string(64, '1');
  r.to_version = std::string(65, '2');
  r.at_unix_ms = 1234;
  std::optional<proto::UpgradeReport> cut = HelloReport(r);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->reason, std::string(63, 'a'));
  EXPECT_EQ(cut->outcome.size(), 32u);
  EXPECT_EQ(cut->from_version.size(), 64u);
  EXPECT_EQ(cut->to_version.size(), 64u);
  EXPECT_EQ(cut->at_unix_ms, 1234);
  EXPECT_EQ(r.reason.size(), 70u);
}

TEST(RemoteWaitTest, ByGatewayCode) {
  Timings c;
  c.long_wait = minutes(10);
  c.disabled_wait = minutes(30);
  auto remote = [](const char* code) {
    return errors::Typed(session::RemoteError{code, "m"}, std::string("gateway error ") + code);
  };
  struct Case {
    Error err;
    Duration want;
  } cases[] = {
      {remote("auth_failed"), minutes(10)},
      {remote("protocol_version"), minutes(10)},
      {remote("duplicate_session"), minutes(10)},
      {remote("node_disabled"), minutes(30)},
      {remote("rate_limited"), Duration::zero()},
      {errors::Errorf("session: handshake: {}", remote("node_disabled")), minutes(30)},
      {errors::New("session: read: eof"), Duration::zero()},
  };
  for (const Case& tc : cases) EXPECT_EQ(RemoteWait(c, tc.err), tc.want) << tc.err.Message();
}

TEST(NetworkFailureTest, Table) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"none", Error{}, false},
      {"refused", errors::Errorf("session: dial: {}", net::Errno("connect", ECONNREFUSED)), true},
      {"deadline", errors::Errorf("session: {}", ctx::DeadlineExceeded), true},
      {"resolver timeout", errors::Errorf("lookup x: {}", net::ErrServerTimeout), true},
      {"no such host", errors::Errorf("lookup x: {}", net::ErrNoSuchHost), false},
      {"error frame", errors::Typed(session::RemoteError{"x", "y"}, "gateway error x: y"), false},
      {"pin mismatch", errors::Errorf("tls: {}", gwselect::ErrPinMismatch), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(NetworkFailure(tc.err), tc.want) << tc.name;
}

TEST(ResetsBackoffTest, AMinuteOfWelcomedSessionResets) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(ResetsBackoff({.welcomed = true, .connected = seconds(59) + milliseconds(999)}));
  EXPECT_TRUE(ResetsBackoff({.welcomed = true, .connected = seconds(60)}));
  EXPECT_FALSE(ResetsBackoff({.welcomed = false, .connected = seconds(600)}));
}

proto::Bootstrap TwoGateways() {
  proto::Bootstrap b;
  b.gateways = {{.id = "a", .url = "wss://a.test/v1/ws", .region = "eu"},
                {.id = "b",
                 .url = "wss://b.test/v1/ws",
                 .region = "us",
                 .addrs = {"192.0.2.1:443", "192.0.2.2:443"},
                 .cert_pin = "pin"}};
  b.fallback_url = "wss://fb.test/v1/ws";
  return b;
}

TEST(RankKeyTest, CoversListContentOnly) {
  proto::Bootstrap b = TwoGateways();
  const std::string key = RankKey(b);
  // "|" stands for the NUL separator and "^" for the end-of-gateway byte.
  std::string want =
      "a|wss://a.test/v1/ws||^b|wss://b.test/v1/ws|pin|192.0.2.1:443,192.0.2.2:443^"
      "wss://fb.test/v1/ws";
  std::replace(want.begin(), want.end(), '|', '\0');
  std::replace(want.begin(), want.end(), '^', '\x01');
  EXPECT_EQ(key, want);

  proto::Bootstrap same = b;
  same.gateways[0].region = "ap";
  same.min_agent_version = "9.9.9";
  same.upgrade = proto::Upgrade{.version = "9.9.9"};
  EXPECT_EQ(RankKey(same), key);

  proto::Bootstrap swapped = b;
  std::swap(swapped.gateways[0], swapped.gateways[1]);
  EXPECT_NE(RankKey(swapped), key);
  proto::Bootstrap fb = b;
  fb.fallback_url = "wss://other.test/v1/ws";
  EXPECT_NE(RankKey(fb), key);
}

class RankCacheTest : public ::testing::Test {
 protected:
  // A ranking of the two gateways: a, then b's two direct addresses, then the fallback.
  std::vector<gwselect::Candidate> Ranking(bool answered) {
    Error fail = answered ? Error{} : net::Errno("connect", ECONNREFUSED);
    return {{.id = "a", .url = "wss://a.test/v1/ws", .rtt = milliseconds(10), .err = fail},
            {.id = "c", .url = "wss://c.test/v1/ws", .rtt = milliseconds(20), .err = fail},
            {.id = "b",
             .url = "wss://192.0.2.1:443/v1/ws",
             .rtt = milliseconds(5),
             .err = fail,
             .pin = "pin"},
            {.id = "b",
             .url = "wss://192.0.2.2:443/v1/ws",
             .rtt = milliseconds(6),
             .err = fail,
             .pin = "pin"},
            {.id = "fallback", .url = "wss://fb.test/v1/ws", .fallback = true}};
  }

  std::vector<gwselect::Candidate> Get(bool answered = true) {
    return cache_.Candidates(
        ctx::Background(), TwoGateways(),
        [&](const ctx::Context&, const proto::Bootstrap&) {
          ++ranks_;
          return Ranking(answered);
        },
        clk_);
  }

  static std::vector<std::string> URLs(const std::vector<gwselect::Candidate>& l) {
    std::vector<std::string> out;
    for (const gwselect::Candidate& x : l) out.push_back(x.url);
    return out;
  }

  clock::FakeClock clk_;
  RankCache cache_;
  int ranks_ = 0;
};

TEST_F(RankCacheTest, ReusesARankingForTwoMinutes) {
  Get();
  clk_.Advance(seconds(119));
  Get();
  EXPECT_EQ(ranks_, 1);
  clk_.Advance(seconds(2));
  Get();
  EXPECT_EQ(ranks_, 2);
}

TEST_F(RankCacheTest, ARankingWithoutAnswersLivesFifteenSeconds) {
  Get(false);
  clk_.Advance(seconds(14));
  Get(false);
  EXPECT_EQ(ranks_, 1);
  clk_.Advance(seconds(2));
  Get(false);
  EXPECT_EQ(ranks_, 2);
}

TEST_F(RankCacheTest, LifetimesStartWhenTheRankingEnds) {
  // A ranking that takes its whole 30 s budget, with nothing answering: its 15 s start after.
  auto slow = [&](const ctx::Context&, const proto::Bootstrap&) {
    ++ranks_;
    clk_.Advance(seconds(30));
    return Ranking(false);
  };
  cache_.Candidates(ctx::Background(), TwoGateways(), slow, clk_);
  clk_.Advance(seconds(14));
  cache_.Candidates(ctx::Background(), TwoGateways(), slow, clk_);
  EXPECT_EQ(ranks_, 1);
}

TEST_F(RankCacheTest, ANewListContentRanksAtOnce) {
  Get();
  proto::Bootstrap other = TwoGateways();
  other.gateways.pop_back();
  cache_.Candidates(
      ctx::Background(), other,
      [&](const ctx::Context&, const proto::Bootstrap&) {
        ++ranks_;
        return Ranking(true);
      },
      clk_);
  EXPECT_EQ(ranks_, 2);
}

TEST_F(RankCacheTest, NetworkFailuresDemoteWithinTheirGroup) {
  std::vector<gwselect::Candidate> first = Get();
  Error refused = errors::Errorf("session: dial: {}", net::Errno("connect", ECONNREFUSED));
  cache_.Unreachable(first[0], refused);
  cache_.Unreachable(first[2], refused);
  std::vector<gwselect::Candidate> next = Get();
  EXPECT_EQ(ranks_, 1);
  EXPECT_EQ(URLs(next), (std::vector<std::string>{
                            "wss://c.test/v1/ws", "wss://a.test/v1/ws", "wss://192.0.2.2:443/v1/ws",
                            "wss://192.0.2.1:443/v1/ws", "wss://fb.test/v1/ws"}));
  EXPECT_TRUE(next[1].err);
  EXPECT_TRUE(errors::Is(next[1].err, refused));
  EXPECT_FALSE(first[0].err) << "a list handed out earlier must not change";
}

TEST_F(RankCacheTest, OtherFailuresLeaveTheCacheAlone) {
  std::vector<gwselect::Candidate> first = Get();
  cache_.Unreachable(first[0], errors::Typed(session::RemoteError{"x", "y"}, "gateway error x: y"));
  cache_.Unreachable(first[4], net::Errno("connect", ECONNREFUSED));  // the fallback
  EXPECT_EQ(URLs(Get()), URLs(first));
  for (const gwselect::Candidate& x : Get()) EXPECT_FALSE(x.err) << x.url;
}

TEST_F(RankCacheTest, AStopDuringTheRankingEmptiesTheCache) {
  Get();
  clk_.Advance(seconds(200));
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  cache_.Candidates(
      c, TwoGateways(),
      [&](const ctx::Context&, const proto::Bootstrap&) {
        cancel();
        ++ranks_;
        return Ranking(true);
      },
      clk_);
  Get();
  EXPECT_EQ(ranks_, 3);
}

}  // namespace
}  // namespace velmar::agent::detail

namespace velmar::agent::detail {
namespace {

// The order of the fallbacks when the center gives no usable list.
class LastKnownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = std::make_unique<ListSource>(ListSource::Options{
        .api = nullptr,
        .platform = "linux",
        .arch = "amd64",
        .version = "1.0.0",
        .channel = "stable",
        .cache_path = tmp_.Path() + "/bootstrap.json",
        .fallback_url = "wss://settings.test/v1/ws",
        .log = log::Discard(),
    });
  }

  void Cache(const proto::Bootstrap& b) {
    ASSERT_FALSE(centerapi::SaveCache(tmp_.Path() + "/bootstrap.json", b));
  }

  static proto::Bootstrap List(std::vector<std::string> ids, std::string fallback) {
    proto::Bootstrap b;
    for (const std::string& id : ids) {
      b.gateways.push_back({.id = id, .url = "wss://" + id + ".test/v1/ws", .region = "r"});
    }
    b.fallback_url = std::move(fallback);
    b.upgrade = proto::Upgrade{.version = "9.0.0"};
    return b;
  }

  tempdir::TempDir tmp_;
  std::unique_ptr<ListSource> source_;
};

TEST_F(LastKnownTest, Table) {
  struct Case {
    const char* name;
    proto::Bootstrap remembered;
    std::optional<proto::Bootstrap> cache;
    int want_origin;
    std::vector<std::string> want_ids;
    std::string want_fallback;
  } cases[] = {
      {"memory first",
       List({"m1"}, "wss://mem.test/v1/ws"),
       List({"c1"}, ""),
       kFromMemory,
       {"m1"},
       "wss://mem.test/v1/ws"},
      {"cache with gateways, its fallback",
       List({}, "wss://mem.test/v1/ws"),
       List({"c1"}, "wss://cache.test/v1/ws"),
       kFromCache,
       {"c1"},
       "wss://cache.test/v1/ws"},
      {"cache without fallback takes memory's",
       List({}, "wss://mem.test/v1/ws"),
       List({"c1"}, ""),
       kFromCache,
       {"c1"},
       "wss://mem.test/v1/ws"},
      {"cache without fallback, none remembered",
       List({}, ""),
       List({"c1"}, ""),
       kFromCache,
       {"c1"},
       "wss://settings.test/v1/ws"},
      {"empty cache loses to a remembered fallback",
       List({}, "wss://mem.test/v1/ws"),
       List({}, "wss://cache.test/v1/ws"),
       kFromMemory,
       {},
       "wss://mem.test/v1/ws"},
      {"empty cache wins without one",
       List({}, ""),
       List({}, "wss://cache.test/v1/ws"),
       kFromCache,
       {},
       "wss://cache.test/v1/ws"},
      {"remembered fallback alone",
       List({}, "wss://mem.test/v1/ws"),
       std::nullopt,
       kFromMemory,
       {},
       "wss://mem.test/v1/ws"},
      {"nothing but the settings",
       List({}, ""),
       std::nullopt,
       kFromFallback,
       {},
       "wss://settings.test/v1/ws"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::filesystem::remove(tmp_.Path() + "/bootstrap.json");
    if (tc.cache) Cache(*tc.cache);
    auto [got, origin] = source_->LastKnown(tc.remembered);
    EXPECT_EQ(origin, tc.want_origin);
    std::vector<std::string> ids;
    for (const proto::GatewayInfo& g : got.gateways) ids.push_back(g.id);
    EXPECT_EQ(ids, tc.want_ids);
    EXPECT_EQ(got.fallback_url, tc.want_fallback);
    EXPECT_FALSE(got.upgrade) << "a remembered or cached offer is never used again";
  }
}

TEST(SpawnTest, RefusesOnceTheStopHasBegun) {
  Spawner s;
  std::atomic<int> ran{0};
  ASSERT_TRUE(s.Spawn([&] { ++ran; }));
  s.Close();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(s.Spawn([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 1);
}

// Close waits for a thread still running, and for what its function held.
TEST(SpawnTest, CloseWaitsForTheRunningThreads) {
  Spawner s;
  testing::Latch release;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(s.Spawn([&release, held = std::move(held)] { release.Wait(); }));
  auto closed = std::async(std::launch::async, [&] { s.Close(); });
  EXPECT_EQ(closed.wait_for(milliseconds(50)), std::future_status::timeout);
  release.Open();
  closed.get();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velmar::agent::detail
