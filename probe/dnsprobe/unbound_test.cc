// The DNS kinds against unbound, an independent implementation, so that our client and our fake
// server cannot agree on a mistake. Every instance runs in a namespace of the test's own; those
// that must not recurse have the root zone static.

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

using ::testing::ElementsAre;

// Lets the tests skip, rather than fail, on machines where the binary is absent or not executable.
bool HaveUnbound() { return ::access("/usr/sbin/unbound", X_OK) == 0; }

// An unbound instance listening on addrs:port with the given server and extra clauses.
struct Unbound {
  // Holds an error until the start succeeds. The constructor can report a failure but not end the
  // test, so each test asserts peer before it queries.
  Result<testpeers::Peer> peer = Fail(errors::New("not started"));

  Unbound(const tempdir::TempDir& dir, const std::string& name,
          const std::vector<std::string>& addrs, std::uint16_t port, const std::string& server,
          const std::string& more = "") {
    // The empty username and chroot keep the process under the test's own user with the temporary
    // directory in view, and the empty logfile sends messages to stderr, which Peer keeps for
    // failure texts. Naming only the iterator leaves out DNSSEC validation, which these unsigned
    // zones do not need. The access rule is needed because unbound by default serves loopback
    // clients alone.
    std::string conf = "server:\n  port: " + std::to_string(port) +
                       "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                       "  directory: \"" +
                       dir.Path() +
                       "\"\n  pidfile: \"\"\n"
                       "  use-syslog: no\n  logfile: \"\"\n  num-threads: 1\n"
                       "  module-config: \"iterator\"\n  do-ip6: no\n"
                       "  access-control: 0.0.0.0/0 allow\n";
    for (const std::string& a : addrs) conf += "  interface: " + a + "\n";
    // The order matters: interface lines and server belong to the open "server:" clause, while
    // more begins clauses of its own and so has to come last.
    conf += server + more;
    Result<std::string> path = dir.Write(name + ".conf", conf);
    EXPECT_TRUE(path.has_value());
    peer = testpeers::Peer::Start(
        {.argv = {"/usr/sbin/unbound", "-d", "-c", *path}, .stderr_file = dir.Path(name + ".log")});
    EXPECT_TRUE(peer.has_value()) << peer.error().Message();
    if (!peer) return;
    // Returns once every address listens, so a test can query right away without losing its first
    // packet.
    for (const std::string& a : addrs) {
      Error e =
          peer->WaitListening(testpeers::Proto::kUDP, netip::AddrPort(*netip::ParseAddr(a), port));
      EXPECT_FALSE(e) << e.Message() << peer->Stderr();
    }
  }
};

// Starts on UDP; an empty resolver is meant for traces, which find their own servers.
proto::DNSParams Params(std::string name, std::string type, std::string resolver) {
  proto::DNSParams p;
  p.name = std::move(name);
  p.type = std::move(type);
  p.resolver = std::move(resolver);
  p.transport = "udp";
  return p;
}

TEST(Unbound, LocalData) {
  if (!HaveUnbound()) GTEST_SKIP() << "unbound is not installed";
  testenv::Lab lab;
  ASSERT_TRUE(lab.Ok());
  tempdir::TempDir dir;
  std::uint16_t port = testpeers::FreePort();
  // A static zone answers from local data or with NXDOMAIN and never asks another server, so the
  // static root also covers outside.yy. The TXT entry is wrapped in single quotes because its
  // strings contain double ones.
  std::string data =
      "  local-zone: \".\" static\n  local-zone: \"zz.\" static\n"
      "  local-data: \"a.zz. 60 IN A 192.0.2.1\"\n"
      "  local-data: 't.zz. 60 IN TXT \"one two\" \"three\"'\n"
      "  local-data: \"m.zz. 60 IN MX 10 mx.zz.\"\n";
  for (int i = 0; i < 300; ++i) {
    data += "  local-data: \"many.zz. 60 IN A 10.0." + std::to_string(i / 250) + "." +
            std::to_string(i % 250) + "\"\n";
  }
  Unbound ub(dir, "local", {"127.0.0.1"}, port, data);
  ASSERT_TRUE(ub.peer.has_value());
  std::string at = "127.0.0.1:" + std::to_string(port);
  Env env{.guard = testenv::Loopback(), .timeout = std::chrono::seconds(2)};

  struct Case {
    std::string name;
    std::string type;
    std::string rcode;
    std::string transport;
    std::size_t count;
    std::string first;
  };
  // An empty first skips the check of the data, either because there is no answer or, for many.zz,
  // because the order of the records is left open. The count of 256 there shows that the answer
  // list is cut below the 300 records sent.
  const std::vector<Case> cases = {
      {"a.zz", "A", "NOERROR", "udp", 1, "192.0.2.1"},
      {"t.zz", "TXT", "NOERROR", "udp", 1, "\"one two\" \"three\""},
      {"m.zz", "MX", "NOERROR", "udp", 1, "10 mx.zz."},
      {"nope.zz", "A", "NXDOMAIN", "udp", 0, ""},
      {"outside.yy", "A", "NXDOMAIN", "udp", 0, ""},
      {"many.zz", "A", "NOERROR", "tcp", 256, ""},
  };
  for (const Case& c : cases) {
    Outcome<proto::DNSResult> o = Query(ctx::Background(), env, Params(c.name, c.type, at));
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.Message() << ub.peer->Stderr();
    EXPECT_EQ(o.record->rcode, c.rcode) << c.name;
    EXPECT_EQ(o.record->transport, c.transport) << c.name;
    // A UDP receive time comes from the kernel, while one over TCP is taken in user space.
    EXPECT_EQ(o.record->rx_clock, c.transport == "udp" ? "kernel" : "user") << c.name;
    ASSERT_EQ(o.record->answers.size(), c.count) << c.name;
    if (!c.first.empty()) {
      EXPECT_EQ(o.record->answers[0].data, c.first) << c.name;
    }
  }
}

