/*
 * Tests a UDP connection pinned to one destination: Listen asks a guard about the address and
 * opens a socket on the wildcard address, WriteTo refuses other destinations, and ReadFrom notes
 * when the destination itself has spoken. Some tests run over real loopback sockets, with Peer as
 * the far end, MustListen opening the connection and Reach giving the address at which a peer can
 * answer it. Others put a PinnedConn over a RecordingSocket, so that the list of sends is the
 * evidence and no traffic is needed.
 */
#include "probe/quicx/pinned.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "netguard/rules.h"

namespace velmar::quicx {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A literal that does not parse is reported as a test failure and yields a default AddrPort, so
// the empty Result is not dereferenced.
netip::AddrPort AP(std::string_view text) {
  Result<netip::AddrPort> ap = netip::ParseAddrPort(text);
  EXPECT_TRUE(ap) << text;
  return ap ? *ap : netip::AddrPort();
}

// The span borrows the characters of s and must not outlive them. The tests pass string literals,
// which last as long as the program.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Allows everything and notes what it was asked.
class Allow final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    asked.push_back(addr);
    return {};
  }
  // Mutable because Check is const in the interface yet has to append here.
  mutable std::vector<netip::Addr> asked;
};

// A test's own UDP socket on a fixed address.
class Peer {
 public:
  explicit Peer(std::string_view at) {
    netip::AddrPort ap = AP(at);
    int family = ap.Addr().Is4() ? AF_INET : AF_INET6;
    // Non-blocking, so that a recv after the poll in Read returns an error rather than hanging if
    // the datagram is no longer there.
    sock_ = net::Socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    Result<socklen_t> len = netip::ToSockaddr(ap, &ss);
    EXPECT_TRUE(len);
    EXPECT_EQ(::bind(sock_.FD(), reinterpret_cast<sockaddr*>(&ss), *len), 0) << at;
    Result<netip::AddrPort> local = sock_.LocalAddr();
    EXPECT_TRUE(local);
    addr_ = *local;
  }

  const netip::AddrPort& Addr() const { return addr_; }
  // The same port on another address.
  netip::AddrPort At(std::string_view ip) const {
    return netip::AddrPort(*netip::ParseAddr(ip), addr_.Port());
  }

  // A failed ASSERT returns from SendTo only. The calling test carries on and fails later, when
  // the datagram does not arrive.
  void SendTo(const netip::AddrPort& to, std::string_view data) const {
    sockaddr_storage ss{};
    Result<socklen_t> len = netip::ToSockaddr(to, &ss);
    ASSERT_TRUE(len);
    ASSERT_EQ(
        ::sendto(sock_.FD(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), *len),
        static_cast<ssize_t>(data.size()));
  }

  // The next datagram, waiting for it at most 10 s.
  std::string Read() const {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
    if (Error err = ctx::PollOne(c, sock_.FD(), POLLIN)) {
      ADD_FAILURE() << err.Message();
      return {};
    }
    // recv cuts off whatever does not fit the buffer; the tests send payloads of a few bytes.
    char buf[2048];
    ssize_t n = ::recv(sock_.FD(), buf, sizeof buf, 0);
    cancel();
    // A failed recv and an empty datagram both give an empty string. Callers compare with
    // non-empty text, so either one fails the test.
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  net::Socket sock_;
  netip::AddrPort addr_;
};

// The guard is a local and is gone on return, so the connection must not need it after Listen. A
// failure gives nullptr, which is why callers assert on the pointer before using it.
std::unique_ptr<PinnedConn> MustListen(const netip::AddrPort& dst) {
  Allow allow;
  Result<std::unique_ptr<PinnedConn>> conn = Listen(allow, dst);
  EXPECT_TRUE(conn) << conn.error().Message();
  return conn ? std::move(*conn) : nullptr;
}

// The local address a peer on loopback reaches conn at.
netip::AddrPort Reach(const PinnedConn& conn, std::string_view ip = "127.0.0.1") {
  Result<netip::AddrPort> local = conn.LocalAddr();
  EXPECT_TRUE(local);
  return netip::AddrPort(*netip::ParseAddr(ip), local->Port());
}

// Both fields keep their defaults when the wait fails, so comparisons with real data then fail as
// well.
struct Got {
  std::string data;
  netip::AddrPort from;
};

// The next datagram conn reads, waiting for it at most 10 s.
Got ReadOne(PinnedConn& conn) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
  // Waits through the connection instead of polling its descriptor, so a read deadline set on the
  // connection applies here too.
  if (Error err = conn.Wait(c, POLLIN)) {
    ADD_FAILURE() << err.Message();
    return {};
  }
  std::uint8_t buf[2048];
  Got got;
  Result<std::size_t> n = conn.ReadFrom(buf, &got.from);
  EXPECT_TRUE(n) << n.error().Message();
  if (n) got.data.assign(reinterpret_cast<char*>(buf), *n);
  return got;
}

