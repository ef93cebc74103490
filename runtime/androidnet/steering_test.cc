// The resolver steering: what each lookup is given by the monitor, and real lookups through it
// against name servers inside a network namespace made here (the addresses look public; only the
// namespace keeps the queries on this machine).
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "runtime/androidnet/monitor.h"
#include "runtime/androidnet/monitor_testing.h"
#include "testing/dnslab/dnslab.h"
#include "testing/dnslab/steer_fixture.h"
#include "testing/netlab/netlab.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::androidnet {
namespace {

using namespace std::chrono_literals;
using testutil::Report;
using testutil::ReportNet;

// Dereferences the parse result without a check, so pass only well-formed "address:port" literals.
netip::AddrPort AP(std::string_view s) { return *netip::ParseAddrPort(s); }

// Keeps the order of the servers, so a comparison of the result also checks which server is asked
// first.
std::vector<std::string> Texts(const std::vector<netip::AddrPort>& v) {
  std::vector<std::string> out;
  for (const netip::AddrPort& a : v) out.push_back(a.ToString());
  return out;
}

// A monitor whose every report is *report.
struct Fixture {
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>();
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  // The dumpsys function below shares this string: a test assigns to *report and the monitor sees
  // the new text at its next refresh, not before.
  std::shared_ptr<std::string> report = std::make_shared<std::string>(Report({}));
  std::shared_ptr<Monitor> m;

  Fixture() {
    Options o;
    // Captures the shared string and not the Fixture, so a monitor that lives longer than its
    // fixture still reads valid memory.
    o.dumpsys = [r = report](const ctx::Context&) -> Result<std::string> { return *r; };
    // The same answer at every call, so the monitor sees no change of fingerprint even when a test
    // swaps the report.
    o.fingerprint = [] { return std::string("wlan0"); };
    o.exists = [](std::string_view) { return true; };
    o.log = testutil::MemoryLogger(logs);
    o.clock = clk;
    m = Monitor::New(std::move(o));
  }

  // Counts whole log lines by the exact wording of the message. A reworded warning in the monitor
  // makes this 0, so the two texts must change together.
  std::size_t Warnings() const {
    std::size_t n = 0;
    for (const std::string& l : logs->Lines()) {
      if (l.find("msg=\"the phone's network names no DNS server: the agent's own lookups use "
                 "the public fallback\"") != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
};

TEST(SystemDNS, FirstServerOnPort53) {
  struct Case {
    const char* name;
    std::optional<ReportNet> net;  // none: the phone has no default network
    std::string want;              // empty: ErrNoDNS
  };
  const Case cases[] = {
      {"two servers", ReportNet{.dns = {"10.0.0.1", "10.0.0.2"}}, "10.0.0.1:53"},
      {"IPv6 first", ReportNet{.dns = {"2001:db8::53", "10.0.0.2"}}, "[2001:db8::53]:53"},
      {"names none", ReportNet{.dns = {}}, ""},
      {"no network", std::nullopt, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new monitor for each case, so no servers learned from an earlier report can answer for
    // this one.
    Fixture f;
    *f.report = tc.net ? Report(*tc.net) : testutil::NoDefaultReport();
    (void)f.m->Refresh(ctx::Background());
    Result<netip::AddrPort> got = f.m->SystemDNS();
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrNoDNS));
      EXPECT_EQ(got.error().Message(), "androidnet: the default network has no DNS server");
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ToString(), tc.want);
    }
  }
  // Nothing calls Refresh here, so the report is never read and the monitor has no server to give.
  Fixture before;
  EXPECT_FALSE(before.m->SystemDNS()) << "before the first refresh";
}

TEST(SteerResolver, ServersOfEachLookup) {
  struct Case {
    const char* name;
    std::optional<ReportNet> net;
    bool with_fallback;
    std::vector<std::string> want;  // empty: ErrNoDNS
    std::uint64_t fallbacks;        // counted by this one lookup
  };
  // The expected texts show the rules: port 53 is added to each server, an IPv6 zone is kept
  // inside the brackets, and the fallback list replaces the phone's servers only when there are
  // none. A lookup that ends in ErrNoDNS counts no fallback.
  const Case cases[] = {
      {"the phone's servers in order",
       ReportNet{.dns = {"192.168.1.1", "8.8.8.8"}},
       true,
       {"192.168.1.1:53", "8.8.8.8:53"},
       0},
      {"one server", ReportNet{.dns = {"192.168.1.1"}}, false, {"192.168.1.1:53"}, 0},
      {"zoned server", ReportNet{.dns = {"fe80::53%wlan0"}}, false, {"[fe80::53%wlan0]:53"}, 0},
      {"no network, fallback", std::nullopt, true, {"223.5.5.5:53", "1.1.1.1:53"}, 1},
      {"no server, fallback", ReportNet{.dns = {}}, true, {"223.5.5.5:53", "1.1.1.1:53"}, 1},
      {"no network, no fallback", std::nullopt, false, {}, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    *f.report = tc.net ? Report(*tc.net) : testutil::NoDefaultReport();
    (void)f.m->Refresh(ctx::Background());
    // An empty list means no fallback: the lookup then gets ErrNoDNS instead of public servers.
    std::shared_ptr<const net::Steer> steer =
        f.m->SteerResolver(tc.with_fallback ? FallbackDNS() : std::vector<netip::AddrPort>{});
    // Asks for the server list directly, as a resolver would before a lookup; no query is sent.
    Result<std::vector<netip::AddrPort>> got = steer->servers();
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrNoDNS));
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Texts(*got), tc.want);
    }
    EXPECT_EQ(f.m->GetStats().fallbacks, tc.fallbacks);
    // Warnings and fallbacks agree only because each fixture makes a single lookup. Over several
    // lookups they differ, as the next test shows.
    EXPECT_EQ(f.Warnings(), tc.fallbacks);
  }
}

