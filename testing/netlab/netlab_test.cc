/*
 * Exercises the namespaces and the delayed link with real ICMP traffic, and skips where root or
 * the link's programs are missing. Ping does the probing: it opens a raw socket inside a
 * namespace, returns the thread home, and waits for the message that matches its id and sequence
 * number. ThreadNamespace shows by inode where a thread is, while Gone and GoneWithin read /proc
 * to show whether a program has ended. The last two tests form a pair: one re-runs this binary to
 * execute the disabled one, reads the link's pids from its output and kills it.
 */
#include "testing/netlab/netlab.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/netip/netip.h"
#include "base/netip/sockaddr.h"
#include "probe/icmpx/packet.h"
#include "testing/childproc/childproc.h"
#include "testing/netlab/delay.h"

namespace velmar::netlab {
namespace {

using namespace std::chrono_literals;

// The inode number identifies a namespace, so two equal results mean the same one, whichever path
// or descriptor led there. 0 stands for a failed stat.
ino_t ThreadNamespace() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
  return st.st_ino;
}

// Sends one echo request with the TTL (0: the default) from a raw ICMP or ICMPv6 socket in ns to
// dst and waits (at most 10 s, far beyond a veth round trip) for the first message about it: the
// reply, or an error that quotes it.
Result<icmpx::Packet> Ping(const Namespace& ns, const netip::Addr& dst, std::uint16_t id,
                           std::uint16_t seq, int ttl = 0) {
  const int family = dst.Is4() ? 4 : 6;
  int fd = -1;
  {
    // Only the socket call needs the namespace: a socket stays in the one it was created in, so
    // the sending and receiving below work after the thread has returned.
    Enter in(ns);
    if (in.Err()) return std::unexpected(in.Err());
    fd = family == 4 ? ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP)
                     : ::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  }
  if (fd < 0) return std::unexpected(errors::New("netlab test: raw ICMP socket refused"));
  // Closes the socket on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (ttl > 0 &&
      (family == 4 ? ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
                   : ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl)) != 0) {
    return std::unexpected(errors::New("netlab test: the TTL was refused"));
  }
  const std::array<std::uint8_t, 4> payload = {'l', 'a', 'b', '!'};
  std::vector<std::uint8_t> req = icmpx::EchoRequest(family, id, seq, payload);
  sockaddr_storage to{};
  Result<socklen_t> to_len = netip::ToSockaddr(netip::AddrPort(dst, 0), &to);
  if (!to_len) return std::unexpected(to_len.error());
  if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), *to_len) !=
      static_cast<ssize_t>(req.size())) {
    return std::unexpected(errors::New(fmt::format("netlab test: sendto: {}", errno)));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::array<std::uint8_t, 1500> buf{};
  while (std::chrono::steady_clock::now() < deadline) {
    // The 100 ms cap lets the loop look at the deadline again when nothing arrives. The result of
    // poll can be ignored because the socket is non-blocking: with nothing to read, recvfrom fails
    // and the loop goes on.
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 100);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    std::size_t m = static_cast<std::size_t>(n);
    // A raw IPv4 socket delivers the IP header in front of the ICMP message; a raw ICMPv6 socket
    // delivers the message alone.
    if (family == 4) m = icmpx::StripIPv4(buf, m);
    Result<netip::AddrPort> src = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&from), len);
    if (!src) continue;
    std::optional<icmpx::Packet> pkt =
        icmpx::Parse(family, {buf.data(), m}, src->Addr(), clock::Time{});
    const int proto = family == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
    // A raw socket sees other ICMP traffic of its namespace too, such as IPv6 neighbour discovery,
    // so what does not match is dropped and the wait goes on. An error matches by the id and
    // sequence number of the request it quotes.
    if (pkt && pkt->proto == proto && pkt->id == id && pkt->seq == seq) return *pkt;
  }
  return std::unexpected(errors::New("netlab test: no answer within 10 s"));
}

