// Detection against the real kernel: each case builds a network namespace (joined by a veth pair
// to a second one that answers nothing), with the addresses and routes of the host it stands
// for, and runs Detect inside it with every target pointing into the namespace.
#include "probe/caps/caps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::caps {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";
// A neighbour that is never there: frames to it leave on the veth and are dropped by the peer,
// so a TCP connection to it hangs until its time limit.
constexpr std::string_view kSilent = "11.0.0.9";
// The peer namespace has no address at all: 11.0.0.0/8 on the agent's veth is on-link.
constexpr std::string_view kRouted = "11.0.0.2";

netip::AddrPort AP(std::string_view s) { return *netip::ParseAddrPort(s); }

std::vector<std::string> Words(const std::vector<proto::Capability>& caps) {
  std::vector<std::string> out;
  for (const proto::Capability& c : caps) out.push_back(c.value);
  return out;
}

// The four words every node has, the raw socket that root always opens, and the QUIC pair when
// built in; plus extra. Sorted, as Detect gives them.
std::vector<std::string> Expected(std::vector<std::string> extra) {
  extra.insert(extra.end(), {"dns_synthetic", "doh", "dot", "tls", "raw_socket"});
  if (QUICBuiltIn()) extra.insert(extra.end(), {"http3", "doq"});
  std::sort(extra.begin(), extra.end());
  return extra;
}

struct Lab {
  netlab::Namespace agent, peer;
};

// The agent's namespace with "va" to an empty peer namespace, the silent neighbour, and then the
// commands of the case.
Result<Lab> NewLab(const std::vector<std::string>& ip_commands) {
  Result<netlab::Namespace> a = netlab::Namespace::New();
  if (!a) return Fail(a.error());
  Result<netlab::Namespace> b = netlab::Namespace::New();
  if (!b) return Fail(b.error());
  if (Error e = netlab::Veth(*a, "va", *b, "vb")) return Fail(e);
  if (Error e = a->Ip(
          fmt::format("neigh add {} lladdr 02:00:00:00:00:09 dev va nud permanent", kSilent))) {
    return Fail(e);
  }
  for (const std::string& cmd : ip_commands) {
    if (Error e = a->Ip(cmd)) return Fail(e);
  }
  return Lab{std::move(*a), std::move(*b)};
}