TEST(SteerResolver, FallbackWarnsOnceInTenMinutesAndCountsEveryUse) {
  Fixture f;
  *f.report = testutil::NoDefaultReport();
  (void)f.m->Refresh(ctx::Background());
  std::shared_ptr<const net::Steer> steer = f.m->SteerResolver(FallbackDNS());
  struct Case {
    std::chrono::nanoseconds advance;  // before the lookup
    std::size_t warnings;              // so far
  };
  // The lookups fall at 0, 1, 541, 599, 600, 1199 and 1200 s. Warnings come at 0, 600 and 1200 s;
  // 599 and 1199 s are one second short. The ten minutes run from the last warning, not the last
  // lookup: at 600 s the previous lookup was only 1 s ago.
  const Case cases[] = {{0s, 1}, {1s, 1}, {9min, 1}, {58s, 1}, {1s, 2}, {599s, 2}, {1s, 3}};
  std::uint64_t n = 0;
  for (const Case& tc : cases) {
    f.clk->Advance(tc.advance);
    // Each call of servers() stands for one lookup, so n must grow by one with it.
    ASSERT_TRUE(steer->servers());
    ++n;
    EXPECT_EQ(f.Warnings(), tc.warnings) << "lookup " << n;
    EXPECT_EQ(f.m->GetStats().fallbacks, n);
  }
  EXPECT_TRUE(
      f.logs->Has({"level=WARN", "servers=\"[223.5.5.5:53 1.1.1.1:53]\"", "fallback_lookups=1"}))
      << f.logs->Lines()[0];
  // The third warning comes with the seventh lookup and carries the total, so lookups that passed
  // without a warning are still accounted for in the log.
  EXPECT_TRUE(f.logs->Has({"fallback_lookups=7"}));
}

TEST(SteerResolver, HoldsTheMonitorWeakly) {
  // Declared outside the block so that both steers outlive the fixture and its pointer to the
  // monitor.
  std::shared_ptr<const net::Steer> with, without;
  {
    Fixture f;
    with = f.m->SteerResolver(FallbackDNS());
    without = f.m->SteerResolver({});
  }
  // With the monitor gone, the servers come from the fallback list that the steer itself keeps.
  Result<std::vector<netip::AddrPort>> got = with->servers();
  ASSERT_TRUE(got);
  EXPECT_EQ(Texts(*got), (std::vector<std::string>{"223.5.5.5:53", "1.1.1.1:53"}));
  // Without a fallback list the result is the same error as from a living monitor that knows no
  // server.
  EXPECT_TRUE(errors::Is(without->servers().error(), ErrNoDNS));
  // Passes if the call returns: a time-out reported after the monitor's end must not reach for it.
  with->on_timeout();  // nothing to tell
}

// Lookups through the monitor's steering against the servers of dnslab::SteerLab.
class SteeredLookups : public dnslab::SteerLabTest {};

