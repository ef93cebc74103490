// The sockets against the real kernel: an agent, a router and a peer in namespaces of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "probe/icmpx/conn.h"
#include "probe/icmpx/packet.h"
#include "probe/rxstamp/holder.h"
#include "testing/netlab/netlab.h"

namespace velmar::icmpx {
namespace {

using Lab = netlab::RouterLab;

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
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) c.Socket().Stop();
  });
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
    if (!p || p->seq != seq) continue;
    if (c.ConnMode() == Mode::kRaw && p->id != c.ID()) continue;
    p->user_at = r->user_at;
    p->kernel = r->kernel;
    finish();
    return *p;
  }
}

TEST(ConnLabTest, EchoTimeExceededAndUnreachableFromTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<Lab> lab = MakeLab();
  ASSERT_TRUE(lab) << lab.error().Message();
  // With the stamp holder on, stamps mark arrival and time every reply, however late the read.
  rxstamp::ReleaseFunc release = rxstamp::Hold();
  ASSERT_TRUE(rxstamp::On());
  const netip::Addr router = *netip::ParseAddr("11.255.0.254");
  const netip::Addr target = *netip::ParseAddr("12.0.0.2");
  const netip::Addr nowhere = *netip::ParseAddr("13.0.0.1");
  for (Mode mode : {Mode::kRaw, Mode::kDatagram}) {
    SCOPED_TRACE(mode == Mode::kRaw ? "raw" : "datagram");
    Result<std::unique_ptr<Conn>> c = Fail(Error{});
    {
      netlab::Enter in(lab->agent);
      ASSERT_FALSE(in.Err()) << in.Err().Message();
      c = mode == Mode::kRaw ? ListenRaw(4) : Listen(4, true);
    }
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ((*c)->ConnMode(), mode) << "the namespace's range admits datagram sockets";
    ASSERT_TRUE((*c)->EnableRxStamps());

    Result<Packet> reply = Probe(**c, target, 1, 0);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->kind, Kind::kEchoReply);
    EXPECT_EQ(reply->from, target);
    EXPECT_TRUE(reply->kernel) << "a kernel stamp timed the reply";

    Result<Packet> expired = Probe(**c, target, 2, 1);
    ASSERT_TRUE(expired) << expired.error().Message();
    EXPECT_EQ(expired->kind, Kind::kTimeExceeded);
    EXPECT_EQ(expired->from, router);
    EXPECT_EQ(expired->dst, target);
    EXPECT_EQ(expired->seq, 2);
    if (mode == Mode::kRaw) {
      EXPECT_EQ(expired->id, (*c)->ID());
    }

    Result<Packet> refused = Probe(**c, nowhere, 3, 0);
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(refused->kind, Kind::kUnreachable);
    EXPECT_EQ(refused->from, router);
    EXPECT_EQ(refused->dst, nowhere);
    EXPECT_FALSE((*c)->Close());
  }
  release();
}

}  // namespace
}  // namespace velmar::icmpx
