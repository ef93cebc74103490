/*
 * Exercises Dial and DialHost against real loopback sockets, with the hook and the resolver
 * replaced by recorders. Bound makes the peer in one of three states: listening, bound but
 * refusing, or listening with a queue that Blackhole fills so that connects hang. Seen and
 * FakeResolver note what the dialer passed them, and the tests compare those notes with the socket
 * or error that came back. No test needs a network beyond the host, and some skip themselves when
 * their address cannot be bound.
 */
#include "base/net/dial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/netip/sockaddr.h"

namespace velmar::net {
namespace {

using namespace std::chrono_literals;

// The literal must parse: the result is dereferenced unchecked.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A socket bound to addr:port (port 0: any); listening with backlog when it is a stream socket
// and backlog >= 0. Invalid when the address cannot be bound (no IPv6 on this host).
Socket Bound(int type, const netip::AddrPort& at, int backlog = 16) {
  sockaddr_storage ss{};
  Result<socklen_t> len = netip::ToSockaddr(at, &ss);
  if (!len) return Socket();
  Socket s(::socket(ss.ss_family, type | SOCK_CLOEXEC, 0));
  // Lets bind take a port that an earlier test's closed connection still holds in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.FD(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s.FD(), reinterpret_cast<sockaddr*>(&ss), *len) != 0) return Socket();
  // A backlog of -1 leaves a stream socket bound but not listening, which keeps the port taken
  // while connects to it are refused.
  if (type == SOCK_STREAM && backlog >= 0 && ::listen(s.FD(), backlog) != 0) return Socket();
  return s;
}

netip::AddrPort LocalOf(const Socket& s) { return *s.LocalAddr(); }

// True when a connection (or datagram) waits on s.
bool Pending(const Socket& s) {
  // A timeout of 0 asks about this moment and does not wait, so the caller must know that nothing
  // can still be arriving.
  pollfd p{s.FD(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

Socket Accept(const Socket& listener) {
  pollfd p{listener.FD(), POLLIN, 0};
  // Ten seconds bound the wait, so a connection that never comes gives an invalid socket and not a
  // hung test.
  if (::poll(&p, 1, 10000) != 1) return Socket();
  return Socket(::accept4(listener.FD(), nullptr, nullptr, SOCK_CLOEXEC));
}

// Records the hook's arguments and gives a fixed answer. The hook keeps a pointer to this object,
// so a Seen has to outlive the Dialer that uses it.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  Control Hook(Error answer = {}) {
    return [this, answer](std::string_view network, std::string_view address, int fd) {
      EXPECT_GE(fd, 0);
      std::lock_guard lock(mu);
      calls.emplace_back(network, address);
      return answer;
    };
  }
};

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct LoopbackCase {
  std::string network;
  std::string ip;
  std::string text;  // the address text the hook sees, with {} for the port
};

class DialLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(DialLoopback, ConnectsAndShowsTheHookTheDialledAddress) {
  const LoopbackCase& tc = GetParam();
  const bool stream = tc.network.starts_with("tcp");
  Socket peer = Bound(stream ? SOCK_STREAM : SOCK_DGRAM, netip::AddrPort(IP(tc.ip), 0));
  if (!peer.IsValid()) GTEST_SKIP() << tc.ip << " cannot be bound on this host";
  const netip::AddrPort target = LocalOf(peer);

  Seen seen;
  Dialer d{.control = seen.Hook()};
  Result<Socket> s = d.Dial(ctx::Background(), tc.network, target);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].first, tc.network);
  EXPECT_EQ(seen.calls[0].second, fmt::format(fmt::runtime(tc.text), target.Port()));
  EXPECT_TRUE(::fcntl(s->FD(), F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(*s->RemoteAddr(), target);

  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
  ASSERT_FALSE(s->WriteAll(c, Bytes("ping")));
  std::uint8_t buf[16];
  if (stream) {
    Socket conn = Accept(peer);
    ASSERT_TRUE(conn.IsValid());
    Result<std::size_t> n = conn.Read(c, buf);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "ping");
    ASSERT_FALSE(conn.WriteAll(c, Bytes("pong")));
  } else {
    // A datagram socket accepts no connection, so the peer learns from recvfrom where to send its
    // answer. The dialled socket takes it because it comes from the address it is connected to.
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ASSERT_EQ(::recvfrom(peer.FD(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len),
              4);
    ASSERT_EQ(::sendto(peer.FD(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
  }
  Result<std::size_t> n = s->Read(c, buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "pong");
}

INSTANTIATE_TEST_SUITE_P(Networks, DialLoopback,
                         ::testing::Values(LoopbackCase{"tcp", "127.0.0.1", "127.0.0.1:{}"},
                                           LoopbackCase{"tcp4", "127.0.0.1", "127.0.0.1:{}"},
                                           LoopbackCase{"tcp", "::1", "[::1]:{}"},
                                           LoopbackCase{"tcp6", "::1", "[::1]:{}"},
                                           LoopbackCase{"udp", "127.0.0.1", "127.0.0.1:{}"},
                                           LoopbackCase{"udp6", "::1", "[::1]:{}"}),
                         [](const auto& info) {
                           // The index keeps names unique, as tcp occurs twice: Case0_tcp and
                           // Case2_tcp.
                           return fmt::format("Case{}_{}", info.index, info.param.network);
                         });

TEST(Dial, HookErrorAbortsBeforeAnyConnection) {
  Socket listener = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0));
  ASSERT_TRUE(listener.IsValid());
  const Error refusal = errors::New("guard: no");
  Seen seen;
  Dialer d{.control = seen.Hook(refusal)};
  // The listener is up, so without the hook's answer this dial would succeed. The refusal comes
  // back wrapped in an OpError, and errors::Is has to find it inside.
  Result<Socket> s = d.Dial(ctx::Background(), "tcp", LocalOf(listener));
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), refusal)) << s.error().Message();
  EXPECT_EQ(seen.calls.size(), 1u);
  // connect() never ran, so nothing can be on its way to the listener.
  EXPECT_FALSE(Pending(listener));
}

TEST(Dial, RefusesWhatItCannotDialWithoutCallingTheHook) {
  struct Case {
    std::string network;
    netip::AddrPort target;
  };
  // The first two rows pair a family with the wrong address, the next two name no known network,
  // and the last has no valid address. Dial returns on each before it makes a socket.
  const Case cases[] = {
      {"tcp4", netip::AddrPort(IP("::1"), 80)},
      {"udp6", netip::AddrPort(IP("127.0.0.1"), 80)},
      {"ip", netip::AddrPort(IP("127.0.0.1"), 80)},
      {"tcp5", netip::AddrPort(IP("127.0.0.1"), 80)},
      {"tcp", netip::AddrPort()},
  };
  for (const Case& tc : cases) {
    Seen seen;
    Dialer d{.control = seen.Hook()};
    Result<Socket> s = d.Dial(ctx::Background(), tc.network, tc.target);
    ASSERT_FALSE(s) << tc.network;
    const OpError* e = errors::As<OpError>(s.error());
    ASSERT_NE(e, nullptr) << s.error().Message();
    EXPECT_EQ(e->op, "dial");
    EXPECT_TRUE(s.error().Message().starts_with("dial " + tc.network)) << s.error().Message();
    EXPECT_TRUE(seen.calls.empty()) << tc.network;
  }
}

TEST(Dial, RefusedConnectionCarriesItsErrno) {
  // Bound but not listening: the kernel answers a SYN with a reset.
  Socket closed = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0), -1);
  ASSERT_TRUE(closed.IsValid());
  Result<Socket> s = Dialer{}.Dial(ctx::Background(), "tcp", LocalOf(closed));
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ECONNREFUSED) << s.error().Message();
  EXPECT_EQ(s.error().Message(),
            fmt::format("dial tcp {}: connect: connection refused", LocalOf(closed)));
  const OpError* e = errors::As<OpError>(s.error());
  ASSERT_NE(e, nullptr);
  // The kernel still chose a local port in connect, but source is set after an explicit bind and
  // nowhere else.
  EXPECT_EQ(e->source, "") << "no local address was bound";
  EXPECT_EQ(e->addr, LocalOf(closed).ToString());
}