// Asks the kernel which family the socket was created with, rather than trusting what the
// connection says. A failed query leaves -1, which equals neither AF_INET nor AF_INET6.
int SocketDomain(int fd) {
  int domain = -1;
  socklen_t len = sizeof domain;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
  return domain;
}

TEST(PinnedConnTest, MappedDestinationIsPinnedAsIPv4AndBothFormsPass) {
  Peer peer("127.0.0.1:0");
  netip::AddrPort mapped(*netip::ParseAddr("::ffff:127.0.0.1"), peer.Addr().Port());
  Allow allow;
  Result<std::unique_ptr<PinnedConn>> conn = Listen(allow, mapped);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The guard judges the address as the caller gave it.
  EXPECT_THAT(allow.asked, ElementsAre(mapped.Addr()));
  EXPECT_EQ((*conn)->Dst(), peer.Addr());
  EXPECT_EQ(SocketDomain((*conn)->FD()), AF_INET);

  ASSERT_EQ((*conn)->WriteTo(Bytes("plain"), peer.Addr()), 5u);
  ASSERT_EQ((*conn)->WriteTo(Bytes("mapped"), mapped), 6u);
  std::string first = peer.Read();
  std::string second = peer.Read();
  // UDP promises no order between two datagrams, so either may be read first.
  EXPECT_THAT((std::vector{first, second}), UnorderedElementsAre("plain", "mapped"));
  EXPECT_FALSE((*conn)->Refusal());
}

