// Steered lookups against real name servers (dnsmasq) inside a network namespace made here: the
// addresses look public, and only the namespace keeps the queries on this machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "testing/dnslab/dnslab.h"
#include "testing/dnslab/steer_fixture.h"
#include "testing/netlab/netlab.h"
#include "testing/scoped_env.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::net {
namespace {

using namespace std::chrono_literals;

// For literals known to parse: the result is dereferenced without a check.
netip::AddrPort AP(std::string_view s) { return *netip::ParseAddrPort(s); }

// Steered lookups against the servers of dnslab::SteerLab: each answers "which.test" with an
// address of its own, so a test sees who answered.
class SteerLab : public dnslab::SteerLabTest {
 protected:
  // A steer over a fixed list that counts its calls.
  struct Counted {
    // The callbacks below hold their own references to the counters, so these live as long as the
    // steer, even when it outlives this struct.
    std::shared_ptr<Steer> steer = std::make_shared<Steer>();
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> timeouts = std::make_shared<std::atomic<int>>(0);

    explicit Counted(std::vector<std::string> servers) {
      std::vector<netip::AddrPort> list;
      for (const std::string& s : servers) list.push_back(AP(s));
      // The init-capture copies the shared pointer itself; naming the member alone would capture
      // this and tie the callback to the struct's lifetime.
      steer->servers = [list, asked = asked]() -> Result<std::vector<netip::AddrPort>> {
        ++*asked;
        return list;
      };
      steer->on_timeout = [timeouts = timeouts] { ++*timeouts; };
    }
  };

  // Drops the queries earlier cases left at the silent server.
  static void DrainSilent() {
    std::uint8_t buf[512];
    // MSG_DONTWAIT makes recv fail once the queue is empty, which ends the loop. Even an empty
    // datagram gives 0 and is drained like the others.
    while (::recv(lab_->silent->FD(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }

  SystemResolver r_;
};

// Whether every socket of this process that is neither bound nor connected (one c-ares has just
// made) is non-blocking and close-on-exec; false when there is none.
bool FreshSocketsAreNonBlockingAndCloseOnExec() {
  int fresh = 0;
  // Descriptors 0 to 2 are the standard streams. Unused numbers in the range fail fstat and are
  // skipped.
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) continue;
    // The length is both input and output, so it is set again after getpeername.
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    Result<netip::AddrPort> local = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
    // An internet socket that was never bound reports port 0. Sockets whose address does not
    // convert are passed over too.
    if (!local || local->Port() != 0) continue;
    ++fresh;
    // O_NONBLOCK belongs to the open file and FD_CLOEXEC to the descriptor, hence two different
    // fcntl queries.
    if ((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) return false;
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return false;
  }
  // Finding none counts as failure, so a call made at the wrong moment cannot pass for want of
  // anything to check.
  return fresh > 0;
}

std::vector<std::string> Texts(const std::vector<netip::Addr>& v) {
  std::vector<std::string> out;
  for (const netip::Addr& a : v) out.push_back(a.ToString());
  return out;
}

TEST_F(SteerLab, AsksTheListInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::string want;  // which.test's address: who answered
    int timeouts;      // lookups that reported a time-out
  };
  // Only the silent server costs a time-out. A refusal or an unreachable address also moves the
  // lookup on to the next server, but must not be counted as one.
  const Case cases[] = {
      {"first answers", {"192.0.2.1:53", "192.0.2.2:53"}, "10.0.0.1", 0},
      {"order kept, not sorted", {"192.0.2.2:53", "192.0.2.1:53"}, "10.0.0.2", 0},
      {"one server", {"192.0.2.2:53"}, "10.0.0.2", 0},
      {"first silent: the second answers", {"192.0.2.9:53", "192.0.2.2:53"}, "10.0.0.2", 1},
      {"first refuses the name", {"192.0.2.3:53", "192.0.2.1:53"}, "10.0.0.1", 0},
      {"first unreachable", {"192.0.2.4:53", "192.0.2.1:53"}, "10.0.0.1", 0},
      {"port 0 means 53", {"192.0.2.1:0"}, "10.0.0.1", 0},
      {"zoned server on a veth", {"[fe80::53%va]:53", "192.0.2.2:53"}, "10.0.0.53", 0},
      {"public servers", {"223.5.5.5:53", "1.1.1.1:53"}, "10.0.0.5", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Counted s(tc.servers);
    r_.SetSteer(s.steer);
    // A backstop against a hung lookup. It must be long enough for the resolver to give up on the
    // silent server and still ask the second one.
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "which.test");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Texts(*got), std::vector<std::string>{tc.want});
    EXPECT_EQ(s.asked->load(), 1) << "the list is taken once per lookup";
    EXPECT_EQ(s.timeouts->load(), tc.timeouts);
  }
}

TEST_F(SteerLab, RotateAndSearchListOfTheSystemDoNotApply) {
  // These shape unsteered lookups; a search list, ndots and rotation must not reach steered ones.
  testing::ScopedEnv opts("RES_OPTIONS", "rotate ndots:3");
  // With this suffix and ndots:3, a system lookup of "which" would also try "which.test", which
  // the servers do answer. The last lookup below must therefore fail.
  testing::ScopedEnv domain("LOCALDOMAIN", "test");
  Counted s({"192.0.2.1:53", "192.0.2.2:53"});
  r_.SetSteer(s.steer);
  // Several lookups, because rotation may leave the first one at the first server; a later one
  // would then show 10.0.0.2.
  for (int i = 0; i < 6; ++i) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "which.test");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Texts(*got), std::vector<std::string>{"10.0.0.1"}) << "lookup " << i;
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "which");
  // The message is built only when the assertion fails, that is when got holds a value, so
  // dereferencing it there is valid.
  ASSERT_FALSE(got) << "searched as which.test: " << Texts(*got)[0];
  EXPECT_EQ(s.timeouts->load(), 0);
}