// A bound dial names its local address with the port the kernel chose, joined by the arrow.
TEST(Dial, BoundDialNamesItsLocalAddress) {
  Socket closed = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0), -1);
  ASSERT_TRUE(closed.IsValid());
  // Port 0 asks for a free port; bind settles it before connect fails, so the error can name the
  // real one.
  Dialer d{.local_addr = netip::AddrPort(IP("127.0.0.1"), 0)};
  Result<Socket> s = d.Dial(ctx::Background(), "tcp4", LocalOf(closed));
  ASSERT_FALSE(s);
  const OpError* e = errors::As<OpError>(s.error());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->source.starts_with("127.0.0.1:")) << e->source;
  EXPECT_NE(e->source, "127.0.0.1:0");
  EXPECT_EQ(s.error().Message(), fmt::format("dial tcp4 {}->{}: connect: connection refused",
                                             e->source, LocalOf(closed)));
}

// Reads and writes fail with OpErrors that name both ends; a write says how much went out.
TEST(Socket, ReadAndWriteErrorsAreOpErrors) {
  Socket listener = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0));
  ASSERT_TRUE(listener.IsValid());
  Result<Socket> s = Dialer{}.Dial(ctx::Background(), "tcp", LocalOf(listener));
  ASSERT_TRUE(s) << s.error().Message();
  Socket peer(::accept4(listener.FD(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer.IsValid());
  const std::string ends = fmt::format("{}->{}", *s->LocalAddr(), LocalOf(listener));

  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // No data is waiting on the socket, so the canceled context is the one thing that can end the
  // read.
  cancel();
  std::uint8_t buf[4];
  Result<std::size_t> r = s->Read(c, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "read tcp " + ends + ": " + ctx::Canceled.Message());
  EXPECT_TRUE(errors::Is(r.error(), ctx::Canceled));

  // A reset from the peer: linger 0 makes its close send RST.
  linger l{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(peer.FD(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  peer.Close();
  // The background context sets no deadline, so it is the reset that ends this read. The canceled
  // read before it left the socket usable.
  r = s->Read(ctx::Background(), buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrnoOf(r.error()), ECONNRESET) << r.error().Message();
  const OpError* e = errors::As<OpError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->op, "read");
  EXPECT_EQ(e->net, "tcp");

  // Starts at a value that a failed write of 16 bytes could not give, so the 0 below has to come
  // from WriteAll.
  std::size_t written = 99;
  const std::vector<std::uint8_t> data(16, 1);
  Error w = s->WriteAll(ctx::Background(), data, &written);
  ASSERT_TRUE(w);
  EXPECT_EQ(errors::As<OpError>(w)->op, "write");
  EXPECT_EQ(written, 0u) << w.Message();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a connect to it
// stays in progress until the dialer gives up.
class Blackhole : public ::testing::Test {
 protected:
  // Dials until one attempt hangs. A dial that connects is kept in fillers_ and takes a place in
  // the queue, since nobody accepts; the first to run out its 300 ms shows that the queue is full.
  // Several tries are needed because the kernel queues at least one connection even with a backlog
  // of 0.
  void SetUp() override {
    listener_ = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0), 0);
    ASSERT_TRUE(listener_.IsValid());
    for (int i = 0; i < 8; ++i) {
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 300ms);
      Result<Socket> s = Dialer{}.Dial(c, "tcp", Target());
      if (!s) {
        // An error other than the deadline would mean that the connect failed outright, not that
        // the listener went silent.
        ASSERT_TRUE(errors::Is(s.error(), ctx::DeadlineExceeded)) << s.error().Message();
        return;
      }
      fillers_.push_back(std::move(*s));
    }
    FAIL() << "the accept queue never filled";
  }

  netip::AddrPort Target() const { return LocalOf(listener_); }

  Socket listener_;
  std::vector<Socket> fillers_;
};

TEST_F(Blackhole, CancelEndsAConnectInProgress) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // The hook releases the canceller, so the cancel cannot come before Dial has made its socket. It
  // may still land before or after connect; Dial tests the context before connecting and waits on
  // it afterwards, so both orders give Canceled.
  std::promise<void> hooked;
  std::jthread canceller([&, cancel = cancel] {
    hooked.get_future().wait();
    cancel();
  });
  Dialer d{.control = [&](std::string_view, std::string_view, int) {
    hooked.set_value();
    return Error();
  }};
  Result<Socket> s = d.Dial(c, "tcp", Target());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ctx::Canceled)) << s.error().Message();
}