TEST(PinnedConnTest, SocketIsInTheDestinationsFamily) {
  struct Case {
    std::string dst;
    int family;
  };
  // Nothing has to listen on port 853, since these rows only open the socket and look at it.
  for (const Case& tc : std::vector<Case>{{"127.0.0.2:853", AF_INET},
                                          {"[::ffff:127.0.0.2]:853", AF_INET},
                                          {"[::1]:853", AF_INET6}}) {
    SCOPED_TRACE(tc.dst);
    Allow allow;
    Result<std::unique_ptr<PinnedConn>> conn = Listen(allow, AP(tc.dst));
    if (!conn && tc.family == AF_INET6 && net::ErrnoOf(conn.error()) == EAFNOSUPPORT) {
      continue;  // a kernel without IPv6 has nothing to show for this row
    }
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(SocketDomain((*conn)->FD()), tc.family);
    Result<netip::AddrPort> local = (*conn)->LocalAddr();
    ASSERT_TRUE(local);
    // The socket is bound to the wildcard address with a port already assigned, which is what lets
    // Reach build a usable address from the port alone.
    EXPECT_TRUE(local->Addr().IsUnspecified()) << local->ToString();
    EXPECT_NE(local->Port(), 0);
    if (tc.family == AF_INET6) {
      int v6only = 0;
      socklen_t len = sizeof v6only;
      ASSERT_EQ(::getsockopt((*conn)->FD(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
      // Without this option an IPv6 socket can also carry IPv4 traffic in mapped form. With it
      // set, the socket is confined to the destination's family.
      EXPECT_EQ(v6only, 1);
    }
  }
}

// Records what it was asked to send and sends nothing.
class RecordingSocket final : public DatagramSocket {
 public:
  // The list is borrowed. Tests declare it before the PinnedConn, so it is destroyed after the
  // socket that points to it.
  explicit RecordingSocket(std::vector<netip::AddrPort>* sent) : sent_(sent) {}
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override {
    sent_->push_back(to);
    // Claims the full size, so the caller sees a send that succeeded.
    return dgram.size();
  }
  Result<std::size_t> ReadFrom(std::span<std::uint8_t>, netip::AddrPort*) override {
    // What a non-blocking socket reports when no datagram is waiting.
    return Fail(net::Errno(EAGAIN));
  }
  Error Wait(const ctx::Context& c, short) override {
    // Nothing can arrive here, so only the end of the context ends the wait.
    c.WaitDone();
    return c.Err();
  }
  int FD() const override { return -1; }
  Result<netip::AddrPort> LocalAddr() const override { return AP("0.0.0.0:4433"); }
  Error Close() override { return {}; }
  Error SetDeadline(Deadline) override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }

 private:
  std::vector<netip::AddrPort>* sent_;
};

TEST(PinnedConnTest, SendsAnywhereButTheDestinationAreRefusedUnsent) {
  struct Case {
    netip::AddrPort to;
    // The expected text is the address as the caller wrote it: a mapped address stays mapped in
    // the refusal, even though it is compared with an IPv4 destination. An AddrPort without an
    // address gives empty text.
    std::string host;
  };
  const std::vector<Case> cases = {
      {AP("127.0.0.1:854"), "127.0.0.1:854"},                    // another port
      {AP("127.0.0.2:853"), "127.0.0.2:853"},                    // another address
      {AP("[::ffff:127.0.0.2]:853"), "[::ffff:127.0.0.2]:853"},  // mapped, another address
      {AP("[::ffff:127.0.0.1]:854"), "[::ffff:127.0.0.1]:854"},  // mapped, another port
      {AP("[::1]:853"), "[::1]:853"},
      {netip::AddrPort(), ""},  // no address at all
  };
  const netip::AddrPort dst = AP("127.0.0.1:853");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    std::vector<netip::AddrPort> sent;
    // A new connection for each row, because the first refusal sticks and would hide those of
    // later rows.
    PinnedConn conn(std::make_unique<RecordingSocket>(&sent), dst);

    Result<std::size_t> n = conn.WriteTo(Bytes("quic"), tc.to);
    ASSERT_FALSE(n);
    const auto* b = errors::As<netguard::BlockedError>(n.error());
    ASSERT_NE(b, nullptr) << n.error().Message();
    EXPECT_EQ(b->host, tc.host);
    // The refused address is named only as text in host; ip stays unset.
    EXPECT_FALSE(b->ip.IsValid());
    EXPECT_EQ(b->reason, "unchecked_address");
    EXPECT_EQ(n.error().Message(), b->Text());
    EXPECT_THAT(sent, IsEmpty());
    Error refused = conn.Refusal();
    ASSERT_NE(errors::As<netguard::BlockedError>(refused), nullptr);
    EXPECT_EQ(errors::As<netguard::BlockedError>(refused)->host, tc.host);

    // The refusal leaves the destination open.
    EXPECT_EQ(conn.WriteTo(Bytes("quic"), dst), 4u);
    // The list covers both writes, so a single entry also shows that the refused one was not
    // passed down.
    EXPECT_THAT(sent, ElementsAre(dst));
  }
}

TEST(PinnedConnTest, RefusalMessageNamesTheAddress) {
  std::vector<netip::AddrPort> sent;
  PinnedConn conn(std::make_unique<RecordingSocket>(&sent), AP("127.0.0.1:853"));
  Result<std::size_t> n = conn.WriteTo(Bytes("x"), AP("127.0.0.2:443"));
  ASSERT_FALSE(n);
  // Pins the exact wording: the address and its port stand together inside the quotes, followed by
  // the reason.
  EXPECT_EQ(n.error().Message(), "netguard: blocked (\"127.0.0.2:443\"): unchecked_address");
}

TEST(PinnedConnTest, RefusedSendsNeverReachTheWire) {
  // One wildcard socket takes the port on every loopback address, so a refused datagram that
  // went out anyway would be read before the allowed one sent after it.
  Peer peer("0.0.0.0:0");
  netip::AddrPort dst = peer.At("127.0.0.1");
  std::unique_ptr<PinnedConn> conn = MustListen(dst);
  ASSERT_NE(conn, nullptr);
  // The first address differs plainly and the second only after unmapping; both carry the peer's
  // real port, so a leaked datagram would be delivered.
  EXPECT_FALSE(conn->WriteTo(Bytes("refused"), peer.At("127.0.0.2")));
  EXPECT_FALSE(conn->WriteTo(Bytes("refused"), peer.At("::ffff:127.0.0.2")));
  ASSERT_EQ(conn->WriteTo(Bytes("allowed"), dst), 7u);
  EXPECT_EQ(peer.Read(), "allowed");
}

TEST(PinnedConnTest, FirstRefusalStays) {
  std::unique_ptr<PinnedConn> conn = MustListen(AP("127.0.0.1:853"));
  ASSERT_NE(conn, nullptr);
  Result<std::size_t> first = conn->WriteTo(Bytes("a"), AP("127.0.0.2:853"));
  Result<std::size_t> second = conn->WriteTo(Bytes("b"), AP("127.0.0.3:9"));
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // Each send gets its own refusal; the stored one stays the first.
  EXPECT_EQ(errors::As<netguard::BlockedError>(second.error())->host, "127.0.0.3:9");
  EXPECT_EQ(conn->Refusal().Message(), first.error().Message());
}

TEST(PinnedConnTest, ConcurrentRefusalsStoreExactlyOne) {
  std::vector<netip::AddrPort> sent;
  PinnedConn conn(std::make_unique<RecordingSocket>(&sent), AP("127.0.0.1:853"));
  constexpr int kThreads = 8;
  // Holds the threads until all 8 have arrived, so that their first refusals compete for the one
  // stored slot.
  std::latch start(kThreads);
  std::mutex mu;
  std::set<std::string> hosts;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop changes it while the threads run. The rest is captured by
    // reference, so the threads must be joined before those locals go away.
    threads.emplace_back([&, i] {
      netip::AddrPort to(*netip::ParseAddr(fmt::format("127.0.1.{}", i + 1)), 853);
      start.arrive_and_wait();
      for (int k = 0; k < 100; ++k) {
        Result<std::size_t> n = conn.WriteTo(Bytes("x"), to);
        ASSERT_FALSE(n);
        ASSERT_EQ(errors::As<netguard::BlockedError>(n.error())->host, to.ToString());
      }
      std::lock_guard lock(mu);
      hosts.insert(to.ToString());
    });
  }
  // Destroying a jthread joins it. From here on hosts and the stored refusal are read with no
  // thread still running.
  threads.clear();
  const auto* stored = errors::As<netguard::BlockedError>(conn.Refusal());
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(hosts.contains(stored->host)) << stored->host;
  EXPECT_THAT(sent, IsEmpty());
}

