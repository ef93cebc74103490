// The machinery the encrypted-DNS kinds share: how the server's name resolved (with the real
// guard and the real system resolver against a scripted server), the verification hook and the
// failure mapping, timing and the later deadline.

#include "probe/encdnsprobe/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/net/resolver.h"
#include "netguard/guard.h"
#include "netguard/resolve.h"
#include "probe/core/failure.h"
#include "probe/encdnsprobe/test_util.h"
#include "testing/certs/tls_fixture.h"
#include "testing/fakedns/fakedns.h"

namespace velmar::encdnsprobe {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testutil::Addrs;
using testutil::FakeResolver;

// The real guard over a host whose own network is 11.0.0.0/24 (public-looking, so only the
// host's networks refuse it) and whose node blocks 12.0.0.1.
std::shared_ptr<const netguard::Checker> HostGuard() {
  netguard::Loader loader = []() -> Result<netguard::LocalNets> {
    return netguard::LocalNets{.prefixes = {*netip::ParsePrefix("11.0.0.0/24")}};
  };
  const std::string blocked[] = {"12.0.0.1"};
  Result<std::shared_ptr<netguard::Guard>> g = netguard::New(blocked, nullptr, loader);
  EXPECT_TRUE(g.has_value());
  return g ? *g : nullptr;
}

struct ClassCase {
  std::string name;
  std::string host;
  std::vector<std::string> answers;
  std::string cls;               // "" : no class, no record
  std::vector<std::string> ips;  // bootstrap_ips
};

TEST(Bootstrap, ClassOfAFailedResolution) {
  std::vector<std::string> own10;
  for (int i = 1; i <= 10; ++i) own10.push_back("11.0.0." + std::to_string(i));
  const std::vector<std::string> own8(own10.begin(), own10.begin() + 8);
  const ClassCase cases[] = {
      {"a fake-IP answer", "dns.example", {"198.18.0.1"}, "refused_fakeip", {}},
      {"a fake-IP answer, IPv4-mapped", "dns.example", {"::ffff:198.18.0.1"}, "refused_fakeip", {}},
      {"fake-IP wins over private",
       "dns.example",
       {"10.0.0.1", "198.18.0.1"},
       "refused_fakeip",
       {}},
      {"a private answer", "dns.example", {"10.0.0.1"}, "refused_private", {}},
      {"private wins over own", "dns.example", {"11.0.0.1", "10.0.0.1"}, "refused_private", {}},
      {"own networks only: the first 8 addresses", "dns.example", own10, "refused_local", own8},
      {"own networks with a block-list entry", "dns.example", {"11.0.0.1", "12.0.0.1"}, "", {}},
      {"a block-list entry alone", "dns.example", {"12.0.0.1"}, "", {}},
      {"a name that does not exist", "nx.example", {}, "nxdomain", {}},
      {"a refused literal is never classed", "10.0.0.1", {}, "", {}},
  };
  for (const ClassCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resolver = std::make_shared<FakeResolver>();
    if (!tc.answers.empty()) resolver->names["dns.example"] = Addrs(tc.answers);
    const Env env{.guard = HostGuard(), .resolver = resolver};
    Resolution res = Resolve(ctx::Background(), env, tc.host, "");
    ASSERT_TRUE(res.err);
    EXPECT_EQ(core::PhaseOf(res.err), core::kPhaseDNS);
    proto::EncDNSResult r = NewResult(tc.host, 853);
    const bool wrote = res.boot != nullptr && res.boot->Failed(r, res.err);
    EXPECT_EQ(wrote, !tc.cls.empty());
    EXPECT_EQ(r.bootstrap_class, tc.cls);
    EXPECT_THAT(r.bootstrap_ips, ElementsAreArray(tc.ips));
  }
}

TEST(Bootstrap, LiteralsAndResolveIPAreNeverLookedUp) {
  auto resolver = std::make_shared<FakeResolver>();
  const Env env{.guard = testutil::LoopbackOnly(), .resolver = resolver};
  Resolution lit = Resolve(ctx::Background(), env, "[::1]", "");
  ASSERT_FALSE(lit.err) << lit.err.Message();
  EXPECT_EQ(lit.ip.ToString(), "::1");
  EXPECT_EQ(lit.boot, nullptr);
  Resolution pinned = Resolve(ctx::Background(), env, "dns.example", "127.0.0.2");
  ASSERT_FALSE(pinned.err) << pinned.err.Message();
  EXPECT_EQ(pinned.ip.ToString(), "127.0.0.2");
  EXPECT_EQ(pinned.boot, nullptr);
  EXPECT_EQ(resolver->Lookups(), 0);

  Resolution refused = Resolve(ctx::Background(), env, "dns.example", "192.0.2.1");
  EXPECT_TRUE(netguard::IsBlocked(refused.err)) << refused.err.Message();
  Resolution bad = Resolve(ctx::Background(), env, "dns.example", "dns.example");
  const auto* f = errors::As<core::FailureRecord>(bad.err);
  ASSERT_NE(f, nullptr) << bad.err.Message();
  EXPECT_EQ(f->code, proto::kCodeInvalidParams);
  EXPECT_EQ(bad.err.Message(), "resolve_ip is not an IP address");
}

// Lookups through the system resolver against a scripted server: the classes come from how the
// resolver reports each failure.
TEST(Bootstrap, ClassesOfTheSystemResolversFailures) {
  struct Case {
    std::string name;
    fakedns::Script script;
    std::chrono::milliseconds budget;
    std::string cls;
  };
  const Case cases[] = {
      {"silence until the deadline", [](const fakedns::Query&) { return fakedns::Silence(); },
       300ms, "timeout"},
      {"NXDOMAIN",
       [](const fakedns::Query& q) { return fakedns::Send(fakedns::Reply(q, {.rcode = 3})); }, 20s,
       "nxdomain"},
      {"SERVFAIL",
       [](const fakedns::Query& q) { return fakedns::Send(fakedns::Reply(q, {.rcode = 2})); }, 20s,
       "servfail"},
      {"REFUSED",
       [](const fakedns::Query& q) { return fakedns::Send(fakedns::Reply(q, {.rcode = 5})); }, 20s,
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::unique_ptr<fakedns::Server>> dns = fakedns::Server::Start(tc.script);
    ASSERT_TRUE(dns) << dns.error().Message();
    auto system = std::make_shared<net::SystemResolver>();
    const std::string servers[] = {(*dns)->Addr().ToString()};
    ASSERT_FALSE(system->SetServers(servers));
    const Env env{.guard = HostGuard(), .resolver = netguard::PublicNames(system)};
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), tc.budget);
    Resolution res = Resolve(c, env, "dns.example", "");
    ASSERT_TRUE(res.err);
    ASSERT_NE(res.boot, nullptr);
    proto::EncDNSResult r = NewResult("dns.example", 853);
    EXPECT_EQ(res.boot->Failed(r, res.err), !tc.cls.empty()) << res.err.Message();
    EXPECT_EQ(r.bootstrap_class, tc.cls) << res.err.Message();
    EXPECT_TRUE(r.bootstrap_ips.empty());
    EXPECT_GE((*dns)->Count(), 1);
  }
}

