// Traces and MTR runs over real sockets through a chain of namespaces: agent -- routers --
// target, compared with traceroute and mtr on the same chain where they are installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/json/json.h"
#include "base/net/socket.h"
#include "netguard/guard.h"
#include "probe/core/stats.h"
#include "probe/executor.h"
#include "probe/icmpx/conn.h"
#include "probe/rxstamp/rxstamp.h"
#include "probe/traceprobe/prober.h"
#include "probe/traceprobe/trace.h"
#include "proto/task.h"
#include "testing/netlab/chain.h"
#include "testing/netlab/netlab.h"

namespace velmar::traceprobe {
namespace {

class NoNames final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view) const override {
    return velmar::Fail(errors::New("test: no names here"));
  }
};

using netlab::Chain;

// The output of argv run in ns (stdout only); empty when it cannot run.
std::string Output(const netlab::Namespace& ns, const std::string& cmd) {
  const std::string line = fmt::format("nsenter --net={} {} 2>/dev/null", ns.Path(), cmd);
  std::unique_ptr<FILE, int (*)(FILE*)> f(::popen(line.c_str(), "r"), ::pclose);
  if (!f) return {};
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return out;
}

bool Have(const char* tool) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0;
}

// traceroute's hop addresses ("" for a hop without answer), one query per hop.
std::vector<std::string> TracerouteHops(const netlab::Namespace& ns, const std::string& flags,
                                        const std::string& target) {
  std::istringstream in(Output(ns, fmt::format("traceroute -n -q 1 -w 2 {} {}", flags, target)));
  std::vector<std::string> hops;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string ttl, addr;
    words >> ttl >> addr;
    hops.push_back(addr == "*" ? "" : addr);
  }
  return hops;
}

std::shared_ptr<const netguard::Checker> GuardWith(netguard::Loader loader) {
  Result<std::shared_ptr<netguard::Guard>> g = netguard::New({}, nullptr, std::move(loader));
  EXPECT_TRUE(g.has_value());
  return g ? *g : nullptr;
}

// A guard that does not count the lab's addresses as the agent's own.
std::shared_ptr<const netguard::Checker> NoLocalNets() {
  return GuardWith([] { return Result<netguard::LocalNets>(netguard::LocalNets{}); });
}

Env LabEnv(std::shared_ptr<const netguard::Checker> guard) {
  return Env{.guard = std::move(guard),
             .resolver = std::make_shared<NoNames>(),
             .timeout = std::chrono::seconds(2)};
}

proto::TraceParams TraceTo(const std::string& host, const std::string& protocol, long port,
                           long queries = 3, long max_hops = 8) {
  proto::TraceParams p;
  p.host = host;
  p.protocol = protocol;
  p.port = port;
  p.max_hops = max_hops;
  p.queries = queries;
  return p;
}

std::vector<std::string> IPs(const proto::TraceResult& r) {
  std::vector<std::string> ips;
  for (const proto::TraceHop& h : r.hops) ips.push_back(h.ip);
  return ips;
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the lab needs root (namespaces, raw sockets)";
    Result<Chain> ch = Chain::New(2);
    ASSERT_TRUE(ch.has_value()) << ch.error().Message();
    chain_ = std::make_unique<Chain>(std::move(*ch));
  }

  std::pair<std::optional<proto::TraceResult>, Error> RunTrace(
      const proto::TraceParams& p, std::shared_ptr<const netguard::Checker> guard = NoLocalNets()) {
    netlab::Enter in(chain_->Agent());
    EXPECT_FALSE(in.Err());
    return Trace(ctx::Background(), LabEnv(std::move(guard)), p, nullptr);
  }

  std::unique_ptr<Chain> chain_;
};