// Gives the same addresses for every question, even ones of a family that was not asked for, and
// notes the network and host it was given. The tests rely on both: DialHost must filter the answer
// and choose the right lookup network.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::vector<netip::Addr> answer) : answer_(std::move(answer)) {}

  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view network,
                                               std::string_view host) const override {
    std::lock_guard lock(mu_);
    asked_.emplace_back(fmt::format("{} {}", network, host));
    return answer_;
  }

  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::vector<netip::Addr> answer_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// A listener on 127.0.0.1 and the same port free on 127.0.0.2 and 127.0.0.3, so that a name
// with those three addresses has one that answers and two that refuse.
struct ThreeAddresses {
  Socket listener;
  std::uint16_t port = 0;

  ThreeAddresses() {
    // The kernel picks a port free on the first address, but it may be taken on the others, so up
    // to 20 ports are tried. If none fits, port stays 0 and the tests assert on that.
    for (int i = 0; i < 20 && port == 0; ++i) {
      listener = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0));
      const std::uint16_t p = LocalOf(listener).Port();
      Socket probe2 = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.2"), p), -1);
      Socket probe3 = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.3"), p), -1);
      if (probe2.IsValid() && probe3.IsValid()) port = p;
    }
  }
};

TEST(DialHost, TriesTheAnswersInOrderEachThroughTheHook) {
  ThreeAddresses net;
  ASSERT_NE(net.port, 0);
  // The first address refuses the connection, the hook turns down the second and the third
  // connects, so both kinds of failure have to lead on to the next target.
  auto r = std::make_shared<FakeResolver>(
      std::vector{IP("127.0.0.2"), IP("127.0.0.3"), IP("127.0.0.1")});
  const Error refusal = errors::New("guard: not this one");
  std::vector<std::string> hooked;
  Dialer d{.control =
               [&](std::string_view, std::string_view address, int) {
                 hooked.emplace_back(address);
                 return address.starts_with("127.0.0.3") ? refusal : Error();
               },
           .resolver = r};
  Result<Socket> s = d.DialHost(ctx::Background(), "tcp", "svc.example", net.port);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->RemoteAddr()->Addr(), IP("127.0.0.1"));
  EXPECT_EQ(r->Asked(), std::vector<std::string>{"ip svc.example"});
  const std::string p = std::to_string(net.port);
  EXPECT_EQ(hooked,
            (std::vector<std::string>{"127.0.0.2:" + p, "127.0.0.3:" + p, "127.0.0.1:" + p}));
}