// A delegation hierarchy of one instance per level: the root on the 13 built-in root addresses,
// "zz." on 11.0.0.2, "ex.zz." on 11.0.0.3; each serves its zone from a file with glue.
TEST(Unbound, TraceThroughAuthZones) {
  if (!HaveUnbound()) GTEST_SKIP() << "unbound is not installed";
  std::vector<std::string> roots(kRootsV4.begin(), kRootsV4.end());
  std::vector<std::string> addrs = roots;
  addrs.push_back("11.0.0.2");
  addrs.push_back("11.0.0.3");
  // The addresses have to exist in the namespace before FreePort can try one of them and before
  // the servers bind.
  testenv::Lab lab(addrs);
  ASSERT_TRUE(lab.Ok());
  tempdir::TempDir dir;
  std::uint16_t port = testpeers::FreePort("11.0.0.2");
  // Writes the zone file and returns the clause that loads it. The origin is left out of the SOA's
  // server name for the root, which gives "ns." where "ns." + "." would be an invalid "ns..". With
  // for-downstream the instance answers clients from the zone as an authority, referrals included;
  // for-upstream keeps the zone out of its own lookups.
  auto zone = [&](const std::string& name, const std::string& origin, const std::string& body) {
    Result<std::string> p =
        dir.Write(name + ".zone", "$ORIGIN " + origin + "\n$TTL 60\n@ IN SOA ns." +
                                      (origin == "." ? "" : origin) + " h. 1 60 60 60 60\n" + body);
    EXPECT_TRUE(p.has_value());
    return "auth-zone:\n  name: \"" + origin + "\"\n  zonefile: \"" + *p +
           "\"\n  for-downstream: yes\n  for-upstream: no\n";
  };
  std::string root_ns;
  // Each root address gets a name directly under the root, r0. to r12., as both NS and A record.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    root_ns +=
        "@ IN NS r" + std::to_string(i) + ".\nr" + std::to_string(i) + ". IN A " + roots[i] + "\n";
  }
  // One process listens on all 13 addresses, so whichever root the shuffle puts first will answer.
  Unbound root(dir, "root", roots, port, "",
               zone("root", ".", root_ns + "zz. IN NS ns.zz.\nns.zz. IN A 11.0.0.2\n"));
  // Names without a final dot are relative to the origin: "ns.ex" is ns.ex.zz., and its A record
  // is the glue for the next level.
  Unbound tld(dir, "tld", {"11.0.0.2"}, port, "",
              zone("tld", "zz.",
                   "@ IN NS ns.zz.\nns IN A 11.0.0.2\n"
                   "ex IN NS ns.ex\nns.ex IN A 11.0.0.3\n"));
  Unbound ex(dir, "ex", {"11.0.0.3"}, port, "",
             zone("ex", "ex.zz.", "@ IN NS ns\nns IN A 11.0.0.3\nwww IN A 93.184.216.34\n"));
  ASSERT_TRUE(root.peer && tld.peer && ex.peer);

  // Roots are left unset, so the trace starts from the built-in table, and the one port applies to
  // all three levels.
  Env env{.guard = testenv::RealRules(), .port = port};
  proto::DNSParams p = Params("www.ex.zz", "A", "");
  p.trace = true;
  Outcome<proto::DNSResult> o = Query(ctx::Background(), env, p);
  ASSERT_FALSE(o.err) << o.err.Message() << root.peer->Stderr();
  std::vector<std::string> zones;
  for (const proto::DNSTraceStep& s : o.record->trace) zones.push_back(s.zone);
  EXPECT_THAT(zones, ElementsAre(".", "zz.", "ex.zz."));
  EXPECT_EQ(o.record->resolver, "11.0.0.3:" + std::to_string(port));
  ASSERT_EQ(o.record->answers.size(), 1u);
  EXPECT_EQ(o.record->answers[0].data, "93.184.216.34");

  // The root zone has no such name, so its NXDOMAIN is final after a single step.
  p.name = "www.nope";
  o = Query(ctx::Background(), env, p);
  ASSERT_FALSE(o.err) << o.err.Message();
  EXPECT_EQ(o.record->trace.size(), 1u);
  EXPECT_EQ(o.record->rcode, "NXDOMAIN");
}

}  // namespace
}  // namespace velmar::dnsprobe