TEST_F(LabTest, ThreeHopsLikeTraceroute) {
  struct Case {
    std::string protocol;
    long port;
    std::string traceroute_flags;
  };
  const std::vector<Case> cases = {
      {"icmp", 0, "-I"}, {"udp", 33434, "-U -p 33434"}, {"tcp", 80, "-T -p 80"}};
  const std::vector<std::string> want = {Chain::V4(1), Chain::V4(2), Chain::V4(3)};
  for (const Case& tc : cases) {
    auto [res, err] = RunTrace(TraceTo(Chain::V4(3), tc.protocol, tc.port));
    ASSERT_TRUE(res.has_value()) << tc.protocol;
    EXPECT_FALSE(err) << tc.protocol << ": " << err.Message();
    EXPECT_TRUE(res->reached) << tc.protocol;
    EXPECT_EQ(IPs(*res), want) << tc.protocol;
    for (const proto::TraceHop& h : res->hops) {
      ASSERT_EQ(h.rtts.size(), 3u);
      for (double rtt : h.rtts) EXPECT_GE(rtt, 0) << tc.protocol << " hop " << h.ttl;
    }
    EXPECT_FALSE(res->rx_clock.empty());
    if (Have("traceroute")) {
      EXPECT_EQ(TracerouteHops(chain_->Agent(), tc.traceroute_flags, Chain::V4(3)), IPs(*res))
          << tc.protocol;
    }
  }
}

TEST_F(LabTest, IPv6ICMP) {
  auto [res, err] = RunTrace(TraceTo(Chain::V6(3), "icmp", 0));
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(res->reached);
  EXPECT_EQ(IPs(*res), (std::vector<std::string>{Chain::V6(1), Chain::V6(2), Chain::V6(3)}));
  if (Have("traceroute")) {
    EXPECT_EQ(TracerouteHops(chain_->Agent(), "-6 -I", Chain::V6(3)), IPs(*res));
  }
}

// Rejections by router 2 (nft, forwarded traffic only): TTL 2 still expires there, TTL 3 is
// rejected by it, and the walk stops at hop 3 with router 2's address, short of the target.
TEST_F(LabTest, RouterRejectionsStopTheWalk) {
  if (!Have("nft")) GTEST_SKIP() << "nft is not installed";
  struct Case {
    std::string protocol;
    long port;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"udp", 33434, "udp dport 33434 reject with icmp type host-unreachable"},
      // Linux ends the SYN_SENT connect with ECONNREFUSED here too: the queue sync tells it
      // from the target's own refusal.
      {"tcp", 80, "tcp dport 80 reject with icmp type port-unreachable"},
  };
  netlab::Namespace& r2 = chain_->nodes[2];
  for (const Case& tc : cases) {
    ASSERT_FALSE(r2.Run({"nft", "flush ruleset"}));
    ASSERT_FALSE(
        r2.Run({"nft",
                "add table inet t; add chain inet t c { type filter hook forward priority 0; };"
                " add rule inet t c ip daddr " +
                    Chain::V4(3) + " " + tc.rule}));
    auto [res, err] = RunTrace(TraceTo(Chain::V4(3), tc.protocol, tc.port));
    ASSERT_TRUE(res.has_value()) << tc.protocol;
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(res->reached) << tc.protocol;
    EXPECT_EQ(IPs(*res), (std::vector<std::string>{Chain::V4(1), Chain::V4(2), Chain::V4(2)}))
        << tc.protocol;
  }
}

// A TCP listener on the target node, on every address of its namespace.
void ListenOnTarget(Chain& chain, int port, net::Socket& l) {
  netlab::Enter in(chain.Target());
  ASSERT_FALSE(in.Err());
  l = net::Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(l.IsValid()) << std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(l.FD(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l.FD(), 64), 0);
}

TEST_F(LabTest, TCPWithAListenerReaches) {
  net::Socket l;
  ASSERT_NO_FATAL_FAILURE(ListenOnTarget(*chain_, 8080, l));
  auto [res, err] = RunTrace(TraceTo(Chain::V4(3), "tcp", 8080));
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->reached);
  EXPECT_EQ(IPs(*res), (std::vector<std::string>{Chain::V4(1), Chain::V4(2), Chain::V4(3)}));
}