TEST(PinnedConnTest, OnlyADatagramFromTheDestinationMarksAnswered) {
  Peer dst("127.0.0.1:0");
  std::unique_ptr<PinnedConn> conn = MustListen(dst.Addr());
  ASSERT_NE(conn, nullptr);
  Peer other_addr("127.0.0.2:0");
  Peer other_port("127.0.0.1:0");
  Peer same_port_elsewhere(dst.At("127.0.0.2").ToString());

  // The strays differ from the destination in address and port, in port only, and in address only.
  // They come before the real answer, as Answered must still be false after each of them.
  for (const Peer* p : {&other_addr, &other_port, &same_port_elsewhere}) {
    SCOPED_TRACE(p->Addr().ToString());
    p->SendTo(Reach(*conn), "stray");
    Got got = ReadOne(*conn);
    // Delivered to the transport as the socket read it; the transport drops it.
    EXPECT_EQ(got.data, "stray");
    EXPECT_EQ(got.from, p->Addr());
    EXPECT_FALSE(conn->Answered());
  }
  // Arriving on another local address of the host does not matter: the sender does.
  dst.SendTo(Reach(*conn, "127.0.0.2"), "hello");
  Got got = ReadOne(*conn);
  EXPECT_EQ(got.data, "hello");
  EXPECT_EQ(got.from, dst.Addr());
  EXPECT_TRUE(conn->Answered());
}

TEST(PinnedConnTest, ReadWithNothingWaitingGivesEAGAIN) {
  std::unique_ptr<PinnedConn> conn = MustListen(AP("127.0.0.1:853"));
  ASSERT_NE(conn, nullptr);
  std::uint8_t buf[64];
  netip::AddrPort from;
  // Called without a Wait first: the read must return at once rather than block, and a failed read
  // must not count as an answer.
  Result<std::size_t> n = conn->ReadFrom(buf, &from);
  ASSERT_FALSE(n);
  EXPECT_EQ(net::ErrnoOf(n.error()), EAGAIN);
  EXPECT_FALSE(conn->Answered());
}