TEST_F(SteeredLookups, FollowThePhonesServers) {
  struct Case {
    const char* name;
    std::vector<std::string> dns;  // of the phone's network
    std::string want;              // which.test's address: who answered
    bool refresh;                  // a time-out asked for an early refresh
  };
  const Case cases[] = {
      {"first answers", {"192.0.2.1", "192.0.2.2"}, "10.0.0.1", false},
      {"first silent: the second answers, one refresh",
       {"192.0.2.9", "192.0.2.2"},
       "10.0.0.2",
       true},
      {"one server", {"192.0.2.2"}, "10.0.0.2", false},
      {"first refuses: no refresh", {"192.0.2.3", "192.0.2.1"}, "10.0.0.1", false},
      {"zoned server on a veth", {"fe80::53%va"}, "10.0.0.53", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    *f.report = Report({.dns = tc.dns});
    auto [loop_ctx, stop] = ctx::WithCancel(ctx::Background());
    // The thread takes its own copies of the monitor pointer and the context, so it depends on no
    // local of this iteration.
    std::jthread loop([m = f.m, c = loop_ctx] { m->Run(c); });
    // The loop refreshes on its own thread. Without waiting for it here, the count below and the
    // lookup could come before the monitor has read the report.
    ASSERT_TRUE(testutil::Settle(*f.clk));
    ASSERT_EQ(f.m->GetStats().refreshes, 1u);

    std::shared_ptr<net::SystemResolver> r = f.m->Resolver();
    // This deadline is not tied to f.clk, which stands still during the lookup; the time-out of a
    // silent server therefore passes without moving the monitor's loop.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = r->LookupNetIP(c, "ip4", "which.test");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().ToString(), tc.want);
    if (tc.refresh) {
      // The loop now waits out retry_after (10 s) since its refresh at the start.
      ASSERT_TRUE(testutil::AwaitNextWake(*f.clk, 10s));
      f.clk->Advance(10s);
      // The second refresh also happens on the loop's thread, so it must settle before the count
      // is read.
      ASSERT_TRUE(testutil::Settle(*f.clk));
      EXPECT_EQ(f.m->GetStats().refreshes, 2u);
    } else {
      // An early refresh would have changed the loop's next wake. Finding the first tick still 3 s
      // away shows that neither an answer nor a refusal asked for one.
      EXPECT_EQ(f.clk->UntilNextWake(), 3s) << "still waiting for its first tick";
      EXPECT_EQ(f.m->GetStats().refreshes, 1u);
    }
    // Must come before the end of the iteration, where the jthread joins. The lambda takes no
    // stop_token, so only this cancel tells Run to return.
    stop();
  }
}

TEST_F(SteeredLookups, NoNetworkFallbackForTheAgentNoneForProbes) {
  Fixture f;
  *f.report = testutil::NoDefaultReport();
  (void)f.m->Refresh(ctx::Background());
  // A resolver apart from the monitor's own, since the two differ in steering: this one gets the
  // public fallback, the one from Resolver() gets none.
  net::SystemResolver agent;
  agent.SetSteer(f.m->SteerResolver(FallbackDNS()));
  // The fake clock does not move between the two lookups, so both count as fallbacks but only the
  // first one warns.
  for (int i = 0; i < 2; ++i) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = agent.LookupNetIP(c, "ip4", "which.test");
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().ToString(), "10.0.0.5") << "223.5.5.5 answers";
  }
  EXPECT_EQ(f.Warnings(), 1u);
  EXPECT_EQ(f.m->GetStats().fallbacks, 2u);

  std::shared_ptr<net::SystemResolver> probes = f.m->Resolver();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::vector<netip::Addr>> got = probes->LookupNetIP(c, "ip4", "which.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNoDNS));
  // The full text shows that the steering's error reaches the caller inside the usual lookup
  // error, with its cause still found by errors::Is above.
  EXPECT_EQ(got.error().Message(),
            "lookup which.test: dial udp: androidnet: the default network has no DNS server");
  EXPECT_EQ(f.m->GetStats().fallbacks, 2u) << "the probes' lookups never fall back";

  // The phone names a server again: the agent's lookups follow it at once.
  *f.report = Report({.dns = {"192.0.2.2"}});
  // Refresh returns an error, so false means success. It must succeed here, or the lookup below
  // would still see a phone without a network.
  ASSERT_FALSE(f.m->Refresh(ctx::Background()));
  auto [c2, cancel2] = ctx::WithTimeout(ctx::Background(), 60s);
  // The steer set at the start is still in use: it asks the monitor at each lookup, so the new
  // server takes over without another SetSteer.
  Result<std::vector<netip::Addr>> back = agent.LookupNetIP(c2, "ip4", "which.test");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->front().ToString(), "10.0.0.2");
}

TEST_F(SteeredLookups, DialForTestRedirects) {
  Fixture f;
  *f.report = Report({.dns = {"192.0.2.77"}});  // nothing listens there
  ASSERT_FALSE(f.m->Refresh(ctx::Background()));
  // The hook is given the server chosen by the steering and returns the address to query instead.
  // Servers it does not know pass through unchanged.
  f.m->SetDialForTest([](std::string_view, const netip::AddrPort& server) {
    return server == AP("192.0.2.77:53") ? AP("1.1.1.1:53") : server;
  });
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::vector<netip::Addr>> got = f.m->Resolver()->LookupNetIP(c, "ip4", "which.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->front().ToString(), "10.0.0.6");
}

}  // namespace
}  // namespace velmar::androidnet
