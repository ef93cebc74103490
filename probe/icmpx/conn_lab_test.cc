// The sockets against the real kernel: an agent, a router and a peer in namespaces of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "probe/icmpx/conn.h"
#include "probe/icmpx/demux.h"
#include "probe/icmpx/packet.h"
#include "probe/rxstamp/holder.h"
#include "testing/netlab/netlab.h"

namespace velmar::icmpx {
namespace {

using Lab = netlab::RouterLab;

// Builds the router lab and opens the ping group range to group 0. Without that range Listen would
// fall back to a raw socket and the datagram cases could not run.
Result<Lab> MakeLab() {
  Result<Lab> lab = Lab::New();
  if (!lab) return lab;
  // Datagram ping sockets for root, in the agent's namespace only.
  if (Error e = lab->agent.Run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 0"})) {
    return Fail(e);
  }
  return lab;
}

// Sends one echo and reads until a message about it arrives, or 10 s pass (the read is then
// stopped).
Result<Packet> Probe(Conn& c, const netip::Addr& dst, std::uint16_t seq, int ttl) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Bounds the blocking read below: Stop makes it return an error. Declared after the mutex,
  // condition variable and flag it uses, so it is joined before they are destroyed.
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) c.Socket().Stop();
  });
  // Has to run before every return. The watchdog is joined on the way out, so without it a return
  // would wait out the 10 s and then stop a socket that the next probe still needs.
  auto finish = [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  };
  Result<clock::Time> sent = c.SendEcho(dst, seq, ttl, {});
  if (!sent) {
    finish();
    return Fail(sent.error());
  }
  for (;;) {
    std::array<std::uint8_t, 1500> buf{};
    Result<ReadResult> r = c.Socket().Read(buf);
    if (!r) {
      finish();
      return Fail(r.error());
    }
    std::optional<Packet> p = Parse(c.Family(), {buf.data(), r->n}, r->from, r->at);
    // Skips what does not parse and messages about another probe, such as a late one for sequence
    // 1 while 2 is awaited.
    if (!p || p->seq != seq) continue;
    // A raw socket also sees replies meant for other pingers on the host, so the identifier must
    // match. On a datagram socket the kernel picks the identifier, and comparing it with ours
    // would discard good replies.
    if (c.ConnMode() == Mode::kRaw && p->id != c.ID()) continue;
    // Parse gets only the arrival time, so these two are copied from the read result by hand, as
    // Demux::Hand does.
    p->user_at = r->user_at;
    p->kernel = r->kernel;
    finish();
    return *p;
  }
}

// The addresses one family probes: the router one hop away, the target behind it, and an address
// the router reports as unreachable.
struct Ends {
  int family;
  netip::Addr router, target, nowhere;
};

std::vector<Ends> BothFamilies() {
  return {
      {4, *netip::ParseAddr("11.255.0.254"), *netip::ParseAddr("12.0.0.2"),
       *netip::ParseAddr("13.0.0.1")},
      {6, *netip::ParseAddr("2a00:11::fe"), *netip::ParseAddr("2a00:12::2"),
       *netip::ParseAddr("2a00:13::1")},
  };
}

// Sends three probes on one socket per family and mode. The sequences 1, 2 and 3 differ, so Probe
// can tell a leftover message from the one it awaits.
TEST(ConnLabTest, EchoTimeExceededAndUnreachableFromTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<Lab> lab = MakeLab();
  ASSERT_TRUE(lab) << lab.error().Message();
  // With the stamp holder on, stamps mark arrival and time every reply, however late the read.
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  ASSERT_TRUE(rxstamp::On());
  for (const Ends& e : BothFamilies()) {
    for (Mode mode : {Mode::kRaw, Mode::kDatagram}) {
      SCOPED_TRACE(::testing::Message()
                   << "IPv" << e.family << (mode == Mode::kRaw ? " raw" : " datagram"));
      Result<std::unique_ptr<Conn>> c = Fail(Error{});
      {
        // Only the opening needs the agent's namespace: a socket stays in the namespace it was
        // created in, so the probes can run after this scope ends.
        netlab::Enter in(lab->agent);
        ASSERT_FALSE(in.Err()) << in.Err().Message();
        c = mode == Mode::kRaw ? ListenRaw(e.family) : Listen(e.family, true);
      }
      ASSERT_TRUE(c) << c.error().Message();
      // Listen falls back to raw without an error, so without this check the datagram round could
      // test a raw socket twice.
      ASSERT_EQ((*c)->ConnMode(), mode) << "the namespace's range admits datagram sockets";
      ASSERT_TRUE((*c)->EnableRxStamps());

      Result<Packet> reply = Probe(**c, e.target, 1, 0);
      ASSERT_TRUE(reply) << reply.error().Message();
      EXPECT_EQ(reply->kind, Kind::kEchoReply);
      EXPECT_EQ(reply->from, e.target);
      EXPECT_TRUE(reply->kernel) << "a kernel stamp timed the reply";

      // A TTL of 1 runs out at the router, so the error comes from the router while dst still
      // names the target that the quoted echo was sent to.
      Result<Packet> expired = Probe(**c, e.target, 2, 1);
      ASSERT_TRUE(expired) << expired.error().Message();
      EXPECT_EQ(expired->kind, Kind::kTimeExceeded);
      EXPECT_EQ(expired->from, e.router);
      EXPECT_EQ(expired->dst, e.target);
      EXPECT_EQ(expired->seq, 2);
      if (mode == Mode::kRaw) {
        EXPECT_EQ(expired->id, (*c)->ID());
      }

      Result<Packet> refused = Probe(**c, e.nowhere, 3, 0);
      ASSERT_TRUE(refused) << refused.error().Message();
      EXPECT_EQ(refused->kind, Kind::kUnreachable);
      EXPECT_EQ(refused->from, e.router);
      EXPECT_EQ(refused->dst, e.nowhere);
      EXPECT_FALSE((*c)->Close());
    }
  }
  release();
}