// The lowest free descriptor number: what the next socket would get.
int NextFD() {
  // POSIX hands out the lowest free number and the close frees it again, so two calls agree unless
  // a descriptor was opened or closed in between. The result is a number to compare, not a
  // descriptor to use.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return fd;
}

TEST(PinnedConnTest, GuardRefusalComesBeforeAnySocket) {
  class Refuse final : public netguard::Checker {
   public:
    Error Check(const netip::Addr& addr) const override {
      // Samples the descriptor table from inside the check, the one moment that shows whether a
      // socket already exists.
      next_fd_at_check = NextFD();
      err = netguard::Blocked("", addr, netguard::kReasonPrivate);
      return err;
    }
    mutable int next_fd_at_check = -1;
    // Kept so the test can tell whether Listen hands back the guard's own error.
    mutable Error err;
  } refuse;

  int before = NextFD();
  Result<std::unique_ptr<PinnedConn>> conn = Listen(refuse, AP("10.1.2.3:853"));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().SameAs(refuse.err)) << conn.error().Message();
  EXPECT_EQ(refuse.next_fd_at_check, before) << "a descriptor was open before the check";
  EXPECT_EQ(NextFD(), before) << "a descriptor was left open";
}

// Forwards the datagram operations only: a socket that cannot size its buffers.
class BareSocket final : public DatagramSocket {
 public:
  // Owns a real socket, so traffic still flows, but is not itself a UDPSocket. PinnedConn
  // therefore has to cope with the missing buffer setters at run time.
  explicit BareSocket(std::unique_ptr<UDPSocket> s) : s_(std::move(s)) {}
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> d, const netip::AddrPort& to) override {
    return s_->WriteTo(d, to);
  }
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> b, netip::AddrPort* from) override {
    return s_->ReadFrom(b, from);
  }
  Error Wait(const ctx::Context& c, short events) override { return s_->Wait(c, events); }
  int FD() const override { return s_->FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return s_->LocalAddr(); }
  Error Close() override { return s_->Close(); }
  Error SetDeadline(Deadline d) override { return s_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return s_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return s_->SetWriteDeadline(d); }

 private:
  std::unique_ptr<UDPSocket> s_;
};

TEST(PinnedConnTest, BufferSizesReachTheSocket) {
  std::unique_ptr<PinnedConn> conn = MustListen(AP("127.0.0.1:853"));
  ASSERT_NE(conn, nullptr);
  // Pairs each setter with the socket option that reads its effect back from the kernel.
  for (auto [set, opt] : {std::pair{&PinnedConn::SetReadBuffer, SO_RCVBUF},
                          std::pair{&PinnedConn::SetWriteBuffer, SO_SNDBUF}}) {
    int before = 0;
    socklen_t len = sizeof before;
    ASSERT_EQ(::getsockopt(conn->FD(), SOL_SOCKET, opt, &before, &len), 0);
    // Below the kernel's default caps (the kernel doubles what it is given).
    int want = before / 4;
    // An Error is true when it holds a failure, so ASSERT_FALSE asks for success here. For a
    // Result it is the other way round.
    ASSERT_FALSE(((*conn).*set)(want));
    int after = 0;
    ASSERT_EQ(::getsockopt(conn->FD(), SOL_SOCKET, opt, &after, &len), 0);
    EXPECT_EQ(after, 2 * want) << opt;
  }
}

TEST(PinnedConnTest, SocketWithoutBufferSizesSaysSoAndStillWorks) {
  Peer peer("127.0.0.1:0");
  Result<std::unique_ptr<UDPSocket>> udp = UDPSocket::Open(AF_INET);
  ASSERT_TRUE(udp);
  PinnedConn conn(std::make_unique<BareSocket>(std::move(*udp)), peer.Addr());

  Error rcv = conn.SetReadBuffer(1 << 16);
  Error snd = conn.SetWriteBuffer(1 << 16);
  EXPECT_EQ(rcv.Message(), "quicx: the underlying connection cannot set its receive buffer");
  EXPECT_EQ(snd.Message(), "quicx: the underlying connection cannot set its send buffer");
  // The message is for people; callers that need to tell this case apart match the sentinel, so
  // both are checked.
  EXPECT_TRUE(errors::Is(rcv, ErrNoReadBuffer));
  EXPECT_TRUE(errors::Is(snd, ErrNoWriteBuffer));

  ASSERT_EQ(conn.WriteTo(Bytes("ping"), peer.Addr()), 4u);
  EXPECT_EQ(peer.Read(), "ping");
  peer.SendTo(Reach(conn), "pong");
  Got got = ReadOne(conn);
  EXPECT_EQ(got.data, "pong");
  EXPECT_EQ(got.from, peer.Addr());
  EXPECT_TRUE(conn.Answered());
}