TEST(DialHost, GivesTheFirstAttemptsError) {
  ThreeAddresses net;
  ASSERT_NE(net.port, 0);
  // Both addresses refuse, so the error must name the first although the second was tried last.
  auto r = std::make_shared<FakeResolver>(std::vector{IP("127.0.0.2"), IP("127.0.0.3")});
  Result<Socket> s = Dialer{.resolver = r}.DialHost(ctx::Background(), "tcp4", "svc", net.port);
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ECONNREFUSED);
  EXPECT_NE(s.error().Message().find("127.0.0.2:"), std::string::npos) << s.error().Message();
  EXPECT_EQ(r->Asked(), std::vector<std::string>{"ip4 svc"});
}

TEST(DialHost, LocalAddressLimitsTheFamily) {
  Socket listener = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0));
  ASSERT_TRUE(listener.IsValid());
  // The answer puts an IPv6 address first. DialHost has to drop it because of the local address,
  // so the hook sees a single call.
  auto r = std::make_shared<FakeResolver>(std::vector{IP("::1"), IP("127.0.0.1")});
  Seen seen;
  Dialer d{
      .control = seen.Hook(), .local_addr = netip::AddrPort(IP("127.0.0.1"), 0), .resolver = r};
  Result<Socket> s = d.DialHost(ctx::Background(), "tcp", "svc", LocalOf(listener).Port());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(r->Asked(), std::vector<std::string>{"ip4 svc"});
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_TRUE(seen.calls[0].second.starts_with("127.0.0.1:"));
  EXPECT_EQ(s->LocalAddr()->Addr(), IP("127.0.0.1"));
}

TEST(DialHost, LiteralHostsSkipTheResolver) {
  Socket listener = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.1"), 0));
  ASSERT_TRUE(listener.IsValid());
  auto r = std::make_shared<FakeResolver>(std::vector<netip::Addr>{});
  Result<Socket> s = Dialer{.resolver = r}.DialHost(ctx::Background(), "tcp", "127.0.0.1",
                                                    LocalOf(listener).Port());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(r->Asked().empty());

  // The empty answer now counts, because svc is no literal; the error shows the host as given,
  // there being no address to name.
  Result<Socket> none = Dialer{.resolver = r}.DialHost(ctx::Background(), "tcp", "svc", 80);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoData)) << none.error().Message();
  EXPECT_EQ(none.error().Message(), "dial tcp svc:80: " + ErrNoData.Message());
}

TEST_F(Blackhole, ASilentAddressGetsOnlyItsShareOfTheDeadline) {
  // 127.0.0.1 is the blackholed listener; the same port on 127.0.0.2 answers.
  Socket second = Bound(SOCK_STREAM, netip::AddrPort(IP("127.0.0.2"), Target().Port()));
  if (!second.IsValid()) GTEST_SKIP() << "port taken on 127.0.0.2";
  auto r = std::make_shared<FakeResolver>(std::vector{IP("127.0.0.1"), IP("127.0.0.2")});
  // Two targets share 4.2 s, so the silent one gets 2.1 s, just over the 2 s minimum, and about as
  // much is left for the second.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 4200ms);
  Result<Socket> s = Dialer{.resolver = r}.DialHost(c, "tcp", "svc", Target().Port());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->RemoteAddr()->Addr(), IP("127.0.0.2"));
}

TEST_F(Blackhole, DeadlineEndsAConnectInProgress) {
  // A direct Dial has no shares: the 200 ms of the context bound the whole connect.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  Result<Socket> s = Dialer{}.Dial(c, "tcp", Target());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ctx::DeadlineExceeded)) << s.error().Message();
}

}  // namespace
}  // namespace velmar::net
