/*
 * Drives SystemResolver through real sockets on loopback and checks the addresses, error texts and
 * flags it returns. Three servers take turns: a dnsmasq process shared by its suite, a bound UDP
 * socket that stays silent, and a thread that echoes queries back with a failure code. Tests that
 * send queries first point the resolver at one of these with SetServers, then look up under a
 * context whose end bounds the wait. Environment overrides are in place before the lookup starts,
 * because c-ares reads them while the lookup makes its channel. Without a usable dnsmasq its suite
 * is skipped, while the other tests still run.
 */
#include "base/net/resolver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "testing/peers/peers.h"
#include "testing/scoped_env.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::net {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

// Dereferences the parse result unchecked, so s must be a valid address literal.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A socket of type bound to 127.0.0.1:port (0: any); invalid when that is taken.
Socket BoundLoopback(int type, std::uint16_t port) {
  sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(IP("127.0.0.1"), port));
  Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  // The early return destroys s, which closes the descriptor. A failed socket() takes the same
  // path, since bind on descriptor -1 fails too.
  if (::bind(s.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return Socket();
  return s;
}

// dnsmasq on 127.0.0.1 serving a few names under "test." and nothing else; stopped when done.
class Dnsmasq {
 public:
  // Starts it on a free port; false (with the reason in *why) when it would not start.
  bool Start(std::string* why) {
    // The port is chosen before dnsmasq binds it, so another process can take it in between. A
    // failed attempt therefore starts over with a newly chosen port, five times at most.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = testpeers::FreePort();
      if (port != 0 && Spawn(port, why)) {
        port_ = port;
        return true;
      }
    }
    return false;
  }

  std::string Server() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Keeps the process in a local until it listens on both protocols. peer_ is set only then, so a
  // failed attempt leaves the member empty for the next port.
  bool Spawn(std::uint16_t port, std::string* why) {
    // The options keep the host's own resolv.conf, hosts file and dnsmasq configuration out of the
    // answers. With --local=/test/ dnsmasq answers for that domain itself and forwards nothing, so
    // an unlisted name such as missing.test does not exist, while v6.test exists without an IPv4
    // address.
    Result<testpeers::Peer> peer = testpeers::Peer::Start({
        .argv = {kDnsmasq, "--no-daemon", fmt::format("--port={}", port),
                 "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                 "--conf-file=/dev/null", "--pid-file=", "--log-facility=-", "--local=/test/",
                 "--address=/a.test/192.0.2.1", "--host-record=both.test,192.0.2.2,2001:db8::2",
                 "--host-record=v6.test,2001:db8::3"},
        .stderr_file = dir_.Path("dnsmasq.log"),
    });
    if (!peer) {
      *why = peer.error().Message();
      return false;
    }
    // Starting the process does not mean its sockets are open. Waiting here keeps the first lookup
    // from racing the startup, and a dnsmasq that could not bind the port is reported with its own
    // log output.
    for (testpeers::Proto proto : {testpeers::Proto::kUDP, testpeers::Proto::kTCP}) {
      if (Error err = peer->WaitListening(proto, testpeers::Loopback(port))) {
        *why = "dnsmasq did not start: " + err.Message() + "\n" + peer->Stderr();
        return false;
      }
    }
    peer_ = std::move(*peer);
    return true;
  }

  // Declared before peer_ and so destroyed after it: the directory holding the log outlives the
  // process object that uses it.
  tempdir::TempDir dir_;
  std::optional<testpeers::Peer> peer_;
  std::uint16_t port_ = 0;
};

// c-ares reads the environment when a lookup makes its channel, on the test's own thread.
using testing::ScopedEnv;

// Takes a copy to sort, so that comparisons do not depend on the order in which addresses come
// back.
std::vector<netip::Addr> Sorted(std::vector<netip::Addr> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// One dnsmasq serves the whole suite because starting it is slow next to a lookup, while r_ is new
// for each test, so a server list set by one test does not reach the next.
class SystemResolverDnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves dnsmasq_ null and why_ empty, which SetUp reports as a missing
    // installation. A failed start also leaves dnsmasq_ null, with the reason in why_.
    if (::access(kDnsmasq, X_OK) != 0) return;
    dnsmasq_ = new Dnsmasq();
    if (!dnsmasq_->Start(&why_)) {
      delete dnsmasq_;
      dnsmasq_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so the bodies may use dnsmasq_
    // without a null check.
    if (dnsmasq_ == nullptr) GTEST_SKIP() << (why_.empty() ? "no dnsmasq installed" : why_);
    const std::string servers[] = {dnsmasq_->Server()};
    // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(r_.SetServers(servers));
  }

  static inline Dnsmasq* dnsmasq_ = nullptr;
  static inline std::string why_;
  SystemResolver r_;
};