// Needs a net::OpError inside the error that itself reports a timeout; an error of another type
// counts as no timeout.
bool IsTimeout(const Error& err) {
  const auto* op = errors::As<net::OpError>(err);
  return op != nullptr && op->Timeout();
}

TEST(PinnedConnTest, DeadlinesEndReadsWritesAndWaits) {
  Peer peer("127.0.0.1:0");
  std::unique_ptr<PinnedConn> conn = MustListen(peer.Addr());
  ASSERT_NE(conn, nullptr);
  std::uint8_t buf[64];
  auto past = std::chrono::steady_clock::now() - 1s;

  ASSERT_FALSE(conn->SetReadDeadline(past));
  // The datagram is sent before the read, so a timeout shows that an expired deadline wins even
  // over data that is ready.
  peer.SendTo(Reach(*conn), "late");
  Result<std::size_t> r = conn->ReadFrom(buf, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
  // The background context has no end of its own, so only the deadline can finish this wait.
  EXPECT_TRUE(IsTimeout(conn->Wait(ctx::Background(), POLLIN)));
  // Writes have their own deadline.
  ASSERT_EQ(conn->WriteTo(Bytes("w"), peer.Addr()), 1u);
  EXPECT_EQ(peer.Read(), "w");

  // Cleared, the waiting datagram is read.
  ASSERT_FALSE(conn->SetReadDeadline(std::nullopt));
  // Also empties the queue, which the timed wait further down depends on.
  EXPECT_EQ(ReadOne(*conn).data, "late");

  // Sets the read and the write deadline together, so now the write fails as well.
  ASSERT_FALSE(conn->SetDeadline(past));
  Result<std::size_t> w = conn->WriteTo(Bytes("x"), peer.Addr());
  ASSERT_FALSE(w);
  EXPECT_TRUE(IsTimeout(w.error())) << w.error().Message();
  EXPECT_TRUE(IsTimeout(conn->Wait(ctx::Background(), POLLIN)));

  // A deadline ahead ends a wait no earlier than itself.
  auto start = std::chrono::steady_clock::now();
  // Replaces the expired read deadline. With the queue empty, nothing but this deadline can end
  // the wait.
  ASSERT_FALSE(conn->SetReadDeadline(start + 100ms));
  Error waited = conn->Wait(ctx::Background(), POLLIN);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(IsTimeout(waited)) << waited.Message();
  EXPECT_GE(took, 100ms);
  // A wide bound, so that a slow machine does not fail the test; it only rules out a deadline that
  // was ignored for long.
  EXPECT_LT(took, 10s);
}

TEST(PinnedConnTest, CloseEndsAWaitAndLaterCalls) {
  Peer peer("127.0.0.1:0");
  std::unique_ptr<PinnedConn> conn = MustListen(peer.Addr());
  ASSERT_NE(conn, nullptr);
  Error waited;
  // The thread may enter Wait before or after the Close below. Either order must give an error, so
  // no signal between the two is needed.
  std::jthread waiter([&] { waited = conn->Wait(ctx::Background(), POLLIN); });
  ASSERT_FALSE(conn->Close());
  // The join puts the thread's write to waited before the read that follows.
  waiter.join();
  EXPECT_TRUE(waited);

  std::uint8_t buf[8];
  EXPECT_FALSE(conn->WriteTo(Bytes("x"), peer.Addr()));
  EXPECT_FALSE(conn->ReadFrom(buf, nullptr));
  EXPECT_FALSE(conn->LocalAddr());
  // Closing again is not an error, while the calls above must each fail on the closed connection.
  EXPECT_FALSE(conn->Close());
}

}  // namespace
}  // namespace velmar::quicx
