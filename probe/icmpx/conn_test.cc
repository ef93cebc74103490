/*
 * Tests the connection and its socket without the router lab. A fake socket shows that concurrent
 * senders keep their own TTLs, and hand-built error messages are run through the parser. The clock
 * step limit is checked as a plain function and then on a raw socket with an injected offset. The
 * tests that open raw sockets need root and are skipped without it.
 */
#include "probe/icmpx/conn.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "probe/icmpx/packet.h"
#include "testing/netlab/netlab.h"

namespace velmar::icmpx {
namespace {

// Records the TTL in force at each write next to the TTL its sender asked for (the last byte of
// the payload). SetTTL yields, so two unlocked senders would interleave between TTL and write.
class FakeSock : public Sock {
 public:
  bool ClockSteady() override { return true; }
  Error Close() override { return {}; }
  bool EnableStamps(int) override { return false; }
  void Hook(ReadHooks) override {}
  ReadInfo LastRead() const override { return {}; }
  Result<std::size_t> Queued() override { return 0; }
  Result<ReadResult> Read(std::span<std::uint8_t>) override { return Fail(ErrClosed); }
  Error SetTTL(int, int ttl) override {
    // Atomic, so that senders lacking a common lock would record a wrong pair rather than race on
    // the value.
    ttl_.store(ttl);
    std::this_thread::yield();
    return {};
  }
  Error WriteTo(std::span<const std::uint8_t> b, const netip::Addr&) override {
    // Guards the vector only. It does not span SetTTL, so it cannot hide a missing lock in the
    // connection.
    std::lock_guard lock(mu_);
    writes.push_back({ttl_.load(), b.back()});
    return {};
  }
  void Stop() override {}

  std::mutex mu_;
  std::vector<std::pair<int, int>> writes;  // (TTL in force, TTL asked for)

 private:
  std::atomic<int> ttl_{0};
};

TEST(ConnTest, ConcurrentSendsKeepTheirOwnTTL) {
  auto fake = std::make_unique<FakeSock>();
  // The connection takes ownership below; this pointer stays valid for as long as c lives.
  FakeSock* f = fake.get();
  Conn c(std::move(fake), 4, Mode::kRaw, 77);
  const netip::Addr dst = netip::Addr::From4({12, 0, 0, 2});
  constexpr int kSends = 2000;
  auto sender = [&](int ttl) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(ttl)};
    // A failed assertion here leaves only this thread's function; the count of writes below then
    // comes up short too.
    for (int i = 0; i < kSends; ++i) ASSERT_TRUE(c.SendEcho(dst, i, ttl, payload));
  };
  {
    // Both threads are joined at the end of this block, so the writes are read with no sender
    // running.
    std::jthread a(sender, 3);
    std::jthread b(sender, 9);
  }
  ASSERT_EQ(f->writes.size(), 2u * kSends);
  for (auto [in_force, asked] : f->writes) ASSERT_EQ(in_force, asked);
}