TEST(NetlabTest, TwoNamespacesOnAVethPairPingEachOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<Namespace> a = Namespace::New();
  if (!a) GTEST_SKIP() << a.error().Message();
  // The first namespace showed that this machine can make them, so a failure here fails the test
  // instead of skipping it.
  Result<Namespace> b = Namespace::New();
  ASSERT_TRUE(b) << b.error().Message();
  // Public-looking host addresses with on-link routes much wider than the addresses, as the
  // probes' targets look from the agent.
  ASSERT_FALSE(Veth(*a, "va", *b, "vb")) << "veth";
  for (const Error& e :
       {a->Ip("addr add 11.0.0.1/32 dev va"), a->Ip("route add 12.0.0.0/8 dev va"),
        b->Ip("addr add 12.0.0.2/32 dev vb"), b->Ip("route add 11.0.0.0/8 dev vb"),
        a->Ip("addr add 2a00:11::1/128 dev va nodad"), a->Ip("route add 2a00:12::/32 dev va"),
        b->Ip("addr add 2a00:12::2/128 dev vb nodad"), b->Ip("route add 2a00:11::/32 dev vb")}) {
    ASSERT_FALSE(e) << e.Message();
  }

  // Taken before any Enter, as the value that later checks compare with.
  const ino_t home = ThreadNamespace();
  {
    Enter in(*a);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    EXPECT_NE(ThreadNamespace(), home);
  }
  EXPECT_EQ(ThreadNamespace(), home) << "leaving the scope returns the thread to its namespace";

  Result<icmpx::Packet> ab = Ping(*a, *netip::ParseAddr("12.0.0.2"), 0x1111, 1);
  ASSERT_TRUE(ab) << ab.error().Message();
  EXPECT_EQ(ab->kind, icmpx::Kind::kEchoReply);
  EXPECT_EQ(ab->from, *netip::ParseAddr("12.0.0.2"));
  EXPECT_EQ(ab->dst, ab->from);
  EXPECT_EQ(ab->proto, IPPROTO_ICMP);

  // The opposite direction, with the largest sequence number 16 bits can hold.
  Result<icmpx::Packet> ba = Ping(*b, *netip::ParseAddr("11.0.0.1"), 0x2222, 65535);
  ASSERT_TRUE(ba) << ba.error().Message();
  EXPECT_EQ(ba->kind, icmpx::Kind::kEchoReply);
  EXPECT_EQ(ba->from, *netip::ParseAddr("11.0.0.1"));

  // The kernel fills in the ICMPv6 checksum that the builder leaves 0; the peer answers only when
  // it is right.
  Result<icmpx::Packet> ab6 = Ping(*a, *netip::ParseAddr("2a00:12::2"), 0x3333, 7);
  ASSERT_TRUE(ab6) << ab6.error().Message();
  EXPECT_EQ(ab6->kind, icmpx::Kind::kEchoReply);
  EXPECT_EQ(ab6->from, *netip::ParseAddr("2a00:12::2"));
  EXPECT_EQ(ab6->proto, IPPROTO_ICMPV6);
  EXPECT_EQ(ThreadNamespace(), home);
}

TEST(NetlabTest, ARouterForwardsExpiresAndRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  // A throwaway namespace separates a machine that cannot make any, which skips, from a lab that
  // fails to build, which fails the test.
  if (Result<Namespace> probe = Namespace::New(); !probe) GTEST_SKIP() << probe.error().Message();
  Result<RouterLab> lab = RouterLab::New();
  ASSERT_TRUE(lab) << lab.error().Message();
  const Namespace* a = &lab->agent;
  struct Case {
    const char* router;
    const char* target;
    const char* nowhere;
  };
  for (const Case& tc : {Case{"11.255.0.254", "12.0.0.2", "13.0.0.1"},
                         Case{"2a00:11::fe", "2a00:12::2", "2a00:13::1"}}) {
    SCOPED_TRACE(tc.target);
    const netip::Addr router = *netip::ParseAddr(tc.router);
    const netip::Addr target = *netip::ParseAddr(tc.target);

    // The router lowers a TTL of 1 to 0 and answers in the target's place. The sequence numbers 1,
    // 2 and 3 differ so that a late answer to one probe is not taken for the answer to the next.
    Result<icmpx::Packet> expired = Ping(*a, target, 0x3333, 1, 1);
    ASSERT_TRUE(expired) << expired.error().Message();
    EXPECT_EQ(expired->kind, icmpx::Kind::kTimeExceeded);
    EXPECT_EQ(expired->from, router);
    EXPECT_EQ(expired->dst, target) << "the quoted destination is the target";

    // One more hop is enough: the router lowers 2 to 1 and forwards the request to the peer.
    Result<icmpx::Packet> reached = Ping(*a, target, 0x3333, 2, 2);
    ASSERT_TRUE(reached) << reached.error().Message();
    EXPECT_EQ(reached->kind, icmpx::Kind::kEchoReply);
    EXPECT_EQ(reached->from, target);

    const netip::Addr nowhere = *netip::ParseAddr(tc.nowhere);
    // The default TTL rules out expiry, so the answer comes from the router's unreachable route.
    Result<icmpx::Packet> refused = Ping(*a, nowhere, 0x3333, 3);
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(refused->kind, icmpx::Kind::kUnreachable);
    EXPECT_EQ(refused->from, router);
    EXPECT_EQ(refused->dst, nowhere);
  }
}

