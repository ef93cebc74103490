// The TCP prober's decisions over a stand-in reply queue and dial: a refusal told from a router's
// error by the queue sync, the two counters, guard refusals and held local ports; the tap that
// times the target's answer.
#include "probe/traceprobe/prober.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "netguard/resolve.h"
#include "netguard/rules.h"
#include "probe/traceprobe/tap.h"

namespace velmar::traceprobe {
namespace {

using std::chrono::milliseconds;

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }
const netip::Addr kTarget = A("11.0.9.9");
const netip::Addr kRouter = A("11.0.1.1");

class RefuseOnly final : public netguard::Checker {
 public:
  explicit RefuseOnly(netip::Addr a) : a_(std::move(a)) {}
  Error Check(const netip::Addr& a) const override {
    if (a == a_) return netguard::Blocked("", a, netguard::kReasonPrivate);
    return {};
  }

 private:
  netip::Addr a_;
};

// What the stand-in queue does when a probe syncs.
struct SyncPlan {
  Error answer{};                        // Sync's answer
  std::optional<icmpx::Kind> deliver{};  // a router's message handed over during the sync
  bool drops_rise = false;               // the drop count grows after the registration
};

class FakeReplies final : public Replies {
 public:
  explicit FakeReplies(SyncPlan plan) : plan_(std::move(plan)) {}

  std::shared_ptr<icmpx::Waiter> Register(const icmpx::Key& key) override {
    std::lock_guard l(mu_);
    keys_.push_back(key);
    w_ = std::make_shared<icmpx::Waiter>();
    return w_;
  }
  void Unregister(const icmpx::Key&) override { unregistered_++; }
  Error Sync(const ctx::Context&) override {
    std::lock_guard l(mu_);
    ++syncs_;
    if (plan_.deliver && w_) {
      icmpx::Packet pk;
      pk.kind = *plan_.deliver;
      pk.from = kRouter;
      pk.at = pk.user_at = clock::SystemClock().Now();
      w_->Offer(pk);
    }
    if (plan_.drops_rise) drops_ = 5;
    return plan_.answer;
  }
  icmpx::DropCount Drops() const override {
    std::lock_guard l(mu_);
    return {.seen = drops_, .known = true};
  }
  icmpx::Key EchoKey(std::int64_t seq) const override {
    return {.proto = 1, .a = 7, .b = static_cast<int>(seq % 65536)};
  }
  Result<clock::Time> SendEcho(std::int64_t, int, std::span<const std::uint8_t>,
                               const ctx::Context&) override {
    return velmar::Fail(errors::New("test: no sends"));
  }
  Error Close() override { return {}; }

  std::vector<icmpx::Key> keys_;
  std::atomic<int> unregistered_{0};
  int syncs_ = 0;

 private:
  SyncPlan plan_;
  mutable std::mutex mu_;
  std::shared_ptr<icmpx::Waiter> w_;
  std::uint32_t drops_ = 1;
};

// A dial that makes a socket, runs the hook on it like the dialer does, and then ends the way
// the case says, without sending anything.
TCPDialFunc EndsWith(Error end) {
  return [end](const ctx::Context&, const netip::AddrPort& to, const net::Control& hook) -> Error {
    net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.IsValid()) return net::Errno("socket", errno);
    if (Error e = hook("tcp", to.ToString(), s.FD())) return e;
    return end;
  };
}

std::shared_ptr<Prober> TCP(std::shared_ptr<FakeReplies> r, TCPDialFunc dial,
                            std::shared_ptr<const netguard::Checker> guard = nullptr) {
  if (!guard) guard = std::make_shared<RefuseOnly>(A("10.0.0.1"));
  return MakeTCPProber(
      Base{.d = std::move(r), .dst = kTarget, .port = 80, .guard = guard, .release = nullptr},
      std::move(dial));
}