TEST(Bootstrap, ClassAfterTheFirstConnection) {
  const Error refused = errors::New("dial tcp: connection refused");
  auto [cancelled, cancel] = ctx::WithCancel(ctx::Background());
  cancel();
  auto [expired, stop] = ctx::WithTimeout(ctx::Background(), 0ns);
  expired.WaitDone();
  struct Case {
    std::string name;
    const ctx::Context& c;
    bool verified;
    Error err;
    std::string cls;
  };
  const ctx::Context background;
  const Case cases[] = {
      {"verified", background, true, {}, "expected"},
      {"verified, a later failure", background, true, refused, "expected"},
      {"failed", background, false, refused, "unexpected_public"},
      {"the task's deadline", expired, false, errors::Wrap(ctx::DeadlineExceeded, "read"),
       "unexpected_public"},
      {"the task cancelled", cancelled, false, errors::Wrap(ctx::Canceled, "read"), ""},
      {"a guard refusal", background, false,
       netguard::Blocked("", *netip::ParseAddr("10.0.0.1"), "private"), ""},
      {"HTTP/2 refused", background, false, ErrNoH2, ""},
      {"no error, not verified", background, false, {}, ""},
  };
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back("192.0.2." + std::to_string(i));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto resolver = std::make_shared<FakeResolver>();
    resolver->names["dns.example"] = Addrs(nine);
    Bootstrap boot(resolver, testutil::LoopbackOnly());
    proto::EncDNSResult r = NewResult("dns.example", 853);
    boot.Connected(tc.c, r, tc.verified, tc.err);
    EXPECT_EQ(r.bootstrap_class, "") << "no lookup, no class";
    ASSERT_TRUE(boot.LookupNetIP(ctx::Background(), "ip", "dns.example"));
    boot.Connected(tc.c, r, tc.verified, tc.err);
    EXPECT_EQ(r.bootstrap_class, tc.cls);
    if (tc.cls == "unexpected_public") {
      EXPECT_THAT(r.bootstrap_ips, ElementsAreArray(std::vector(nine.begin(), nine.begin() + 8)));
    } else {
      EXPECT_TRUE(r.bootstrap_ips.empty());
    }
  }
}