// Current names the calling thread's namespace, wherever the thread is, so a test can join
// other namespaces to the one it isolated itself in.
TEST(NetlabTest, CurrentIsTheCallingThreadsNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Result<Namespace> a = Namespace::New();
  if (!a) GTEST_SKIP() << a.error().Message();
  // Compares namespaces, not descriptors: two objects with different descriptors give the same
  // inode when they hold the same namespace. This also checks that Path can be opened.
  auto inode = [](const Namespace& ns) {
    struct stat st {};
    return ::stat(ns.Path().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  Result<Namespace> here = Namespace::Current();
  ASSERT_TRUE(here) << here.error().Message();
  EXPECT_EQ(inode(*here), ThreadNamespace());
  // Declared outside the scope so that it is used after the thread has left a. It is an optional
  // because a Namespace cannot be default-constructed.
  std::optional<Namespace> inside;
  {
    Enter in(*a);
    ASSERT_FALSE(in.Err());
    Result<Namespace> cur = Namespace::Current();
    ASSERT_TRUE(cur) << cur.error().Message();
    inside = std::move(*cur);
  }
  EXPECT_EQ(inode(*inside), inode(*a));
  EXPECT_NE(inode(*inside), ThreadNamespace());
  // A command run in it runs in a.
  ASSERT_FALSE(inside->Ip("addr add 11.0.0.7/32 dev lo"));
  // A true Error means failure. Adding the same address again is refused only if the first command
  // changed this very namespace.
  EXPECT_TRUE(a->Ip("addr add 11.0.0.7/32 dev lo")) << "the address is there already";
}

TEST(NetlabTest, ACommandThatFailsReportsItsOutput) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Result<Namespace> a = Namespace::New();
  if (!a) GTEST_SKIP() << a.error().Message();
  Error e = a->Ip("link set nosuchdev up");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("nosuchdev"), std::string::npos) << e.Message();
}

// Two namespaces on a link delayed 5 ms each way, 11.0.0.1 on "ta" and 11.0.0.2 on "tb".
struct Delayed {
  // Members are destroyed in reverse order, so the link and its programs end while a and b still
  // exist.
  Namespace a, b;
  std::unique_ptr<DelayLink> link;
};

Result<Delayed> NewDelayed() {
  Result<Namespace> a = Namespace::New();
  if (!a) return Fail(a.error());
  Result<Namespace> b = Namespace::New();
  if (!b) return Fail(b.error());
  Result<std::unique_ptr<DelayLink>> l = DelayLink::New(*a, "ta", *b, "tb", 5);
  if (!l) return Fail(l.error());
  // Both addresses lie in one /24, so each end reaches the other without further routes.
  for (const Error& e :
       {a->Ip("addr add 11.0.0.1/24 dev ta"), b->Ip("addr add 11.0.0.2/24 dev tb")}) {
    if (e) return Fail(e);
  }
  // The link keeps no reference to a or b, so they can be moved after it is built.
  return Delayed{std::move(*a), std::move(*b), std::move(*l)};
}

// Whether pid is gone: ended, or a zombie its new parent has yet to reap.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No stat file means that the process has ended and been reaped.
  if (!std::getline(stat, line)) return true;
  // The line looks like "4321 (vde_switch) Z 1 ...", with the state after the name. The last ')'
  // is searched for because a name may contain one itself; the three characters from there are ")
  // Z" for a zombie.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || line.compare(close, 3, ") Z") == 0;
}

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  // Gone is asked before the clock, so a process that has already ended counts even with a limit
  // of 0.
  for (const auto until = std::chrono::steady_clock::now() + limit; !Gone(pid);) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(10'000);
  }
  return true;
}

std::string LinkMissing() {
  if (::geteuid() != 0) return "network namespaces and taps need root";
  if (std::string tool = DelayLink::Missing(); !tool.empty()) return tool + " is missing";
  return {};
}