TEST(TCPProber, Outcomes) {
  const Error refused = net::Errno("connect", ECONNREFUSED);
  const Error unreachable = net::Errno("connect", EHOSTUNREACH);
  struct Case {
    std::string name;
    Error end;
    SyncPlan plan;
    bool reached, stop, lost;
    bool from_router;
    int capped, after_drops;  // counter increments
  };
  const std::vector<Case> cases = {
      {"connected", {}, {}, true, false, false, false, 0, 0},
      {"refused_nothing_queued", refused, {}, true, false, false, false, 0, 0},
      {"refused_raced_by_router_unreachable",
       refused,
       {.deliver = icmpx::Kind::kUnreachable},
       false,
       true,
       false,
       true,
       0,
       0},
      {"refused_sync_capped",
       refused,
       {.answer = ctx::DeadlineExceeded},
       true,
       false,
       false,
       false,
       1,
       0},
      {"refused_with_rising_drops", refused, {.drops_rise = true}, true, false, false, false, 0, 1},
      {"unreachable_time_exceeded_queued",
       unreachable,
       {.deliver = icmpx::Kind::kTimeExceeded},
       false,
       false,
       false,
       true,
       0,
       0},
      {"unreachable_nothing_queued", unreachable, {}, false, false, true, false, 0, 0},
      {"refused_queue_unknown_then_nothing",
       refused,
       {.answer = errors::Wrap(icmpx::ErrQueueUnknown, "test")},
       true,
       false,
       false,
       false,
       0,
       0},
  };
  for (const Case& tc : cases) {
    auto r = std::make_shared<FakeReplies>(tc.plan);
    std::shared_ptr<Prober> p = TCP(r, EndsWith(tc.end));
    const std::int64_t capped = SyncCapped.load(), drops = RefusedAfterDrops.load();
    Reply got = p->Probe(ctx::Background(), 3, std::chrono::seconds(10));
    EXPECT_EQ(got.reached, tc.reached) << tc.name;
    EXPECT_EQ(got.stop, tc.stop) << tc.name;
    EXPECT_EQ(got.rtt < 0, tc.lost) << tc.name;
    EXPECT_FALSE(got.kernel) << tc.name;
    EXPECT_FALSE(got.err) << tc.name;
    if (!tc.lost) {
      EXPECT_EQ(got.from, tc.from_router ? kRouter : kTarget) << tc.name;
    }
    EXPECT_EQ(SyncCapped.load() - capped, tc.capped) << tc.name;
    EXPECT_EQ(RefusedAfterDrops.load() - drops, tc.after_drops) << tc.name;
    ASSERT_EQ(r->keys_.size(), 1u) << tc.name;
    EXPECT_EQ(r->keys_[0].proto, 6) << tc.name;
    EXPECT_NE(r->keys_[0].a, 0) << tc.name;
    EXPECT_EQ(r->keys_[0].b, 80) << tc.name;
    EXPECT_EQ(r->unregistered_.load(), 1) << tc.name;
    p->Close();
  }
}

TEST(TCPProber, GuardRefusalAtDialTime) {
  auto r = std::make_shared<FakeReplies>(SyncPlan{});
  std::shared_ptr<Prober> p = TCP(r, EndsWith({}), std::make_shared<RefuseOnly>(kTarget));
  Reply got = p->Probe(ctx::Background(), 3, std::chrono::seconds(10));
  EXPECT_EQ(got.rtt, -1);
  EXPECT_TRUE(netguard::IsBlocked(got.err)) << got.err.Message();
  EXPECT_TRUE(r->keys_.empty());
}

// With one local port in the range, a probe whose port is still held by a probe in flight tries
// eight times and is lost; afterwards the port is free again.
TEST(TCPProber, HeldPortEightAttemptsThenLost) {
  // Narrowed in the host's own namespace, the range would leave every program on the machine one
  // port while the test runs. ctest runs this binary in a namespace of its own, with loopback
  // alone: any other interface means it was started somewhere shared.
  {
    std::ifstream dev("/proc/self/net/dev");
    std::string line;
    bool loopback_alone = static_cast<bool>(dev);
    for (int n = 0; std::getline(dev, line); ++n) {
      if (n < 2) continue;  // the table's two heading lines
      std::string name = line.substr(0, line.find(':'));
      name.erase(0, name.find_first_not_of(' '));
      if (name != "lo") loopback_alone = false;
    }
    if (!loopback_alone) {
      GTEST_SKIP() << "narrows the local port range: runs only in a network namespace of its own";
    }
  }
  static constexpr char kRange[] = "/proc/sys/net/ipv4/ip_local_port_range";
  std::string was;
  std::getline(std::ifstream(kRange), was);
  {
    std::ofstream range(kRange);
    range << "40000 40000";
    if (!range.flush()) GTEST_SKIP() << "cannot narrow the local port range here";
  }
  // The range belongs to the whole namespace, which is the host's when the binary runs alone.
  struct Restore {
    const std::string& was;
    ~Restore() { std::ofstream(kRange) << was; }
  } restore{was};
  auto [release, free_port] = ctx::WithCancel(ctx::Background());
  auto [claimed, claim_done] = ctx::WithCancel(ctx::Background());
  std::atomic<int> attempts{0};
  // The first probe claims the one port, then lets the socket go (so that the kernel hands the
  // same port out again) and stays in flight until released.
  TCPDialFunc dial = [&, release = release, claim_done = claim_done](
                         const ctx::Context& c, const netip::AddrPort& to,
                         const net::Control& hook) -> Error {
    const int n = attempts.fetch_add(1);
    Error e = EndsWith(net::Errno("connect", ECONNREFUSED))(c, to, hook);
    if (n == 0) {
      claim_done();
      release.Wait(std::chrono::seconds(10));
    }
    return e;
  };
  auto r = std::make_shared<FakeReplies>(SyncPlan{});
  std::shared_ptr<Prober> p = TCP(r, dial);
  Reply first;
  std::thread holder([&] { first = p->Probe(ctx::Background(), 1, std::chrono::seconds(10)); });
  ASSERT_TRUE(claimed.Wait(std::chrono::seconds(10)));
  Reply second = p->Probe(ctx::Background(), 2, std::chrono::seconds(10));
  EXPECT_EQ(attempts.load(), 1 + 8);
  EXPECT_EQ(second.rtt, -1);
  EXPECT_FALSE(second.err);
  free_port();
  holder.join();
  EXPECT_TRUE(first.reached);
  Reply third = p->Probe(ctx::Background(), 3, std::chrono::seconds(10));
  EXPECT_TRUE(third.reached);
  p->Close();
}