TEST_F(SteerLab, SilentServerAloneTimesOut) {
  // Short tries of 100 ms keep the wait small; more than one of them shows below that time-outs
  // are reported per lookup, not per try.
  testing::ScopedEnv opts("RES_OPTIONS", "retrans:100 retry:2");
  Counted s({"192.0.2.9:53"});
  r_.SetSteer(s.steer);
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
  Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip", "which.test");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrServerTimeout)) << got.error().Message();
  const DNSError* e = errors::As<DNSError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->is_timeout);
  EXPECT_EQ(e->server, "192.0.2.9:53");
  EXPECT_EQ(s.timeouts->load(), 1) << "one refresh asked per lookup";
}

TEST_F(SteerLab, CancelledLookupReportsOnlyTimeOutsItSaw) {
  struct Case {
    const char* name;
    const char* options;
    int queries;   // that reach the silent server before the lookup is cancelled
    int timeouts;  // lookups that reported a time-out
  };
  // With 600000 ms between tries, no retry can fall due before the first query triggers the
  // cancel, so nothing has timed out. With 100 ms, a second query is sent only after the first try
  // ran out, so by the time it arrives one time-out has been seen.
  const Case cases[] = {
      {"cancelled at the first query", "retrans:600000", 1, 0},
      {"cancelled after a retry", "retrans:100 retry:100", 2, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::ScopedEnv opts("RES_OPTIONS", tc.options);
    // A query left over from an earlier case would be counted as one of this case's and cancel the
    // lookup too early.
    DrainSilent();
    Counted s({"192.0.2.9:53"});
    r_.SetSteer(s.steer);
    auto [c, cancel] = ctx::WithCancel(ctx::Background());
    // Cancels from a second thread, since the lookup blocks this one. The jthread is declared
    // after everything it refers to, so it is joined before any of that is destroyed.
    std::jthread stop([&, cancel = cancel] {
      for (int i = 0; i < tc.queries; ++i) {
        pollfd p{lab_->silent->FD(), POLLIN, 0};
        // If no query comes within a minute, the loop ends but cancel still runs, so the lookup
        // below cannot block for ever.
        if (::poll(&p, 1, 60000) != 1) break;
        std::uint8_t buf[512];
        ::recv(lab_->silent->FD(), buf, sizeof buf, 0);
      }
      cancel();
    });
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", "which.test");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ctx::Canceled)) << got.error().Message();
    EXPECT_EQ(s.timeouts->load(), tc.timeouts);
  }
}

TEST_F(SteerLab, NoServerFailsBeforeAnyQuery) {
  const Error mine = errors::New("androidnet: nothing here");
  struct Case {
    const char* name;
    Result<std::vector<netip::AddrPort>> list;
    Error want;
    std::string text;
  };
  const Case cases[] = {
      {"empty list", std::vector<netip::AddrPort>{}, ErrNoServers,
       "lookup which.test: dial udp: net: no name server to ask"},
      {"error", Fail(mine), mine, "lookup which.test: dial udp: androidnet: nothing here"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto steer = std::make_shared<Steer>();
    // The reference to tc is good for the whole case, as the lookup is made and finished inside
    // it.
    steer->servers = [&tc] { return tc.list; };
    r_.SetSteer(steer);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip", "which.test");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), tc.text);
    EXPECT_TRUE(errors::Is(got.error(), tc.want));
    // One error must yield both an OpError and a DNSError, so callers can look for either while
    // errors::Is still finds the steer's own error beneath them.
    const OpError* op = errors::As<OpError>(got.error());
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->op, "dial");
    EXPECT_EQ(op->net, "udp");
    const DNSError* e = errors::As<DNSError>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->server, "");
    // Nobody was asked, so the failure says nothing about the name: it is neither a time-out nor a
    // missing name.
    EXPECT_FALSE(e->is_timeout);
    EXPECT_FALSE(e->is_not_found);
  }
}

TEST_F(SteerLab, RedirectAnswersAsTheServer) {
  // Nothing listens on 192.0.2.77: only the redirect reaches a server. big.test's answer is
  // truncated over UDP, so it comes back over TCP.
  struct Case {
    const char* host;
    std::size_t addrs;
    std::vector<std::string> networks;
  };
  // The redirect is asked once per transport, so the switch to TCP for big.test shows up as a
  // second entry.
  const Case cases[] = {{"which.test", 1, {"udp"}}, {"big.test", 40, {"udp", "tcp"}}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    std::vector<std::string> seen;
    bool flags_ok = true;
    auto steer = std::make_shared<Steer>();
    steer->servers = [] { return std::vector<netip::AddrPort>{AP("192.0.2.77:53")}; };
    steer->redirect = [&](std::string_view network, const netip::AddrPort& server) {
      seen.push_back(fmt::format("{} {}", network, server));
      // Runs inside the callback because the socket must exist by then but not yet be connected.
      // Once false, flags_ok stays false, and it is checked after the lookup returns.
      flags_ok = flags_ok && FreshSocketsAreNonBlockingAndCloseOnExec();
      return AP("192.0.2.2:53");
    };
    r_.SetSteer(steer);
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    Result<std::vector<netip::Addr>> got = r_.LookupNetIP(c, "ip4", tc.host);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), tc.addrs);
    std::vector<std::string> want;
    for (const std::string& n : tc.networks) want.push_back(n + " 192.0.2.77:53");
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(flags_ok);
  }
}

}  // namespace
}  // namespace velmar::net