TEST(DelayLinkTest, DelaysEachWayAndEndsItsProgramsWithIt) {
  if (std::string why = LinkMissing(); !why.empty()) GTEST_SKIP() << why;
  Result<Delayed> d = NewDelayed();
  ASSERT_TRUE(d) << d.error().Message();
  const netip::Addr far = *netip::ParseAddr("11.0.0.2");
  // The first exchange also resolves the neighbour; the second shows the link alone.
  ASSERT_TRUE(Ping(d->a, far, 0x4444, 1)) << "no answer across the delayed link";
  const auto t0 = std::chrono::steady_clock::now();
  Result<icmpx::Packet> reply = Ping(d->a, far, 0x4444, 2);
  const auto rtt = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->kind, icmpx::Kind::kEchoReply);
  // Only a lower bound, 2 x 5 ms: a loaded machine can lengthen the round trip but not shorten it
  // below the delay.
  EXPECT_GE(rtt, 10ms) << "5 ms each way";
  // Read now, since the pids are out of reach once the link is destroyed.
  const pid_t hub = d->link->HubPid(), filter = d->link->FilterPid();
  ASSERT_GT(hub, 0);
  ASSERT_GT(filter, 0);
  d->link.reset();
  // Our own children, reaped by the link: their pids are gone at once.
  EXPECT_TRUE(Gone(hub));
  EXPECT_TRUE(Gone(filter));
}

// Run by the next test in a process of its own, which it kills: holds a link until then.
TEST(DelayLinkTest, DISABLED_HoldsALinkUntilKilled) {
  // gtest passes over a test with the DISABLED_ prefix unless told otherwise, so an ordinary run
  // never gets stuck in the endless loop below.
  Result<Delayed> d = NewDelayed();
  ASSERT_TRUE(d) << d.error().Message();
  std::printf("link pids %d %d\n", d->link->HubPid(), d->link->FilterPid());
  // Output to a pipe is buffered in full, and the loop below never ends, so without the flush the
  // waiting test would not see the line.
  std::fflush(stdout);
  // pause returns after a signal handler has run, hence the loop.
  for (;;) ::pause();
}

TEST(DelayLinkTest, AKilledOwnerLeavesNoHubOrFilterRunning) {
  if (std::string why = LinkMissing(); !why.empty()) GTEST_SKIP() << why;
  // /proc/self/exe is this test binary, whatever directory or name it was started under.
  childproc::Child owner({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=DelayLinkTest.DISABLED_HoldsALinkUntilKilled"},
                          .merge_err = true});
  ASSERT_TRUE(owner.WaitForLine({"link pids "}, 60s)) << owner.Out();
  int hub = 0, filter = 0;
  const std::string out = owner.Out();
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("link pids "), "link pids %d %d", &hub, &filter), 2);
  // Both must be running before the kill, or finding them gone afterwards would prove nothing.
  ASSERT_FALSE(Gone(hub));
  ASSERT_FALSE(Gone(filter));
  // The hub's directory, which only the owner's destructor would have removed: "--sock dir/hub".
  std::ifstream cmdline("/proc/" + std::to_string(hub) + "/cmdline");
  std::vector<std::string> args;
  // The kernel separates the arguments in cmdline with NUL bytes, so each getline yields one.
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  const auto sock = std::find(args.begin(), args.end(), "--sock");
  ASSERT_TRUE(sock != args.end() && sock + 1 != args.end()) << "vde_switch has no --sock";
  const std::filesystem::path dir = std::filesystem::path(sock[1]).parent_path();
  // The path comes from another process's command line and is deleted with all its contents below,
  // so the test stops here unless it has the prefix the link gives its directories.
  ASSERT_TRUE(dir.string().starts_with("/tmp/netlab_wire.")) << dir;
  // SIGKILL runs no destructor: only the kernel's death signal can end them now.
  ASSERT_TRUE(owner.Signal(SIGKILL));
  // 128 + 9 = 137, the shell's way of reporting a death by SIGKILL.
  EXPECT_EQ(owner.Wait(60s), 128 + SIGKILL);
  // The two are not children of this process, so it cannot wait for them and polls instead. EXPECT
  // rather than ASSERT lets the removal below run even if one of them survived.
  EXPECT_TRUE(GoneWithin(hub, 60s)) << "vde_switch " << hub << " outlived its owner";
  EXPECT_TRUE(GoneWithin(filter, 60s)) << "wirefilter " << filter << " outlived its owner";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmar::netlab