// A TCP listener at an address of the current namespace that never accepts; Connected counts
// the connections the kernel completed for it.
class Listener {
 public:
  explicit Listener(const netip::AddrPort& at) {
    sockaddr_storage ss{};
    Result<socklen_t> len = netip::ToSockaddr(at, &ss);
    s_ = net::Socket(::socket(at.Addr().Is4() ? AF_INET : AF_INET6,
                              SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(s_.FD(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = len && ::bind(s_.FD(), reinterpret_cast<sockaddr*>(&ss), *len) == 0 &&
          ::listen(s_.FD(), 8) == 0;
  }
  bool Ok() const { return ok_; }
  // A connection is queued before the dialler's connect returns: counting afterwards is exact.
  int Connected() {
    while (true) {
      int fd = ::accept4(s_.FD(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  net::Socket s_;
  bool ok_ = false;
  int accepted_ = 0;
};

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  }
};

// Routes and source addresses decide the families; ICMP follows the family. Every case names
// its own TCP target, one that refuses at once, so that no default target is tried.
TEST_F(DetectTest, FamiliesFromTheSourceAddressOfTheRoute) {
  const netip::AddrPort refused = AP("127.0.0.1:1");
  struct Case {
    std::string name;
    std::vector<std::string> ip;
    std::string ping_range;  // empty: the new namespace's "1 0" (no datagram ping sockets)
    DetectOptions options;
    std::vector<std::string> want;
  };
  const std::string v4_route_cmds[] = {"addr add 11.0.0.1/32 dev va",
                                       "route add 11.0.0.0/8 dev va"};
  const Case cases[] = {
      {"no route", {}, "", {}, Expected({})},
      {"public IPv4 with an on-link route, ICMP by the raw fallback",
       {v4_route_cmds[0], v4_route_cmds[1]},
       "",
       {.v4_target = AP(fmt::format("{}:53", kRouted))},
       Expected({"icmp4", "ipv4"})},
      {"public IPv4, datagram ping sockets allowed",
       {v4_route_cmds[0], v4_route_cmds[1]},
       fmt::format("{0} {0}", ::getegid()),
       {.v4_target = AP(fmt::format("{}:53", kRouted))},
       Expected({"icmp4", "ipv4"})},
      {"a target off the route",
       {v4_route_cmds[0], v4_route_cmds[1]},
       "",
       {.v4_target = AP("12.0.0.2:53")},
       Expected({})},
      {"private IPv4 behind a NAT, default target",
       {"addr add 192.168.1.2/24 dev va", "route add default via 192.168.1.1 dev va"},
       "",
       {},
       Expected({"icmp4", "ipv4"})},
      {"link-local IPv4 source only",
       {"addr add 169.254.7.7/16 dev va", "route add default dev va"},
       "",
       {},
       Expected({})},
      {"unique local IPv6 alone, default target",
       {"addr add fd00:1::2/64 dev va nodad", "-6 route add default via fd00:1::1 dev va"},
       "",
       {},
       Expected({})},
      {"global IPv6, default target",
       {"addr add 2a0b:1::2/64 dev va nodad", "-6 route add default via 2a0b:1::1 dev va"},
       "",
       {},
       Expected({"icmp6", "ipv6"})},
      {"both families, default targets",
       {"addr add 192.168.1.2/24 dev va", "route add default via 192.168.1.1 dev va",
        "addr add 2a0b:1::2/64 dev va nodad", "-6 route add default via 2a0b:1::1 dev va"},
       "",
       {},
       Expected({"icmp4", "icmp6", "ipv4", "ipv6"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Lab> lab = NewLab(c.ip);
    ASSERT_TRUE(lab) << lab.error().Message();
    if (!c.ping_range.empty()) {
      ASSERT_FALSE(lab->agent.Run(
          {"sysctl", "-q", "-w", fmt::format("net.ipv4.ping_group_range={}", c.ping_range)}));
    }
    DetectOptions o = c.options;
    o.tcp_targets = {refused};
    netlab::Enter in(lab->agent);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    EXPECT_EQ(Words(Detect(ctx::Background(), o)), c.want);
  }
}

TEST_F(DetectTest, RouteTestDirectly) {
  Result<Lab> lab = NewLab({"addr add 11.0.0.1/32 dev va", "route add 11.0.0.0/8 dev va",
                            "addr add fd00:1::2/64 dev va nodad"});
  ASSERT_TRUE(lab) << lab.error().Message();
  netlab::Enter in(lab->agent);
  ASSERT_FALSE(in.Err()) << in.Err().Message();
  struct Case {
    std::string network, dst;
    bool want;
  };
  const Case cases[] = {
      {"udp4", "11.0.0.2:53", true},
      {"udp4", "12.0.0.2:53", false},     // no route
      {"udp4", "127.0.0.1:53", false},    // loopback source
      {"udp6", "[fd00:1::3]:53", false},  // unique local source
      {"udp6", "[::1]:53", false},
      {"udp6", "11.0.0.2:53", false},  // family of the network, not of the target
      {"udp4", "[2a0b::1]:53", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.dst);
    EXPECT_EQ(HasRoute(c.network, AP(c.dst)), c.want);
  }
}

// Without a list given, the built-in root servers are tried: the IPv4 pair when IPv4 has a route,
// then the IPv6 pair when IPv6 has one; the first that connects ends the test. The namespace
// holds those addresses itself, so each attempt is seen by a listener and nothing leaves.
TEST_F(DetectTest, DefaultTCPTargetsFollowTheRoutes) {
  const std::string roots[] = {"198.41.0.4:53", "170.247.170.2:53", "[2001:503:ba3e::2:30]:53",
                               "[2801:1b8:10::b]:53"};
  const std::vector<std::string> on_lo = {
      "addr add 198.41.0.4/32 dev lo", "addr add 170.247.170.2/32 dev lo",
      "addr add 2001:503:ba3e::2:30/128 dev lo nodad", "addr add 2801:1b8:10::b/128 dev lo nodad"};
  const std::vector<std::string> v4 = {"addr add 11.0.0.1/32 dev va",
                                       "route add 11.0.0.0/8 dev va"};
  const std::vector<std::string> v6 = {"addr add 2a0b:1::2/64 dev va nodad"};
  const std::vector<std::string> ula = {"addr add fd00:1::2/64 dev va nodad"};
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> ip;
    DetectOptions options;
    std::set<int> listening;  // indexes into roots
    std::map<int, int> want_connected;
    bool want_dns_tcp;
  };
  const DetectOptions v4_only{.v4_target = AP("11.0.0.2:53"), .v6_target = AP("[2a0c::1]:53")};
  const DetectOptions v6_only{.v4_target = AP("12.0.0.2:53"), .v6_target = AP("[2a0b:1::3]:53")};
  const DetectOptions neither{.v4_target = AP("12.0.0.2:53"), .v6_target = AP("[2a0c::1]:53")};
  const DetectOptions ula_v6{.v4_target = AP("11.0.0.2:53"), .v6_target = AP("[fd00:1::3]:53")};
  DetectOptions given = v4_only;
  given.tcp_targets = {AP("127.0.0.1:1")};
  const Case cases[] = {
      {"a list given replaces them",
       {v4},
       given,
       {0, 1, 2, 3},
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}},
       false},
      {"no route: none tried", {}, neither, {0, 1, 2, 3}, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, false},
      {"IPv4: the first answers",
       {v4},
       v4_only,
       {0, 1, 2, 3},
       {{0, 1}, {1, 0}, {2, 0}, {3, 0}},
       true},
      {"IPv4: the first refuses, the second answers",
       {v4},
       v4_only,
       {1, 2, 3},
       {{1, 1}, {2, 0}, {3, 0}},
       true},
      {"IPv4 refused, IPv6 without a route: the IPv6 pair not tried",
       {v4},
       v4_only,
       {2, 3},
       {{2, 0}, {3, 0}},
       false},
      {"IPv4 refused, IPv6 from a unique local address only: not tried",
       {v4, ula},
       ula_v6,
       {2, 3},
       {{2, 0}, {3, 0}},
       false},
      {"IPv6 only: its first answers",
       {v6},
       v6_only,
       {0, 1, 2, 3},
       {{0, 0}, {1, 0}, {2, 1}, {3, 0}},
       true},
      {"both: IPv4 refused, the IPv6 pair after it",
       {v4, v6},
       {.v4_target = AP("11.0.0.2:53"), .v6_target = AP("[2a0b:1::3]:53")},
       {3},
       {{3, 1}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> cmds = on_lo;
    for (const auto& group : c.ip) cmds.insert(cmds.end(), group.begin(), group.end());
    Result<Lab> lab = NewLab(cmds);
    ASSERT_TRUE(lab) << lab.error().Message();
    netlab::Enter in(lab->agent);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    std::map<int, std::unique_ptr<Listener>> ls;
    for (int i : c.listening) {
      ls[i] = std::make_unique<Listener>(AP(roots[i]));
      ASSERT_TRUE(ls[i]->Ok()) << roots[i];
    }
    std::vector<std::string> got = Words(Detect(ctx::Background(), c.options));
    if (c.want_dns_tcp) {
      EXPECT_THAT(got, Contains("dns_tcp"));
    } else {
      EXPECT_THAT(got, Not(Contains("dns_tcp")));
    }
    for (const auto& [i, n] : c.want_connected) EXPECT_EQ(ls[i]->Connected(), n) << roots[i];
  }
}

// The DNS-over-TCP test against dnsmasq on TCP port 53 of a public-looking address in the
// namespace, behind targets that refuse or never answer.
class DNSOverTCPTest : public DetectTest {
 protected:
  void SetUp() override {
    DetectTest::SetUp();
    if (IsSkipped()) return;
    if (::access(kDnsmasq, X_OK) != 0) GTEST_SKIP() << "no dnsmasq (scripts/setup installs it)";
    if (std::ifstream("/proc/self/setgroups") >> setgroups_; setgroups_ == "deny") {
      GTEST_SKIP() << "dnsmasq sets its groups, which this user namespace forbids";
    }
    Result<Lab> lab = NewLab({"addr add 11.0.0.1/32 dev va", "route add 11.0.0.0/8 dev va",
                              "addr add 12.0.0.53/32 dev lo"});
    ASSERT_TRUE(lab) << lab.error().Message();
    lab_.emplace(std::move(*lab));
    netlab::Enter in(lab_->agent);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    Result<testpeers::Peer> p = testpeers::Peer::Start({
        .argv = {kDnsmasq, "--keep-in-foreground", "--no-resolv", "--no-hosts",
                 "--listen-address=12.0.0.53", "--bind-interfaces", "--port=53",
                 "--conf-file=/dev/null", "--pid-file=", "--log-facility=-"},
        .stderr_file = dir_.Path("dnsmasq.log"),
    });
    ASSERT_TRUE(p) << p.error().Message();
    dnsmasq_.emplace(std::move(*p));
    Error err = dnsmasq_->WaitListening(testpeers::Proto::kTCP, kServer);
    ASSERT_FALSE(err) << err.Message() << dnsmasq_->Stderr();
  }

  // Detect in the lab's namespace, no route test passing (so only the given list counts), and
  // how long it took.
  std::pair<std::vector<std::string>, std::chrono::nanoseconds> Run(const ctx::Context& c,
                                                                    DetectOptions o) {
    netlab::Enter in(lab_->agent);
    EXPECT_FALSE(in.Err()) << in.Err().Message();
    o.v4_target = AP("13.0.0.1:53");
    o.v6_target = AP("[2a0c::1]:53");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> got = Words(Detect(c, o));
    return {got, std::chrono::steady_clock::now() - start};
  }

  const netip::AddrPort kServer = AP("12.0.0.53:53");
  const netip::AddrPort kHangs = AP(fmt::format("{}:53", kSilent));
  const netip::AddrPort kRefuses = AP("127.0.0.1:1");
  std::string setgroups_;
  tempdir::TempDir dir_;
  std::optional<Lab> lab_;
  std::optional<testpeers::Peer> dnsmasq_;
};

TEST_F(DNSOverTCPTest, TheGivenListInOrderEachAttemptWithinItsLimit) {
  struct Case {
    std::string name;
    std::vector<netip::AddrPort> targets;
    std::chrono::milliseconds timeout;
    bool want;
    std::chrono::milliseconds at_least;  // the silent targets' time limits
  };
  const Case cases[] = {
      {"the server alone, though no family has a route", {kServer}, 500ms, true, 0ms},
      {"a silent target first, then the server", {kHangs, kServer}, 500ms, true, 500ms},
      {"a refusing target first", {kRefuses, kServer}, 500ms, true, 0ms},
      {"two silent targets, then the server", {kHangs, kHangs, kServer}, 300ms, true, 600ms},
      {"only failures", {kRefuses, kHangs}, 300ms, false, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, took] = Run(ctx::Background(), {.tcp_targets = c.targets, .timeout = c.timeout});
    EXPECT_EQ(got,
              Expected(c.want ? std::vector<std::string>{"dns_tcp"} : std::vector<std::string>{}));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, 10 * (c.at_least + 500ms));
  }
}

TEST_F(DNSOverTCPTest, TheCallersContextEndsAHangingAttempt) {
  // An hour's limit per attempt: only the context's end can stop the silent target's attempt,
  // and the server after it is then not tried either.
  // Timed from before the context, whose deadline counts from its making.
  const auto start = std::chrono::steady_clock::now();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 300ms);
  auto [got, took] = Run(c, {.tcp_targets = {kHangs, kServer}, .timeout = std::chrono::hours(1)});
  const auto total = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, Expected({}));
  EXPECT_GE(total, 300ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace velmar::caps