// When err is set the lookup must fail with it and want is not looked at; otherwise want lists the
// exact addresses expected.
struct LookupCase {
  std::string network;
  std::string host;
  std::vector<std::string> want;  // sorted
  Error err;                      // the cause wanted instead of addresses
};

TEST_F(SystemResolverDnsmasq, AnswersByFamily) {
  // Absolute names where a miss matters, so the host's search list cannot add queries.
  const LookupCase cases[] = {
      {"ip", "a.test", {"192.0.2.1"}, {}},
      {"ip4", "a.test", {"192.0.2.1"}, {}},
      {"ip", "both.test.", {"192.0.2.2", "2001:db8::2"}, {}},
      {"ip4", "both.test.", {"192.0.2.2"}, {}},
      {"ip6", "both.test.", {"2001:db8::2"}, {}},
      {"ip", "v6.test.", {"2001:db8::3"}, {}},
      {"ip4", "v6.test.", {}, ErrNoData},
      {"ip", "missing.test.", {}, ErrNoSuchHost},
      {"ip6", "missing.test.", {}, ErrNoSuchHost},
      // Only the text before the NUL would reach c-ares, and that name exists.
      {"ip", std::string("a.test\0.evil", 11), {}, ErrNoSuchHost},
  };
  for (const LookupCase& tc : cases) {
    SCOPED_TRACE(tc.network + " " + tc.host);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, tc.network, tc.host);
    if (tc.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), tc.err)) << got.error().Message();
      const DNSError* e = errors::As<DNSError>(got.error());
      ASSERT_NE(e, nullptr) << got.error().Message();
      EXPECT_EQ(e->name, tc.host);
      // Both kinds of miss fail, but the flag must separate them: v6.test. asked for "ip4" gives
      // ErrNoData with the flag clear, missing.test. gives ErrNoSuchHost with it set.
      EXPECT_EQ(e->is_not_found, errors::Is(tc.err, ErrNoSuchHost)) << "no data is not not-found";
      EXPECT_FALSE(e->is_timeout);
      EXPECT_EQ(got.error().Message(), e->Text());
      // The name with an embedded NUL is left out of the checks on the server and the message
      // prefix.
      if (tc.host.find('\0') == std::string::npos) {
        EXPECT_EQ(e->server, dnsmasq_->Server()) << "the server asked is named";
        EXPECT_TRUE(got.error().Message().starts_with("lookup " + tc.host + " on " +
                                                      dnsmasq_->Server() + ": "))
            << got.error().Message();
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<netip::Addr> want;
    for (const std::string& w : tc.want) want.push_back(IP(w));
    EXPECT_EQ(Sorted(*got), Sorted(want));
  }
}

// Shares one resolver between threads without any locking by the caller, as the interface
// promises.
TEST_F(SystemResolverDnsmasq, ConcurrentLookups) {
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
      for (int j = 0; j < 5; ++j) {
        Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip", "both.test.");
        // Workers just count, and the one assertion runs on the main thread. A lookup counts when
        // both families arrived, so a lost half shows up as a missing point.
        if (got && got->size() == 2) ++good;
      }
    });
  }
  // Clearing the vector destroys the jthreads, which joins them, so the counter is final when it
  // is read: 8 threads times 5 lookups is 40.
  threads.clear();
  EXPECT_EQ(good.load(), 40);
}

// A UDP socket that takes queries and never answers them.
class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, which LocalAddr then reports for the server list.
    sock_ = BoundLoopback(SOCK_DGRAM, 0);
    ASSERT_TRUE(sock_.IsValid());
    const std::string servers[] = {sock_.LocalAddr()->ToString()};
    ASSERT_FALSE(r_.SetServers(servers));
  }

  // Blocks until a query has reached the server (at most 10 s).
  bool QueryArrived() const {
    // Polling leaves the datagram in the queue, so this can be asked after the lookup has ended
    // and still sees the query.
    pollfd p{sock_.FD(), POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  Socket sock_;
  SystemResolver r_;
};

TEST_F(SilentServer, CancelEndsAWaitingLookup) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  // Cancels only after a query has arrived or the wait has run out, so that the cancellation meets
  // a lookup already waiting for its answer rather than one not yet started. Declared after c, the
  // thread is joined before the context goes away.
  std::jthread canceller([this, cancel = cancel] {
    EXPECT_TRUE(QueryArrived());
    cancel();
  });
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip", "never.test.");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ctx::Canceled)) << got.error().Message();
}

