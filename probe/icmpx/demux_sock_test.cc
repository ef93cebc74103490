// The demultiplexer over real sockets, each in an empty namespace of its own, where nothing
// arrives unless the test sends it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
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

std::set<int> OpenFDs() {
  std::set<int> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(e.path().filename().string()));
  }
  return fds;
}

// The drop count of the raw socket fd as the namespace's /proc/net/raw reports it.
std::optional<std::uint32_t> KernelDrops(const netlab::Namespace& ns, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  netlab::Enter in(ns);
  if (in.Err()) return std::nullopt;
  std::ifstream raw("/proc/thread-self/net/raw");
  std::string line;
  std::getline(raw, line);  // the heading
  while (std::getline(raw, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    std::istringstream f(line);
    std::vector<std::string> col;
    for (std::string c; f >> c;) col.push_back(c);
    if (col.size() >= 13 && col[9] == std::to_string(st.st_ino)) {
      return static_cast<std::uint32_t>(std::stoul(col.back()));
    }
  }
  return std::nullopt;
}

// A burst of replies into a small receive buffer before the reader runs: what the queue cannot
// hold the kernel drops and counts, and the next datagram that gets in brings the count.
TEST(DemuxSockTest, TheKernelsDropCountReachesDrops) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces and raw sockets need root";
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  ASSERT_TRUE(ns) << ns.error().Message();
  const std::set<int> before = OpenFDs();
  Result<std::unique_ptr<Conn>> c = Fail(Error{});
  {
    netlab::Enter in(*ns);
    ASSERT_FALSE(in.Err()) << in.Err().Message();
    c = ListenRaw(4);
  }
  ASSERT_TRUE(c) << c.error().Message();
  // The socket has no accessor for its descriptor: it is the raw socket among the descriptors
  // ListenRaw opened. The smallest receive buffer the kernel allows holds a few replies only.
  int fd = -1;
  for (int n : OpenFDs()) {
    int type = 0;
    socklen_t len = sizeof type;
    if (!before.contains(n) && ::getsockopt(n, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
        type == SOCK_RAW) {
      fd = n;
    }
  }
  ASSERT_GE(fd, 0);
  const int small = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const netip::Addr target = *netip::ParseAddr("127.0.0.1");

  // Loopback hands each packet to the backlog of the sending CPU; on one CPU they are taken in
  // order, so every reply of the burst is queued or dropped before the last echo's reply.
  cpu_set_t cpus;
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{cpus};

  constexpr int kBurst = 64;
  for (int seq = 1; seq <= kBurst; ++seq) ASSERT_TRUE((*c)->SendEcho(target, seq, 0, {}));
  std::atomic<int> parsed{0};
  Parser counting = [&](int fam, std::span<const std::uint8_t> msg, const netip::Addr& from,
                        const clock::Time& at) {
    ++parsed;
    return Parse(fam, msg, from, at);
  };
  std::unique_ptr<Demux> d = NewDemux(std::move(*c), target, counting);
  ASSERT_FALSE(d->Sync(ctx::Background()));
  const int queued = parsed.load();
  ASSERT_GT(queued, 0);
  ASSERT_LT(queued, kBurst) << "the buffer held the whole burst";
  EXPECT_EQ(d->Drops().seen, 0u) << "the queued replies came before any drop";
  EXPECT_TRUE(d->Drops().known);

  std::shared_ptr<Waiter> w = d->Register(d->EchoKey(kBurst + 1));
  ASSERT_TRUE(d->SendEcho(kBurst + 1, 0, {}));
  Result<Packet> p = w->Receive(ctx::Background(), std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(p) << p.error().Message();
  // The kernel's own count for the socket; it also counts the requests it met while the queue
  // was full, before its type filter looked at them.
  std::optional<std::uint32_t> kernel = KernelDrops(*ns, fd);
  ASSERT_TRUE(kernel);
  EXPECT_EQ(d->Drops().seen, *kernel);
  EXPECT_GE(d->Drops().seen, static_cast<std::uint32_t>(kBurst - queued)) << "every lost reply";
  EXPECT_TRUE(d->Drops().known);
  EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace velmar::icmpx