class Hook : public testcerts::TLSFixture {
 protected:
  // What a server presenting leaf_ shows the hook; alpn as it chose.
  tls::ConnState State(std::string alpn = "dot") const {
    tls::ConnState s;
    s.version = 0x0304;
    s.version_name = "TLS 1.3";
    s.cipher = "TLS_AES_128_GCM_SHA256";
    s.alpn = std::move(alpn);
    s.peer_chain = {leaf_.cert.DER()};
    return s;
  }
};

TEST_F(Hook, TheFirstHandshakeIsRecordedAndABadChainRefused) {
  Session s(std::chrono::steady_clock::now());
  Error err = s.OnHandshake(State(), "other.example", roots_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(s.Verified());
  std::optional<proto::EncDNSTLS> summary = s.TLS();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->verify_error, "name_mismatch");
  EXPECT_FALSE(summary->verified);
  EXPECT_EQ(summary->version, "TLS 1.3");
  EXPECT_EQ(summary->alpn, "dot");
  EXPECT_FALSE(summary->leaf_spki.empty());
  ASSERT_EQ(summary->certs.size(), 1u);

  // A second connection that verifies changes nothing recorded.
  EXPECT_FALSE(s.OnHandshake(State(), "localhost", roots_));
  EXPECT_FALSE(s.Verified());
  EXPECT_EQ(s.TLS(), summary);

  s.Enter(core::kPhaseTLS);
  const core::Explained e =
      core::Explain(ctx::Background(), s.Failure(errors::New("tls: x")), proto::kCodeDNSFailed);
  EXPECT_EQ(e.code, proto::kCodeTLSFailed);
  EXPECT_EQ(e.reason, core::kReasonTLSCertInvalid);
}

TEST_F(Hook, OnlyHTTP2WillDo) {
  Session s(std::chrono::steady_clock::now());
  s.SetH2Only(true);
  EXPECT_TRUE(errors::Is(s.OnHandshake(State("http/1.1"), "localhost", roots_), ErrNoH2));
  EXPECT_TRUE(s.Verified()) << "the chain itself was fine";
  const Error err = s.Failure(errors::New("tls: handshake aborted"));
  EXPECT_EQ(err.Message(), "server does not support HTTP/2");
  const core::Explained e = core::Explain(ctx::Background(), err, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.code, proto::kCodeHTTPFailed);
  EXPECT_EQ(e.reason, proto::FailReason{});

  Session h2(std::chrono::steady_clock::now());
  h2.SetH2Only(true);
  EXPECT_FALSE(h2.OnHandshake(State("h2"), "localhost", roots_));
}

