// The system-resolver path against dnsmasq on port 53 of the test's own namespace: its answers
// judged by the real rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/test_env.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::dnsprobe {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Asks a real dnsmasq for one public, one private and one fake-range address, and checks how each
// answer is filtered and marked.
TEST(Dnsmasq, SystemResolver) {
  if (::access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "no dnsmasq (scripts/setup installs it)";
  std::string setgroups;
  // If the file cannot be read the string stays empty, and the test goes on.
  if (std::ifstream("/proc/self/setgroups") >> setgroups; setgroups == "deny") {
    GTEST_SKIP() << "dnsmasq sets its groups, which this user namespace forbids";
  }
  testenv::Lab lab;
  ASSERT_TRUE(lab.Ok());
  tempdir::TempDir dir;
  Result<testpeers::Peer> p = testpeers::Peer::Start({
      .argv = {kDnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts",
               "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
               "--conf-file=/dev/null", "--pid-file=", "--log-facility=-",
               "--address=/pub.zz/93.184.216.34", "--address=/lan.zz/192.168.1.20",
               "--address=/fake.zz/198.18.0.7"},
      .stderr_file = dir.Path("dnsmasq.log"),
  });
  ASSERT_TRUE(p) << p.error().Message();
  netip::AddrPort at(*netip::ParseAddr("127.0.0.1"), 53);
  // Without this wait the first query could leave before dnsmasq has bound its port.
  Error err = p->WaitListening(testpeers::Proto::kUDP, at);
  ASSERT_FALSE(err) << err.Message() << p->Stderr();

  // system_dns points the system-resolver path at dnsmasq, so the host's own resolver settings
  // play no part.
  Env env{.guard = testenv::RealRules(),
          .system_dns = [at]() -> Result<netip::AddrPort> { return at; },
          .timeout = std::chrono::seconds(2)};
  struct Case {
    std::string name;
    std::string rcode;
    std::size_t answers;
    bool blocked;
    bool synthetic;
  };
  const std::vector<Case> cases = {
      {"www.pub.zz", "NOERROR", 1, false, false},
      {"www.lan.zz", "NOERROR", 0, true, false},
      {"www.fake.zz", "NOERROR", 1, false, true},
  };
  for (const Case& c : cases) {
    proto::DNSParams params;
    params.name = c.name;
    params.type = "A";
    // The rx_clock check below needs UDP, because a TCP exchange carries no kernel stamp. No
    // resolver is named, which selects the system one.
    params.transport = "udp";
    Outcome<proto::DNSResult> o = Query(ctx::Background(), env, params);
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message() << p->Stderr();
    EXPECT_EQ(o.record->resolver, "system") << c.name;
    EXPECT_EQ(o.record->rcode, c.rcode) << c.name;
    EXPECT_EQ(o.record->answers.size(), c.answers) << c.name;
    EXPECT_EQ(o.record->answers_blocked, c.blocked) << c.name;
    EXPECT_EQ(o.record->synthetic, c.synthetic) << c.name;
    EXPECT_EQ(o.record->rx_clock, "kernel") << c.name;
  }
}

}  // namespace
}  // namespace velmar::dnsprobe
