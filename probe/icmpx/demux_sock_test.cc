// The demultiplexer over real sockets, each in an empty namespace of its own, where nothing
// arrives unless the test sends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "probe/icmpx/demux.h"
#include "testing/netlab/netlab.h"

namespace velmar::icmpx {
namespace {

using namespace std::chrono_literals;

TEST(DemuxSockTest, SyncOnEachKindOfSocketAndCloseWhileTheReaderWaits) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  struct Case {
    int family;
    Mode mode;
    bool queue_known;  // the kernel answers SIOCINQ for it
  };
  for (const Case& tc : {
           Case{4, Mode::kRaw, true},
           Case{6, Mode::kRaw, true},
           Case{4, Mode::kDatagram, false},
           Case{6, Mode::kDatagram, false},
       }) {
    SCOPED_TRACE(::testing::Message()
                 << "IPv" << tc.family << (tc.mode == Mode::kRaw ? " raw" : " datagram"));
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    ASSERT_TRUE(ns) << ns.error().Message();
    // Datagram ping sockets for root, in this namespace only (IPv6 ping sockets share the range).
    ASSERT_FALSE(ns->Run({"sysctl", "-q", "-w", "net.ipv4.ping_group_range=0 0"}));
    Result<std::unique_ptr<Conn>> c = Fail(Error{});
    {
      netlab::Enter in(*ns);
      ASSERT_FALSE(in.Err()) << in.Err().Message();
      c = tc.mode == Mode::kRaw ? ListenRaw(tc.family) : Listen(tc.family, true);
    }
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ((*c)->ConnMode(), tc.mode);
    const netip::Addr target =
        tc.family == 4 ? *netip::ParseAddr("127.0.0.1") : *netip::ParseAddr("::1");
    std::unique_ptr<Demux> d = NewDemux(std::move(*c), target, Parse);

    Error got = d->Sync(ctx::Background());
    if (tc.queue_known) {
      EXPECT_FALSE(got) << got.Message();
    } else {
      EXPECT_TRUE(errors::Is(got, ErrQueueUnknown)) << got.Message();
    }

    // The reader waits in poll on an empty socket: Close must wake it rather than hang.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d->Close());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    got = d->Sync(ctx::Background());
    EXPECT_TRUE(errors::Is(got, ErrClosed)) << got.Message();
  }
}

// On loopback a raw socket would also get our own echo request, ahead of the reply; only the
// kinds the parser reads reach its queue.
TEST(DemuxSockTest, ARawSocketQueuesOnlyTheKindsItReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  for (int family : {4, 6}) {
    SCOPED_TRACE(::testing::Message() << "IPv" << family);
    Result<netlab::Namespace> ns = netlab::Namespace::New();
    ASSERT_TRUE(ns) << ns.error().Message();
    Result<std::unique_ptr<Conn>> c = Fail(Error{});
    {
      netlab::Enter in(*ns);
      ASSERT_FALSE(in.Err()) << in.Err().Message();
      c = ListenRaw(family);
    }
    ASSERT_TRUE(c) << c.error().Message();
    std::mutex mu;
    std::vector<int> types;  // of every message the reader got, in order
    Parser recording = [&](int fam, std::span<const std::uint8_t> msg, const netip::Addr& from,
                           const clock::Time& at) {
      {
        std::lock_guard lock(mu);
        types.push_back(msg.empty() ? -1 : msg[0]);
      }
      return Parse(fam, msg, from, at);
    };
    const netip::Addr target =
        family == 4 ? *netip::ParseAddr("127.0.0.1") : *netip::ParseAddr("::1");
    std::unique_ptr<Demux> d = NewDemux(std::move(*c), target, recording);
    std::shared_ptr<Waiter> w = d->Register(d->EchoKey(1));
    ASSERT_TRUE(d->SendEcho(1, 0, {}));
    Result<Packet> p = w->Receive(ctx::Background(), std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(d->Close());
    std::lock_guard lock(mu);
    EXPECT_EQ(types, std::vector<int>{family == 4 ? 0 : 129});
  }
}

}  // namespace
}  // namespace velmar::icmpx