TEST(Session, PhasesAndMarks) {
  Session s(std::chrono::steady_clock::now());
  EXPECT_EQ(s.Stage(), core::kPhaseNone);
  s.Advance(core::kPhaseConnect, core::kPhaseTLS);
  EXPECT_EQ(s.Stage(), core::kPhaseNone) << "advances only from the given phase";
  s.Enter(core::kPhaseConnect);
  EXPECT_EQ(core::PhaseOf(s.Failure(errors::New("dial"))), core::kPhaseConnect);
  s.Advance(core::kPhaseConnect, core::kPhaseTLS);
  EXPECT_EQ(core::PhaseOf(s.Failure(errors::New("handshake"))), core::kPhaseTLS);
  EXPECT_EQ(core::PhaseOf(Session(Time{}).Failure(errors::New("x"))), core::kPhaseNone);

  EXPECT_EQ(s.Get(Session::Mark::kConnStart), Time{});
  s.MarkNow(Session::Mark::kConnStart);
  const Time first = s.Get(Session::Mark::kConnStart);
  EXPECT_NE(first, Time{});
  s.MarkNow(Session::Mark::kConnStart);
  EXPECT_EQ(s.Get(Session::Mark::kConnStart), first) << "the first mark wins";
}

TEST(Timing, SpansAndTheRecord) {
  const Time t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Span(t0, t0 + 1234567ns), 1.234);
  EXPECT_EQ(Span(t0, t0 - 1ms), 0);
  EXPECT_EQ(Span(Time{}, t0), 0);
  EXPECT_EQ(Span(t0, Time{}), 0);

  // Marks unset stay 0; the ready mark is the connection's end without a TLS handshake.
  Session s(t0 - 5ms);
  s.MarkNow(Session::Mark::kConnStart);
  s.MarkNow(Session::Mark::kConnDone);
  const Time conn_done = s.Get(Session::Mark::kConnDone);
  proto::EncDNSResult r;
  s.Fill(r, t0 - 4ms, conn_done + 3ms, conn_done + 4ms);
  EXPECT_EQ(r.timing.dns_ms, 1);
  EXPECT_EQ(r.timing.tls_ms, 0);
  EXPECT_EQ(r.timing.first_query_ms, 3);
  EXPECT_EQ(r.timing.cold_ms, Span(s.Get(Session::Mark::kConnStart), conn_done + 3ms));
  EXPECT_EQ(r.timing.total_ms, Span(t0 - 5ms, conn_done + 4ms));
  EXPECT_FALSE(r.tls);
}

TEST(Timing, LaterDeadline) {
  const Time start = std::chrono::steady_clock::now();
  EXPECT_EQ(LaterDeadline(ctx::Background(), start), std::nullopt);
  struct Case {
    std::chrono::milliseconds budget, reserve;
  };
  for (const Case& tc : {Case{2000ms, 200ms}, Case{10000ms, 250ms}, Case{1000ms, 100ms}}) {
    auto [c, cancel] = ctx::WithDeadline(ctx::Background(), start + tc.budget);
    EXPECT_EQ(LaterDeadline(c, start), start + tc.budget - tc.reserve) << tc.budget.count();
  }
}

TEST(Texts, HostsAndAddresses) {
  EXPECT_TRUE(IsIP("192.0.2.1"));
  EXPECT_TRUE(IsIP("[2001:db8::1]"));
  EXPECT_TRUE(IsIP("2001:db8::1"));
  EXPECT_FALSE(IsIP("dns.example"));
  EXPECT_FALSE(IsIP("[dns.example]"));
  EXPECT_THAT(AnswerIPs(Addrs({"::ffff:192.0.2.1", "2001:db8::1"})),
              ElementsAre("192.0.2.1", "2001:db8::1"));
}

}  // namespace
}  // namespace velmar::encdnsprobe