TEST_F(SilentServer, DeadlineEndsAWaitingLookup) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 200ms);
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "never.test.");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ctx::DeadlineExceeded)) << got.error().Message();
  const DNSError* e = errors::As<DNSError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is_timeout);
  EXPECT_FALSE(e->is_not_found);
  // The unread query is still queued, which shows that the lookup had asked the server before the
  // deadline ended it.
  EXPECT_TRUE(QueryArrived());
}

TEST_F(SilentServer, ResolverGivesUpAfterItsOwnRetries) {
  // RES_OPTIONS overrides resolv.conf's options: one try of half a second.
  ScopedEnv opts("RES_OPTIONS", "retrans:500 retry:1");
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "never.test.");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrServerTimeout)) << got.error().Message();
  const DNSError* e = errors::As<DNSError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is_timeout && e->is_temporary && !e->is_not_found);
  EXPECT_EQ(got.error().Message(),
            fmt::format("lookup never.test. on {}: {}", sock_.LocalAddr()->ToString(),
                        ErrServerTimeout.Message()));
  // The context is still live, so the timeout came from the resolver's own limit of one 500 ms try
  // and not from the 20 s deadline.
  EXPECT_FALSE(c.Done());
}

// The configured server never answers, so a lookup that needed it could not succeed. The cases
// cover literals of both families, a name spread over two hosts lines, an alias, and an alias with
// a final dot.
TEST_F(SilentServer, LiteralsAndTheHostsFileNeedNoServer) {
  tempdir::TempDir dir;
  Result<std::string> hosts = dir.Write("hosts",
                                        "# test hosts\n192.0.2.77 hosts-only.test alias.test\n"
                                        "2001:db8::77 hosts-only.test\n");
  ASSERT_TRUE(hosts) << hosts.error().Message();
  ScopedEnv env("CARES_HOSTS", *hosts);
  const LookupCase cases[] = {
      {"ip", "192.0.2.9", {"192.0.2.9"}, {}},
      {"ip6", "2001:db8::9", {"2001:db8::9"}, {}},
      {"ip4", "2001:db8::9", {}, ErrNoData},
      {"ip", "hosts-only.test", {"192.0.2.77", "2001:db8::77"}, {}},
      {"ip4", "alias.test", {"192.0.2.77"}, {}},
      {"ip4", "alias.test.", {"192.0.2.77"}, {}},
  };
  for (const LookupCase& tc : cases) {
    SCOPED_TRACE(tc.network + " " + tc.host);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 10s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, tc.network, tc.host);
    if (tc.err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), tc.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    std::vector<netip::Addr> want;
    for (const std::string& w : tc.want) want.push_back(IP(w));
    EXPECT_EQ(Sorted(*got), Sorted(want));
  }
  // A zero timeout is enough: the lookups are over, so a query sent by one of them would already
  // be queued here.
  pollfd p{sock_.FD(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a query reached the server";
}

// A UDP server that answers every query with its own header turned into a reply carrying
// rcode, question echoed: enough for the failure codes, which carry no records.
class RcodeServer {
 public:
  // The thread starts only with a valid socket. Callers check Ok() before Addr(), which
  // dereferences the local address unchecked.
  explicit RcodeServer(int rcode) : sock_(BoundLoopback(SOCK_DGRAM, 0)), rcode_(rcode) {
    if (!sock_.IsValid()) return;
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }

  bool Ok() const { return sock_.IsValid(); }
  std::string Addr() const { return sock_.LocalAddr()->ToString(); }
  int Count() const { return count_.load(); }

 private:
  void Serve(const std::stop_token& st) {
    std::uint8_t buf[512];
    while (!st.stop_requested()) {
      pollfd p{sock_.FD(), POLLIN, 0};
      // The 50 ms limit lets the loop notice a stop request when no queries come, so the
      // destructor's join does not hang.
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(sock_.FD(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // A DNS header is 12 bytes; anything shorter, including a failed receive's -1, has no header
      // to turn into a reply.
      if (n < 12) continue;
      // Counted before the reply goes out, so a client that has its answer is sure to find the
      // count at 1 or more.
      ++count_;
      // Setting just this bit keeps the query's other flags. The next byte is replaced whole: code
      // 2 gives 0x82, code 3 gives 0x83.
      buf[2] = static_cast<std::uint8_t>(buf[2] | 0x80);  // QR
      buf[3] = static_cast<std::uint8_t>(0x80 | rcode_);  // RA and the code
      ::sendto(sock_.FD(), buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               len);
    }
  }

  Socket sock_;
  const int rcode_;
  std::atomic<int> count_{0};
  // Declared last and so destroyed first: the jthread requests a stop and joins while the socket
  // and counter that Serve uses still exist.
  std::jthread thread_;
};

// The failure texts and flags that callers classify a lookup by.
TEST(SystemResolver, FailingServersAreTold) {
  struct Case {
    int rcode;
    const Error& cause;
    std::string text;
    bool temporary;
    bool not_found;
  };
  const Case cases[] = {
      {2, ErrServerMisbehaving, "server misbehaving", true, false},
      {3, ErrNoSuchHost, "no such host", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.rcode);
    RcodeServer server(tc.rcode);
    ASSERT_TRUE(server.Ok());
    SystemResolver r;
    const std::string servers[] = {server.Addr()};
    ASSERT_FALSE(r.SetServers(servers));
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Result<std::vector<netip::Addr>> got = r.LookupNetIP(c, "ip4", "fails.test.");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), tc.cause)) << got.error().Message();
    const DNSError* e = errors::As<DNSError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->err, tc.text);
    EXPECT_EQ(got.error().Message(), "lookup fails.test. on " + server.Addr() + ": " + tc.text);
    EXPECT_EQ(e->is_temporary, tc.temporary);
    EXPECT_EQ(e->is_not_found, tc.not_found);
    EXPECT_FALSE(e->is_timeout);
    // At least one rather than exactly one, because the resolver may ask a failing server again.
    EXPECT_GE(server.Count(), 1);
  }
}