// The kernel stamps of one TCP attempt to port as a packet socket in the agent's namespace saw
// them (only a socket of every protocol sees outgoing packets): the SYN leaving and the first
// SYN-ACK or RST coming back.
struct Capture {
  std::optional<clock::Time> syn, answer;
};

Capture ReadCapture(int fd, int port) {
  Capture got;
  for (;;) {
    std::array<std::uint8_t, 256> buf{};
    std::array<std::uint8_t, rxstamp::kControlBytes> control{};
    sockaddr_ll from{};
    iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return got;
    const std::size_t ihl = (buf[0] & 0xf) * 4u;
    if (from.sll_protocol != htons(ETH_P_IP) || n < static_cast<ssize_t>(ihl + 20) ||
        buf[9] != IPPROTO_TCP) {
      continue;
    }
    const std::uint8_t* tcp = buf.data() + ihl;
    const int sport = tcp[0] << 8 | tcp[1], dport = tcp[2] << 8 | tcp[3];
    const std::uint8_t flags = tcp[13];
    std::optional<clock::Time> at =
        rxstamp::Parse(std::span(control.data(), msg.msg_controllen), msg.msg_flags);
    if (from.sll_pkttype == PACKET_OUTGOING && dport == port && flags == 0x02) {
      if (!got.syn) got.syn = at;
    } else if (from.sll_pkttype != PACKET_OUTGOING && sport == port &&
               ((flags & 0x04) != 0 || (flags & 0x12) == 0x12)) {
      if (!got.answer) got.answer = at;
    }
  }
}

// The target's RTT is the kernel's: it ends at the answer's arrival stamp even when the
// connection thread hands over the dial result late, and equals the capture's SYN-to-answer
// time up to the instants between the send instant and the SYN leaving.
TEST_F(LabTest, TCPTargetRTTIsTheCapturesUpToTheSend) {
  net::Socket l;
  ASSERT_NO_FATAL_FAILURE(ListenOnTarget(*chain_, 8080, l));
  netlab::Enter in(chain_->Agent());
  ASSERT_FALSE(in.Err());
  net::Socket cap(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  ASSERT_TRUE(cap.IsValid()) << std::strerror(errno);
  ASSERT_TRUE(rxstamp::Enable(cap.FD(), 0));
  const netip::Addr target = *netip::ParseAddr(Chain::V4(3));
  Result<std::unique_ptr<icmpx::Conn>> conn = icmpx::ListenRaw(4);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  ASSERT_TRUE((*conn)->EnableRxStamps());
  // The result reaches the prober long after the answer came in.
  constexpr auto kLate = std::chrono::milliseconds(200);
  TCPDialFunc late = [&](const ctx::Context& c, const netip::AddrPort& to,
                         const net::Control& hook) -> Error {
    const net::Dialer dialer{.control = hook};
    Result<net::Socket> s = dialer.Dial(c, "tcp", to);
    static_cast<void>(c.Wait(kLate));
    return s ? Error() : s.error();
  };
  std::shared_ptr<Replies> replies =
      DemuxReplies(icmpx::NewDemux(std::move(*conn), target, icmpx::Parse));
  struct Case {
    std::string name;
    int port;
  };
  for (const Case& tc : {Case{"rst", 80}, Case{"syn_ack", 8080}}) {
    std::shared_ptr<Prober> p = MakeTCPProber(Base{.d = replies,
                                                   .dst = target,
                                                   .port = tc.port,
                                                   .guard = NoLocalNets(),
                                                   .release = nullptr},
                                              late);
    for (int i = 0; i < 5; ++i) {
      static_cast<void>(ReadCapture(cap.FD(), tc.port));
      Reply r = p->Probe(ctx::Background(), 8, std::chrono::seconds(5));
      Capture got = ReadCapture(cap.FD(), tc.port);
      ASSERT_TRUE(r.reached) << tc.name;
      ASSERT_TRUE(got.syn && got.answer) << tc.name;
      const double want = core::Ms(clock::Sub(*got.answer, *got.syn));
      EXPECT_TRUE(r.kernel) << tc.name;
      // Kernel stamps are wall-clock readings moved onto the monotonic clock: a few
      // microseconds either way.
      EXPECT_GE(r.rtt, want - 0.01) << tc.name;
      EXPECT_LT(r.rtt, want + 0.1 * core::Ms(kLate)) << tc.name;
    }
  }
  Ignore(replies->Close());
}

// A router whose probe-facing address is private stays anonymous; with the host's own networks
// in the guard, the agent's next hop does too. Their RTTs are kept either way.
TEST_F(LabTest, HiddenHops) {
  netlab::Namespace& r1 = chain_->nodes[1];
  ASSERT_FALSE(r1.Ip("addr del 11.1.0.2/24 dev l1"));
  ASSERT_FALSE(r1.Ip("addr add 10.1.0.2/24 dev l1"));
  ASSERT_FALSE(r1.Ip("route add 11.1.0.0/24 dev l1"));
  ASSERT_FALSE(chain_->Agent().Ip("route replace 11.2.0.0/24 via 10.1.0.2 dev r1 onlink"));
  ASSERT_FALSE(chain_->Agent().Ip("route replace 11.3.0.0/24 via 10.1.0.2 dev r1 onlink"));
  auto [res, err] = RunTrace(TraceTo(Chain::V4(3), "icmp", 0));
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->reached);
  EXPECT_EQ(IPs(*res), (std::vector<std::string>{"", Chain::V4(2), Chain::V4(3)}));
  for (double rtt : res->hops[0].rtts) EXPECT_GE(rtt, 0);
}