TEST(FromPacket, Kinds) {
  struct Case {
    icmpx::Kind kind;
    netip::Addr from;
    bool reached, stop;
  };
  const std::vector<Case> cases = {
      {icmpx::Kind::kEchoReply, kTarget, true, false},
      {icmpx::Kind::kUnreachable, kTarget, true, false},
      {icmpx::Kind::kUnreachable, kRouter, false, true},
      {icmpx::Kind::kTimeExceeded, kRouter, false, false},
  };
  const clock::Time sent = clock::SystemClock().Now();
  for (const Case& tc : cases) {
    icmpx::Packet pk;
    pk.kind = tc.kind;
    pk.from = tc.from;
    pk.at = pk.user_at = sent.Add(milliseconds(3));
    Reply r = FromPacket(pk, sent, kTarget);
    EXPECT_EQ(r.reached, tc.reached);
    EXPECT_EQ(r.stop, tc.stop);
    EXPECT_EQ(r.from, tc.from);
    EXPECT_DOUBLE_EQ(r.rtt, 3);
  }
}

TEST(SegmentTap, IsAnswer) {
  // A TCP header from port 80 to port 40000 with the flags.
  auto segment = [](std::uint8_t flags, int from = 80, int to = 40000, std::size_t size = 20) {
    std::vector<std::uint8_t> b(std::max<std::size_t>(size, 14));
    b[0] = static_cast<std::uint8_t>(from >> 8), b[1] = static_cast<std::uint8_t>(from);
    b[2] = static_cast<std::uint8_t>(to >> 8), b[3] = static_cast<std::uint8_t>(to);
    b[12] = 0x50;
    b[13] = flags;
    b.resize(size);
    return b;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> segment;
    bool want;
  };
  const std::vector<Case> cases = {
      {"syn_ack", segment(0x12), true},
      {"rst", segment(0x04), true},
      {"rst_ack", segment(0x14), true},
      {"bare_ack", segment(0x10), false},
      {"syn_alone", segment(0x02), false},
      {"from_another_port", segment(0x12, 81), false},
      {"to_another_port", segment(0x12, 80, 40001), false},
      {"short", segment(0x12, 80, 40000, 19), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(IsAnswer(tc.segment, 80, 40000), tc.want) << tc.name;
}

// Over loopback, for both families: the tap keeps only its own attempt's answer, stamped between
// the connect and the read, and nothing from another attempt to the same listener.
TEST(SegmentTap, KeepsItsOwnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "a raw TCP socket needs root";
  for (const char* host : {"127.0.0.1", "::1"}) {
    const netip::Addr loop = A(host);
    const int family = loop.Is4() ? AF_INET : AF_INET6;
    auto bound = [&](int type) {
      net::Socket s(::socket(family, type | SOCK_CLOEXEC, 0));
      sockaddr_storage ss{};
      socklen_t len = *netip::ToSockaddr(netip::AddrPort(loop, 0), &ss);
      EXPECT_EQ(::bind(s.FD(), reinterpret_cast<sockaddr*>(&ss), len), 0)
          << host << ": " << std::strerror(errno);
      return s;
    };
    auto port_of = [](const net::Socket& s) { return static_cast<int>(s.LocalAddr()->Port()); };
    auto connect_to = [&](const net::Socket& s, int port) {
      sockaddr_storage ss{};
      socklen_t len =
          *netip::ToSockaddr(netip::AddrPort(loop, static_cast<std::uint16_t>(port)), &ss);
      return ::connect(s.FD(), reinterpret_cast<sockaddr*>(&ss), len);
    };
    net::Socket listener = bound(SOCK_STREAM);
    ASSERT_EQ(::listen(listener.FD(), 8), 0) << host;
    const int lport = port_of(listener);
    net::Socket mine = bound(SOCK_STREAM), other = bound(SOCK_STREAM);
    std::optional<SegmentTap> tap = SegmentTap::Open(loop, lport, port_of(mine));
    ASSERT_TRUE(tap.has_value()) << host;
    ASSERT_EQ(connect_to(other, lport), 0) << host;
    EXPECT_FALSE(tap->Answer().has_value()) << host;
    const clock::Time before = clock::SystemClock().Now();
    ASSERT_EQ(connect_to(mine, lport), 0) << host;
    std::optional<clock::Time> at = tap->Answer();
    const clock::Time after = clock::SystemClock().Now();
    ASSERT_TRUE(at.has_value()) << host;
    EXPECT_FALSE(clock::Before(*at, before)) << host;
    EXPECT_FALSE(clock::Before(after, *at)) << host;
    EXPECT_FALSE(tap->Answer().has_value()) << host;
  }
}

}  // namespace
}  // namespace velmar::traceprobe