// A failing server still passes the lookup on to the next one.
TEST_F(SystemResolverDnsmasq, ServFailMovesOnToTheNextServer) {
  RcodeServer failing(2);
  ASSERT_TRUE(failing.Ok());
  const std::string servers[] = {failing.Addr(), dnsmasq_->Server()};
  // Replaces the list from SetUp and puts the failing server first.
  ASSERT_FALSE(r_.SetServers(servers));
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "a.test.");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, std::vector{IP("192.0.2.1")});
  // Proves that the first server was really asked, so the address came after its SERVFAIL.
  EXPECT_GE(failing.Count(), 1);
}

TEST(SystemResolver, SetServersTakesOnlyAddressAndPort) {
  SystemResolver r;
  const std::string good[] = {"127.0.0.1:5353", "[::1]:53"};
  ASSERT_FALSE(r.SetServers(good));
  EXPECT_EQ(r.Servers(),
            (std::vector{netip::AddrPort(IP("127.0.0.1"), 5353), netip::AddrPort(IP("::1"), 53)}));
  // The bad entry follows a valid one, so the list must be refused as a whole. Among the cases are
  // a missing port, IPv6 without brackets, a zone, port 0 and a host name.
  for (std::string bad : {"127.0.0.1", "::1:53", "[fe80::1%lo]:53", "127.0.0.1:0", "ns:53", ""}) {
    const std::string list[] = {"127.0.0.2:53", bad};
    Error err = r.SetServers(list);
    ASSERT_TRUE(err) << bad;
    EXPECT_TRUE(err.Message().starts_with("net: name server ")) << err.Message();
    EXPECT_EQ(r.Servers().size(), 2u) << "a refused list must change nothing";
  }
  ASSERT_FALSE(r.SetServers({}));
  EXPECT_TRUE(r.Servers().empty());
}

// No server is asked, so the text goes straight from the name to the reason, without an " on "
// part.
TEST(SystemResolver, UnknownNetwork) {
  Result<std::vector<netip::Addr>> got =
      SystemResolver().LookupNetIP(ctx::Background(), "tcp", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "lookup x: unknown network \"tcp\"");
}

}  // namespace
}  // namespace velmar::net