TEST_F(LabTest, DefaultGatewayIsHiddenByTheHostsOwnNetworks) {
  std::shared_ptr<const netguard::Checker> guard;
  {
    // The guard reads the agent's networks in the agent's namespace.
    netlab::Enter in(chain_->Agent());
    guard = GuardWith(nullptr);
  }
  auto [res, err] = RunTrace(TraceTo(Chain::V4(3), "icmp", 0), guard);
  ASSERT_TRUE(res.has_value()) << err.Message();
  EXPECT_TRUE(res->reached);
  EXPECT_EQ(IPs(*res), (std::vector<std::string>{"", Chain::V4(2), Chain::V4(3)}));
  for (double rtt : res->hops[0].rtts) EXPECT_GE(rtt, 0);
}

// At the target, every fourth echo request that arrives with TTL 1 is dropped: only the probe
// whose TTL equals the distance does, once per round, so 20 rounds lose 5 of them at the target.
TEST_F(LabTest, MTRLossLikeMtr) {
  if (!Have("nft")) GTEST_SKIP() << "nft is not installed";
  const std::string rule =
      "add table ip t; add chain ip t c { type filter hook input priority 0; };"
      " add rule ip t c icmp type echo-request ip ttl 1 numgen inc mod 4 == 0 drop";
  netlab::Namespace& target = chain_->Target();
  ASSERT_FALSE(target.Run({"nft", "flush ruleset"}));
  ASSERT_FALSE(target.Run({"nft", rule}));
  proto::MTRParams p;
  p.host = Chain::V4(3);
  p.protocol = "icmp";
  p.max_hops = 8;
  p.rounds = 20;
  std::vector<long> rounds;
  std::optional<proto::MTRResult> res;
  {
    netlab::Enter in(chain_->Agent());
    Env env = LabEnv(NoLocalNets());
    env.round_interval = std::chrono::milliseconds(200);
    auto [r, err] =
        MTR(ctx::Background(), env, p,
            [&](long round, const std::vector<proto::MTRHop>&) { rounds.push_back(round); });
    EXPECT_FALSE(err) << err.Message();
    res = std::move(r);
  }
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->rounds, 20);
  EXPECT_EQ(rounds.size(), 20u);
  ASSERT_EQ(res->hops.size(), 3u);
  EXPECT_EQ(res->hops[2].ip, Chain::V4(3));
  EXPECT_EQ(res->hops[2].loss_pct, 25);
  EXPECT_EQ(res->hops[0].loss_pct, 0);
  EXPECT_EQ(res->hops[1].loss_pct, 0);

  if (Have("mtr")) {
    ASSERT_FALSE(target.Run({"nft", "flush ruleset"}));
    ASSERT_FALSE(target.Run({"nft", rule}));
    const std::string out = Output(chain_->Agent(), "mtr -n -j -c 20 -i 0.2 " + Chain::V4(3));
    // The target's line of mtr's report: its loss percentage.
    const std::size_t at = out.find("\"host\": \"" + Chain::V4(3) + "\"");
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t loss = out.find("\"Loss%\":", at);
    ASSERT_NE(loss, std::string::npos) << out;
    EXPECT_EQ(std::stod(out.substr(loss + 8)), res->hops[2].loss_pct) << out;
  }
}