// An error queue entry of a datagram socket, made into a message, parses as the router's error
// about our echo to the target.
TEST(ConnTest, ErrorQueueEntryParsesAsTheError) {
  struct Case {
    int family;
    std::uint8_t type;
    Kind kind;
    netip::Addr dst;
  };
  // The bytes of 2a00:13::1.
  const std::array<std::uint8_t, 16> v6{0x2a, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The type numbers depend on the family: 3 is unreachable in ICMP but time exceeded in ICMPv6,
  // so a parser that ignored the family would fail here.
  for (const Case& tc : {
           Case{4, 3, Kind::kUnreachable, netip::Addr::From4({13, 0, 0, 1})},
           Case{4, 11, Kind::kTimeExceeded, netip::Addr::From4({12, 0, 0, 2})},
           Case{6, 1, Kind::kUnreachable, netip::Addr::From16(v6)},
           Case{6, 3, Kind::kTimeExceeded, netip::Addr::From16(v6)},
       }) {
    SCOPED_TRACE(tc.type);
    const std::vector<std::uint8_t> echo = EchoRequest(tc.family, 0x1234, 0x0506, {});
    std::array<std::uint8_t, 128> out{};
    std::size_t n = ErrorMessage(tc.family, tc.type, 1, tc.dst, echo, out);
    ASSERT_GT(n, 0u);
    const netip::Addr router = tc.family == 4 ? netip::Addr::From4({11, 255, 0, 254}) : tc.dst;
    std::optional<Packet> p = Parse(tc.family, {out.data(), n}, router, clock::Time{});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, tc.kind);
    EXPECT_EQ(p->proto, tc.family == 4 ? 1 : 58);
    EXPECT_EQ(p->dst, tc.dst);
    EXPECT_EQ(p->id, 0x1234);
    EXPECT_EQ(p->seq, 0x0506);
  }
  std::array<std::uint8_t, 128> out{};
  // One byte short of the 8-byte echo header, so there is no full header to quote and the answer
  // is 0 bytes.
  const std::uint8_t short_echo[7] = {};
  EXPECT_EQ(ErrorMessage(4, 3, 1, netip::Addr::From4({1, 2, 3, 4}), short_echo, out), 0u);
}

// The limit is inclusive in both directions: a change of 100,000 still counts as steady, one more
// does not.
TEST(ConnTest, ClockStepThreshold) {
  EXPECT_TRUE(OffsetSteady(0, 100'000));
  EXPECT_TRUE(OffsetSteady(0, -100'000));
  EXPECT_FALSE(OffsetSteady(0, 100'001));
  EXPECT_FALSE(OffsetSteady(0, -100'001));
}

TEST(ConnTest, AnInjectedStepMarksTheSocketSteppedForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  // Shared with the callback given to the socket, so the test can move the offset after opening.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(5'000'000);
  Result<std::unique_ptr<Sock>> s = OpenSock(4, Mode::kRaw, [offset] { return offset->load(); });
  ASSERT_TRUE(s) << s.error().Message();
  offset->store(5'100'000);
  EXPECT_TRUE((*s)->ClockSteady());
  // Now 100,001 from the offset at opening, though only 1 from the last check: the comparison must
  // be with the opening value, or slow drift would pass unseen.
  offset->store(5'100'001);
  EXPECT_FALSE((*s)->ClockSteady());
  offset->store(5'000'000);
  EXPECT_FALSE((*s)->ClockSteady()) << "a step is sticky";
}

TEST(ConnTest, StopWakesAWaitingRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  // In an empty namespace of its own, where no ICMP message can arrive to end the read.
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  ASSERT_TRUE(ns) << ns.error().Message();
  Result<std::unique_ptr<Conn>> c = Fail(Error{});
  {
    netlab::Enter in(*ns);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    c = ListenRaw(6);
  }
  ASSERT_TRUE(c) << c.error().Message();
  // Set from the read's park hook, so that Stop is called on a read that is about to wait and not
  // before the thread has got there.
  std::atomic<bool> parked{false};
  ReadHooks hooks;
  hooks.park = [&] { parked.store(true); };
  (*c)->Socket().Hook(std::move(hooks));
  Error got;
  std::jthread reader([&] {
    std::array<std::uint8_t, 1500> buf{};
    Result<ReadResult> r = (*c)->Socket().Read(buf);
    if (!r) got = r.error();
  });
  while (!parked.load()) std::this_thread::yield();
  (*c)->Socket().Stop();
  // The join comes before got is read, since the reader thread writes it, and before the socket is
  // closed under a running read.
  reader.join();
  EXPECT_TRUE(errors::Is(got, ErrClosed)) << got.Message();
  EXPECT_FALSE((*c)->Socket().Close());
}

// Needs no root, because the family is checked before a socket is opened.
TEST(ConnTest, ListenRefusesABadFamily) {
  Result<std::unique_ptr<Conn>> c = Listen(5, true);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "icmpx: bad family 5");
}

}  // namespace
}  // namespace velmar::icmpx