// Listen falls back to a raw socket exactly when the namespace's ping range leaves the caller
// out; the range (net.ipv4.ping_group_range) governs ICMPv6 ping sockets too.
TEST(ConnLabTest, ListenTakesWhatThePingRangeAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  struct Case {
    const char* range;
    bool datagram_ok;
    Mode want;
  };
  // Range \"1 1\" leaves out group 0, so the datagram attempt fails and a raw socket is expected.
  // With \"0 0\" a datagram socket could open, yet datagram_ok false must still give a raw one.
  for (const Case& tc : {
           Case{"1 0", true, Mode::kRaw},  // no group at all: the default of a new namespace
           Case{"0 0", true, Mode::kDatagram}, Case{"0 0", false, Mode::kRaw},
           Case{"1 1", true, Mode::kRaw},  // a range without root's group
       }) {
    // A fresh namespace for each case, so that a range set by one case cannot decide the next.
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    ASSERT_TRUE(ns) << ns.error().Message();
    ASSERT_FALSE(
        ns->Run({"sysctl", "-q", "-w", std::string("net.ipv4.ping_group_range=") + tc.range}));
    for (int family : {4, 6}) {
      SCOPED_TRACE(::testing::Message() << "range " << tc.range << ", IPv" << family
                                        << (tc.datagram_ok ? "" : ", raw only"));
      Result<std::unique_ptr<Conn>> c = Fail(Error{});
      {
        netlab::Enter in(*ns);
        ASSERT_FALSE(in.Err()) << in.Err().Message();
        c = Listen(family, tc.datagram_ok);
      }
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_EQ((*c)->ConnMode(), tc.want);
      EXPECT_EQ((*c)->Family(), family);
      EXPECT_FALSE((*c)->Close());
    }
  }
}

// The same messages through the demultiplexer: each reaches the waiter of its key, with the
// kernel's identifier on datagram sockets (replies and error queue entries alike).
TEST(ConnLabTest, TheDemuxHandsTheKernelsMessagesToTheirWaiters) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<Lab> lab = MakeLab();
  ASSERT_TRUE(lab) << lab.error().Message();
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  struct Step {
    const char* name;
    bool to_nowhere;
    int ttl;
    Kind want;
  };
  // The target is two hops away: limit 1 expires at the router, limit 2 is just enough for a
  // reply, and 0 leaves the limit unset by the send.
  const Step steps[] = {
      {"echo", false, 0, Kind::kEchoReply},
      {"hop limit 1", false, 1, Kind::kTimeExceeded},
      {"hop limit 2", false, 2, Kind::kEchoReply},
      {"unreachable", true, 0, Kind::kUnreachable},
  };
  for (const Ends& e : BothFamilies()) {
    for (Mode mode : {Mode::kRaw, Mode::kDatagram}) {
      for (const Step& st : steps) {
        SCOPED_TRACE(::testing::Message()
                     << "IPv" << e.family << (mode == Mode::kRaw ? " raw, " : " datagram, ")
                     << st.name);
        // Opened anew for each step, because the demultiplexer takes the connection over and
        // closes it at the end of the step.
        Result<std::unique_ptr<Conn>> c = Fail(Error{});
        {
          netlab::Enter in(lab->agent);
          ASSERT_FALSE(in.Err()) << in.Err().Message();
          c = mode == Mode::kRaw ? ListenRaw(e.family) : Listen(e.family, true);
        }
        ASSERT_TRUE(c) << c.error().Message();
        ASSERT_EQ((*c)->ConnMode(), mode);
        // Done before the move below, which leaves c empty.
        ASSERT_TRUE((*c)->EnableRxStamps());
        const netip::Addr dst = st.to_nowhere ? e.nowhere : e.target;
        std::unique_ptr<Demux> d = NewDemux(std::move(*c), dst, Parse);
        // 70000 - 65536 = 4464 is the sequence on the wire. EchoKey masks 70000 to the same 4464,
        // so the reply finds its waiter although the caller's number does not fit in 16 bits.
        constexpr std::int64_t kSeq = 70000;  // sent as 70000 modulo 65536
        // Registered before the send: the reader drops a message whose key has no waiter, so a
        // fast reply could otherwise be lost.
        std::shared_ptr<Waiter> w = d->Register(d->EchoKey(kSeq));
        Result<clock::Time> sent = d->SendEcho(kSeq, st.ttl, {});
        ASSERT_TRUE(sent) << sent.error().Message();
        // The background context never ends, so the deadline alone keeps a lost message from
        // hanging the test.
        Result<Packet> p = w->Receive(ctx::Background(),
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ASSERT_TRUE(p) << p.error().Message();
        EXPECT_EQ(p->kind, st.want);
        EXPECT_EQ(p->dst, dst);
        EXPECT_EQ(p->seq, kSeq % 65536);
        // The target itself sends the replies, while both kinds of error come from the router.
        EXPECT_EQ(p->from, st.want == Kind::kEchoReply ? e.target : e.router);
        if (st.want == Kind::kEchoReply) {
          auto [rtt, kernel] = RTT(*p, *sent);
          EXPECT_TRUE(kernel) << "a kernel stamp timed the reply";
          EXPECT_GT(rtt.count(), 0);
        }
        // Joins the reader before the next step, and raises again a fault the reader met, so a
        // throwing parser would show here.
        EXPECT_FALSE(d->Close());
      }
    }
  }
  release();
}

}  // namespace
}  // namespace velmar::icmpx