// Trace and mtr tasks through the executor: progress frames per hop in TTL order, per round.
TEST_F(LabTest, TasksThroughTheExecutor) {
  std::shared_ptr<probe::Executor> x = probe::New(probe::Options{
      .caps = std::vector<proto::Capability>{"icmp4", "ipv4", "raw_socket"},
      .local_nets = [] { return Result<netguard::LocalNets>(netguard::LocalNets{}); },
      .resolver = std::make_shared<NoNames>(),
      .round_interval = std::chrono::milliseconds(100)});
  struct Case {
    proto::Kind kind;
    std::string params;
    std::vector<std::string> progress;
  };
  const std::vector<Case> cases = {
      {"trace",
       R"({"host":"11.3.0.2","queries":1})",
       {R"({"ttl":1,"ip":"11.1.0.2","rtts":[)", R"({"ttl":2,"ip":"11.2.0.2","rtts":[)",
        R"({"ttl":3,"ip":"11.3.0.2","rtts":[)"}},
      {"mtr",
       R"({"host":"11.3.0.2","rounds":3})",
       {R"({"round":1,"hops":[{"ttl":1,"ip":"11.1.0.2")", R"({"round":2,"hops":[{"ttl":1,)",
        R"({"round":3,"hops":[{"ttl":1,)"}},
  };
  for (const Case& tc : cases) {
    std::vector<std::pair<long, std::string>> frames;
    std::mutex mu;
    tasks::Emit emit([&](long step, std::string encoded) {
      std::lock_guard l(mu);
      frames.emplace_back(step, std::move(encoded));
    });
    proto::Task task{.task_id = "task-1",
                     .test_id = "test-1",
                     .kind = tc.kind,
                     .ref = "ref-1",
                     .params = json::Raw{tc.params},
                     .deadline_unix_ms = 1};
    proto::Result r;
    {
      netlab::Enter in(chain_->Agent());
      r = x->Run(ctx::Background(), task, proto::NodeConfig{}, emit);
    }
    EXPECT_EQ(r.status, proto::kStatusOk) << tc.kind.value << ": " << r.message;
    std::lock_guard l(mu);
    ASSERT_EQ(frames.size(), tc.progress.size()) << tc.kind.value;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].first, static_cast<long>(i) + 1) << tc.kind.value;
      EXPECT_TRUE(frames[i].second.starts_with(tc.progress[i])) << frames[i].second;
    }
    EXPECT_NE(r.data.bytes.find(R"("resolved_ip":"11.3.0.2")"), std::string::npos) << r.data.bytes;
  }
}

}  // namespace
}  // namespace velmar::traceprobe
