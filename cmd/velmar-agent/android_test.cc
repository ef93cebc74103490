// The Android start-up over a fake connectivity report and fake properties: netinfo's output,
// the network type, the probe engine's options (the guard, "dns_failed" without phone DNS), the
// emulator flag and the steering of the process-wide resolver, which ends with the run.
#include "cmd/velmar-agent/android.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "base/net/resolver.h"
#include "netguard/rules.h"
#include "probe/probe_test_util.h"
#include "runtime/androidnet/monitor_testing.h"
#include "testing/dnslab/dnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::cmd {
namespace {

using androidnet::testutil::Report;
using androidnet::testutil::ReportNet;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using ReportFunc = std::function<Result<std::string>(const ctx::Context&)>;

// The context is ignored and each call gives a copy of the same stored result, so a case can feed
// in a report or a failure without running a tool.
ReportFunc Fixed(Result<std::string> r) {
  return [r](const ctx::Context&) { return r; };
}

// A stream that keeps what is written to it.
class Captured {
 public:
  // open_memstream keeps the addresses of buf_ and len_ and writes through them later. Both are
  // declared before f_, so their initializers have already run when the stream opens and cannot
  // overwrite what it stores there.
  Captured() : f_(::open_memstream(&buf_, &len_)) {}
  // The stream is closed before the buffer is freed, because fclose may still write to the buffer
  // and update buf_. The buffer itself belongs to the caller of open_memstream, hence the free.
  ~Captured() {
    if (f_ != nullptr) std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* F() const { return f_; }
  std::string Text() {
    // buf_ and len_ are only up to date after a flush or a close. Without this the text could miss
    // what was printed last.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_;
};

// A and P dereference the parse result without a check, so they are only for literals known to be
// well formed.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }
netip::Prefix P(std::string_view s) { return *netip::ParsePrefix(s); }

TEST(NetinfoWithTest, OutputAndStatusForEachReport) {
  struct Case {
    std::string name;
    Result<std::string> report;
    int status;
    std::string out;
    std::string err_prefix;  // the start of standard error; empty: nothing there
  };
  // Fields that a case leaves out take the defaults of Report: the first case names none and still
  // expects wifi, wlan0 and two servers. Where the status is 4, standard output must stay empty
  // and only standard error has text.
  const Case cases[] = {
      {"wifi, two servers", Report({}), 0, "transport=wifi interface=wlan0 dns=2 nat64=no\n", ""},
      {"cellular with NAT64",
       Report({.iface = "rmnet_data1",
               .dns = {"2001:db8:4::53"},
               .transports = "CELLULAR",
               .nat64 = "64:ff9b::/96"}),
       0, "transport=cellular interface=rmnet_data1 dns=1 nat64=yes\n", ""},
      {"no server", Report({.dns = {}}), 0, "transport=wifi interface=wlan0 dns=0 nat64=no\n", ""},
      {"no default network", androidnet::testutil::NoDefaultReport(), 3, "transport=none\n", ""},
      {"unparseable", std::string("nothing a parser knows\n"), 4, "",
       "androidnet: unrecognized dumpsys connectivity output: "},
      {"tool failed", Fail(errors::New("proc: exit status 1")), 4, "",
       "androidnet: /system/bin/dumpsys connectivity: proc: exit status 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out, err;
    EXPECT_EQ(NetinfoWith(Fixed(c.report), out.F(), err.F()), c.status);
    EXPECT_EQ(out.Text(), c.out);
    if (c.err_prefix.empty()) {
      EXPECT_EQ(err.Text(), "");
    } else {
      EXPECT_THAT(err.Text(), StartsWith(c.err_prefix));
      // This check and the next together demand exactly one line: the text ends in a newline, and
      // the first newline is also the last character. For "a\nb\n" the first newline is at 1 but
      // the size less one is 3, so it would fail.
      EXPECT_EQ(err.Text().back(), '\n');
      EXPECT_EQ(err.Text().find('\n'), err.Text().size() - 1) << "one line";
    }
  }
}

// This host has no dumpsys: the command reports why and gives 4.
TEST(NetinfoWithTest, OffAndroidTheSystemToolCannotRun) {
  Captured out, err;
  // A null report selects the system's dumpsys. Only the start of the message is compared, since
  // the cause after it depends on the host.
  EXPECT_EQ(NetinfoWith(nullptr, out.F(), err.F()), 4);
  EXPECT_EQ(out.Text(), "");
  EXPECT_THAT(err.Text(), StartsWith("androidnet: /system/bin/dumpsys connectivity: "));
}

// A monitor over a report that the test changes; interfaces always exist.
struct Phone {
  // Held by pointer so that the monitor's dumpsys function and the test share one value: assigning
  // to *report changes what the next refresh reads. It starts as a failure, so no network is known
  // until a test sets one.
  std::shared_ptr<Result<std::string>> report =
      std::make_shared<Result<std::string>>(Fail(errors::New("proc: not yet")));
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  std::shared_ptr<androidnet::Monitor> m;

  // Each call builds fresh options over the same report and log sink, so a test can give them to
  // AndroidRun::Start for a second monitor beside m. The lambda holds its own reference to the
  // report. The constant fingerprint means that the interfaces never appear to change.
  androidnet::Options Opts() const {
    androidnet::Options o;
    o.dumpsys = [r = report](const ctx::Context&) { return *r; };
    o.fingerprint = [] { return std::string("wlan0"); };
    o.exists = [](std::string_view) { return true; };
    o.log = androidnet::testutil::MemoryLogger(logs);
    return o;
  }
  // The member initializers of report and logs run before this body, and Opts needs both.
  Phone() { m = androidnet::Monitor::New(Opts()); }
  // Refreshes at once, so the caller sees the new state on its next line. The error is dropped
  // because a failing report is a state that tests set on purpose.
  void Set(Result<std::string> r) {
    *report = std::move(r);
    (void)m->Refresh(ctx::Background());
  }
};

TEST(AndroidNetTypeTest, TransportOfTheCurrentNetworkElseOther) {
  Phone p;
  // Made once, before any refresh. The changing answers below therefore show that the function
  // asks the monitor on each call and keeps no value of its own.
  std::function<std::string()> net_type = AndroidNetType(p.m);
  EXPECT_EQ(net_type(), "other") << "before any refresh";
  p.Set(Fail(errors::New("proc: exit status 1")));
  EXPECT_EQ(net_type(), "other") << "after a failed first refresh";
  // VPN is a known default network and still gives "other", so that word does not by itself mean
  // that no network is known.
  const std::pair<std::string, std::string> cases[] = {
      {"WIFI", "wifi"}, {"CELLULAR", "cellular"}, {"ETHERNET", "ethernet"}, {"VPN", "other"}};
  for (const auto& [transports, want] : cases) {
    p.Set(Report({.transports = transports}));
    EXPECT_EQ(net_type(), want) << transports;
  }
  p.Set(androidnet::testutil::NoDefaultReport());
  EXPECT_EQ(net_type(), "other") << "no default network";
}

TEST(AndroidProbeOptionsTest, NoMonitorLeavesEveryOptionEmpty) {
  probe::Options o = AndroidProbeOptions(nullptr);
  EXPECT_FALSE(o.resolver);
  EXPECT_FALSE(o.system_dns);
  EXPECT_FALSE(o.local_nets);
  EXPECT_FALSE(o.caps);
}

TEST(AndroidProbeOptionsTest, SystemDNSIsTheFirstServerOfTheCurrentNetwork) {
  Phone p;
  // The loader returns empty local networks, which keeps the host's route tables out of the test.
  probe::Options o = AndroidProbeOptions(p.m, [] { return Result<netguard::LocalNets>(); });
  ASSERT_TRUE(o.system_dns);
  EXPECT_TRUE(errors::Is(o.system_dns().error(), androidnet::ErrNoDNS)) << "none known yet";
  p.Set(Report({.dns = {"10.0.0.1", "10.0.0.2"}}));
  Result<netip::AddrPort> got = o.system_dns();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ToString(), "10.0.0.1:53");
  p.Set(Report({.dns = {}}));
  EXPECT_TRUE(errors::Is(o.system_dns().error(), androidnet::ErrNoDNS)) << "a network without";
}

// The reason a guard over the options' local networks gives addr; "" when it is allowed.
std::string GuardVerdict(const probe::Options& o, std::string_view addr) {
  // A new guard is built for each verdict, so nothing that an earlier guard loaded can carry over
  // after the phone's network changes.
  Result<std::shared_ptr<netguard::Guard>> g = netguard::New({}, nullptr, o.local_nets);
  if (!g) return "no guard: " + g.error().Message();
  Error err = (*g)->Check(A(addr));
  if (!err) return "";
  // As gives null for an error of another type. The text returned then matches no expected reason,
  // so the test fails and shows the message.
  const netguard::BlockedError* b = errors::As<netguard::BlockedError>(err);
  return b ? b->reason : "not a BlockedError: " + err.Message();
}

TEST(AndroidProbeOptionsTest, TheNetworksNAT64PrefixReachesTheGuard) {
  Phone p;
  // Each field has one entry, so the test can tell that adding the phone's prefix leaves the
  // prefixes and gateways alone and keeps the NAT64 entry already there.
  const netguard::LocalNets host{
      .prefixes = {P("192.0.2.0/24")}, .gateways = {A("192.0.2.1")}, .nat64 = {P("2a00:9::/96")}};
  probe::Options o = AndroidProbeOptions(p.m, [host] { return Result<netguard::LocalNets>(host); });
  ASSERT_TRUE(o.local_nets);
  // 10.0.0.1 inside a network-specific prefix, which the fixed rules do not know.
  const std::string embedded = "2a00:1:64::a00:1";
  EXPECT_EQ(o.local_nets()->nat64, host.nat64) << "no network known";
  EXPECT_EQ(GuardVerdict(o, embedded), "");

  p.Set(Report({.iface = "rmnet_data1",
                .dns = {"2001:db8:4::53"},
                .transports = "CELLULAR",
                .nat64 = "2a00:1:64::/96"}));
  Result<netguard::LocalNets> nets = o.local_nets();
  ASSERT_TRUE(nets);
  EXPECT_EQ(nets->prefixes, host.prefixes);
  EXPECT_EQ(nets->gateways, host.gateways);
  EXPECT_EQ(nets->nat64, (std::vector<netip::Prefix>{P("2a00:9::/96"), P("2a00:1:64::/96")}))
      << "added at the end";
  EXPECT_EQ(GuardVerdict(o, embedded), "nat64_embedded");
  EXPECT_EQ(GuardVerdict(o, "2a00:1:64::101:101"), "") << "a public address inside it";

  // The same function now gives the host's list alone, so the prefix added before was not kept
  // from one call to the next.
  p.Set(Report({}));
  EXPECT_EQ(o.local_nets()->nat64, host.nat64) << "a network without NAT64";
}

TEST(AndroidProbeOptionsTest, ALoaderFailureIsGivenUnchanged) {
  Phone p;
  // The current network has a NAT64 prefix, so there is something to add when the loader fails,
  // and the failure must still come through.
  p.Set(Report({.transports = "CELLULAR", .nat64 = "2a00:1:64::/96"}));
  const Error broken = errors::New("netguard: route tables unreadable");
  probe::Options o =
      AndroidProbeOptions(p.m, [broken] { return Result<netguard::LocalNets>(Fail(broken)); });
  Result<netguard::LocalNets> nets = o.local_nets();
  ASSERT_FALSE(nets);
  EXPECT_TRUE(errors::Is(nets.error(), broken));
  // Is would also accept a wrapped error; the equal message shows that no text was put around it.
  EXPECT_EQ(nets.error().Message(), broken.Message());
}

// A probe's lookup while the phone names no DNS server fails as a DNS failure and never goes to
// the public fallback. The entry looks up the target with the resolver the executor hands it.
TEST(AndroidProbeOptionsTest, NoPhoneDNSIsADNSFailure) {
  Phone p;
  p.Set(Report({.dns = {}}));
  probe::Options o = AndroidProbeOptions(p.m, [] {
    return Result<netguard::LocalNets>(netguard::LocalNets{.prefixes = {P("192.0.2.0/24")}});
  });
  o.caps = probe::testutil::AllCaps();
  o.entries_for_test = {
      {probe::testutil::KeyOf(proto::kKindDNS), [](const ctx::Context& c, const probe::Call& call) {
         Result<std::vector<netip::Addr>> got = call.resolver->LookupNetIP(c, "ip", "example.com");
         // The lookup's error is passed on as it is, so the code in the final result is the
         // executor's own reading of it.
         return probe::Outcome{.data = {}, .err = got ? Error() : got.error()};
       }}};
  std::shared_ptr<probe::Executor> x = probe::New(std::move(o));
  proto::Task task = probe::testutil::MakeTask(proto::kKindDNS, R"({"name":"example.com"})");
  ASSERT_EQ(x->Check(task, proto::NodeConfig{}).code.value, "");
  proto::Result r = x->Run(ctx::Background(), task, proto::NodeConfig{}, probe::Emit());
  EXPECT_EQ(r.status.value, "failed");
  EXPECT_EQ(r.code.value, "dns_failed");
  // The code alone could also come from a fallback lookup that failed. The zero counter shows that
  // the fallback was not tried.
  EXPECT_EQ(p.m->GetStats().fallbacks, 0u);
}

// Start-up with the properties given: the flag, and the warning only for an emulator or for
// properties that cannot be read.
TEST(AndroidRunTest, EmulatorFlagAndItsWarnings) {
  const std::string emulator_warning =
      "this Android build describes itself as an emulator; the center only records that: the "
      "node's type and rate follow the class of the network (ASN) of its address, as for every "
      "node";
  const std::string unread_warning =
      "cannot read the Android properties; hello will not say whether this is an emulator";
  struct Case {
    std::string name;
    Result<androidnet::Props> props;
    std::optional<bool> want;
    std::string warning;  // empty: neither
  };
  // ro.kernel.qemu counts by its value: 1 gives true and 0 gives false. An empty set of properties
  // was still read, so it gives false, while a failed read leaves the flag absent.
  const Case cases[] = {
      {"qemu", androidnet::Props{{"ro.kernel.qemu", "1"}}, true, emulator_warning},
      {"redroid", androidnet::Props{{"ro.boot.redroid_gpu", "x"}}, true, emulator_warning},
      {"a phone", androidnet::Props{{"ro.kernel.qemu", "0"}, {"ro.hardware", "qcom"}}, false, ""},
      {"none at all", androidnet::Props{}, false, ""},
      {"unreadable", Fail(errors::New("proc: exit status 1")), std::nullopt, unread_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Phone p;
    *p.report = Report({});
    // The report was assigned directly and not through Set, so nothing has been refreshed yet. The
    // network found below comes from the refresh that Start makes on its own monitor.
    AndroidHooks h;
    h.monitor = p.Opts();
    h.props = [props = c.props](const ctx::Context&) { return props; };
    // A sink apart from p.logs, which the hook's options log to. Finding the monitor's line in
    // this one shows that Start put the run logger in place of the hook's.
    auto logs = std::make_shared<log::MemorySink>();
    std::unique_ptr<AndroidRun> run =
        AndroidRun::Start(ctx::Background(), androidnet::testutil::MemoryLogger(logs), h);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Emulator(), c.want);
    ASSERT_TRUE(run->Monitor());
    ASSERT_TRUE(run->Monitor()->Current()) << "refreshed once at start";
    EXPECT_EQ(run->Monitor()->Current()->interface, "wlan0");
    const std::vector<std::string> lines = logs->Lines();
    for (const std::string& w : {emulator_warning, unread_warning}) {
      bool seen = logs->Has({"level=WARN", w});
      // Both warnings are checked in each case, the expected one for presence and the other for
      // absence. An empty c.warning equals neither, so both must be missing.
      EXPECT_EQ(seen, w == c.warning) << w << "\n" << ::testing::PrintToString(lines);
    }
    if (!c.props) {
      EXPECT_TRUE(logs->Has({unread_warning, "err=\"proc: exit status 1\""}));
    }
    EXPECT_TRUE(logs->Has({"level=INFO", "android default network"}))
        << "the run logger is the monitor's";
  }
}

// The process-wide resolver follows the phone's servers while the run lasts, and its own
// configuration again afterwards: a steer left behind would keep sending lookups to the public
// fallback. Both a phone server and the first fallback answer here, each with its own address.
TEST(AndroidRunTest, SteersTheProcessResolverUntilItEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace";
  tempdir::TempDir dir;
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_FALSE(ns->Ip("addr add 192.0.2.1/32 dev lo"));
  ASSERT_FALSE(ns->Ip("addr add 223.5.5.5/32 dev lo"));
  // Both servers live until the test ends, so they can still answer the lookup made after the run
  // is gone.
  Result<testpeers::Peer> phone =
      dnslab::StartDnsmasq(*ns, "192.0.2.1", {"center.test,10.0.0.1"}, dir.Path("phone.log"));
  ASSERT_TRUE(phone) << phone.error().Message();
  Result<testpeers::Peer> fallback =
      dnslab::StartDnsmasq(*ns, "223.5.5.5", {"center.test,10.0.0.2"}, dir.Path("fallback.log"));
  ASSERT_TRUE(fallback) << fallback.error().Message();

  Phone p;
  *p.report = Report({.dns = {"192.0.2.1"}});
  AndroidHooks h;
  h.monitor = p.Opts();
  h.props = [](const ctx::Context&) { return Result<androidnet::Props>(androidnet::Props{}); };
  // The namespace is entered only for the lookup, since the two server addresses exist only there.
  // The timeout bounds the last lookup, which is expected to get no answer.
  auto lookup = [&] {
    netlab::Enter in(*ns);
    EXPECT_FALSE(in.Err());
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(30));
    return net::DefaultResolver()->LookupNetIP(c, "ip4", "center.test");
  };
  {
    // The inner block ends the run before the second lookup: its destructor is what gives the
    // resolver its own configuration back.
    std::unique_ptr<AndroidRun> run =
        AndroidRun::Start(ctx::Background(), androidnet::testutil::MemoryLogger(p.logs), h);
    Result<std::vector<netip::Addr>> got = lookup();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, std::vector<netip::Addr>{A("10.0.0.1")});
  }
  // The system's configuration names a server that this namespace has no route to.
  Result<std::vector<netip::Addr>> after = lookup();
  // Failure is the wanted result. An address here would mean that the resolver was still steered
  // to one of the two servers.
  EXPECT_FALSE(after) << ::testing::PrintToString(after ? after->size() : 0);
}

}  // namespace
}  // namespace velmar::cmd
