/*
 * Exercises the peer helpers against real sockets and short-lived shell or sleep children. The
 * listening tests mostly pass getpid() and look at sockets this process opened itself, so each
 * socket's state is under the test's control; the Peer tests start a child, then check its output,
 * wait status or start error. Ports come from the kernel or from FreePort, so no fixed number can
 * clash with another program. Long limits such as 60 s only bound a hang, while the short ones,
 * 200 ms and 300 ms, are delays a test means to sit through.
 */
#include "testing/peers/peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/netip/sockaddr.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::testpeers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// addr must be a valid address literal, because the parse result is dereferenced without a check.
netip::AddrPort At(std::string_view addr, std::uint16_t port) {
  return netip::AddrPort(*netip::ParseAddr(addr), port);
}

// A socket of this process bound to addr on a port of the kernel's choice, listening when asked.
struct Bound {
  // port stays 0 when bind or listen fails, and a constructor cannot assert, so a test checks port
  // before it relies on the socket.
  Bound(int type, std::string_view addr, bool listen) {
    sockaddr_storage ss{};
    socklen_t len = *netip::ToSockaddr(At(addr, 0), &ss);
    fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (listen && ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    // getsockname has replaced the port 0 in ss with the one the kernel picked.
    port = netip::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len)->Port();
  }
  ~Bound() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(ListeningTest, OnlyASocketThatServesTheAddressCounts) {
  struct Case {
    std::string what;
    int type;
    std::string bound;
    bool listen;
    Proto proto;
    std::string asked;
    bool want;
  };
  const Case cases[] = {
      {"TCP listener", SOCK_STREAM, "127.0.0.1", true, Proto::kTCP, "127.0.0.1", true},
      {"TCP bound, not listening", SOCK_STREAM, "127.0.0.1", false, Proto::kTCP, "127.0.0.1",
       false},
      {"TCP listener asked as UDP", SOCK_STREAM, "127.0.0.1", true, Proto::kUDP, "127.0.0.1",
       false},
      {"UDP bound", SOCK_DGRAM, "127.0.0.1", false, Proto::kUDP, "127.0.0.1", true},
      {"UDP bound asked as TCP", SOCK_DGRAM, "127.0.0.1", false, Proto::kTCP, "127.0.0.1", false},
      {"IPv4 wildcard", SOCK_STREAM, "0.0.0.0", true, Proto::kTCP, "127.0.0.1", true},
      {"another IPv4 address", SOCK_STREAM, "127.0.0.2", true, Proto::kTCP, "127.0.0.1", false},
      {"IPv6 loopback", SOCK_STREAM, "::1", true, Proto::kTCP, "::1", true},
      {"IPv6 loopback asked as IPv4", SOCK_STREAM, "::1", true, Proto::kTCP, "127.0.0.1", false},
      {"IPv6 wildcard serves IPv4", SOCK_STREAM, "::", true, Proto::kTCP, "127.0.0.1", true},
      {"IPv6 UDP", SOCK_DGRAM, "::1", false, Proto::kUDP, "::1", true},
      {"IPv4 listener asked as IPv6", SOCK_STREAM, "127.0.0.1", true, Proto::kTCP, "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case and closed at the end of the loop body, so no case sees the socket
    // of an earlier one.
    Bound s(c.type, c.bound, c.listen);
    ASSERT_NE(s.port, 0);
    Result<bool> got = Listening(::getpid(), c.proto, At(c.asked, s.port));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // The same address on another port never counts.
    Result<bool> other = Listening(::getpid(), c.proto, At(c.asked, s.port ^ 1));
    // s.port ^ 1 flips the lowest bit: 40000 becomes 40001 and 65535 becomes 65534, so the port
    // always differs and never overflows.
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
  }
}

TEST(ListeningTest, ASocketOfAnotherProcessDoesNotCount) {
  Bound s(SOCK_STREAM, "127.0.0.1", true);
  ASSERT_NE(s.port, 0);
  // The listener in s is close-on-exec, so sleep does not inherit it. Without that flag the child
  // would hold the socket too and Listening would rightly say yes.
  Result<Peer> other = Peer::Start({.argv = {"sleep", "600"}});
  ASSERT_TRUE(other) << other.error().Message();
  // Copied now because Pid() gives -1 once Stop has reaped the child.
  const pid_t pid = other->Pid();
  Result<bool> got = Listening(pid, Proto::kTCP, Loopback(s.port));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  other->Stop();
  // Here the Result itself is tested, not the bool in it: a vanished process must give an error,
  // where the living one above gave a plain false.
  EXPECT_FALSE(Listening(pid, Proto::kTCP, Loopback(s.port))) << "a process that is gone";
}

TEST(WaitListeningTest, WaitsForAListenerThatComesLater) {
  // Bound before the thread starts, so the port is known while nothing listens on it yet.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = *netip::ToSockaddrIn(Loopback(0));
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::uint16_t port = netip::FromSockaddrIn(sa).Port();
  // Whether the wait starts before or after the listen is left to the scheduler: both must work.
  std::jthread later([fd] { ::listen(fd, 4); });
  Error err = WaitListening(::getpid(), Proto::kTCP, Loopback(port), 60s);
  EXPECT_FALSE(err) << err.Message();
  // Joined before the descriptor is closed; otherwise listen could run on a closed number, or on
  // one already reused.
  later.join();
  ::close(fd);
}

TEST(WaitListeningTest, GivesUpAfterTheTimeout) {
  // Bound but never listening, so the wait can end only by its timeout.
  Bound s(SOCK_STREAM, "127.0.0.1", false);
  const Clock::time_point start = Clock::now();
  Error err = WaitListening(::getpid(), Proto::kTCP, Loopback(s.port), 200ms);
  EXPECT_GE(Clock::now() - start, 200ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), fmt::format("testpeers: process {} does not listen on TCP 127.0.0.1:{} "
                                       "after 200 ms",
                                       ::getpid(), s.port));
}

TEST(WaitListeningTest, APeerThatEndsFirstIsReportedWithItsStatus) {
  Result<Peer> peer = Peer::Start({.argv = {"sh", "-c", "exit 3"}});
  ASSERT_TRUE(peer) << peer.error().Message();
  // Far longer than the test may take: the end of the peer, not the timeout, ends the wait.
  const Clock::time_point start = Clock::now();
  // The shell binds nothing, so only its exit can end this wait early. Half of the 600 s is the
  // bound checked below, which leaves a slow machine ample room and still tells the two endings
  // apart.
  Error err = peer->WaitListening(Proto::kUDP, Loopback(FreePort()), 600s);
  EXPECT_LT(Clock::now() - start, 300s);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(),
              HasSubstr("testpeers: sh ended (exit status 3) before listening on UDP "
                        "127.0.0.1:"));
  // A wait status keeps the exit code in its second byte, so exit 3 reads as 3 << 8 = 768.
  EXPECT_EQ(peer->Status(), std::optional<int>(3 << 8));
}

TEST(PeerTest, StopSendsTermThenKillsAfterTheGrace) {
  struct Case {
    std::string what;
    std::string script;
    std::chrono::milliseconds grace;
    int want_signal;
  };
  // exec puts sleep in the shell's place under the same pid, so the signal reaches sleep directly
  // and no grandchild is left running.
  const Case cases[] = {
      {"ends on SIGTERM", "echo ready; exec sleep 600", 60s, SIGTERM},
      // An ignored signal stays ignored across exec.
      {"ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 600", 300ms, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Peer> peer = Peer::Start({.argv = {"sh", "-c", c.script}, .stdout_pipe = true});
    ASSERT_TRUE(peer) << peer.error().Message();
    // Only once the shell has set its trap does the signal test anything.
    ASSERT_EQ(peer->ReadLine(60s), "ready");
    const pid_t pid = peer->Pid();
    const Clock::time_point start = Clock::now();
    int status = peer->Stop(c.grace);
    ASSERT_TRUE(WIFSIGNALED(status)) << DescribeStatus(status);
    EXPECT_EQ(WTERMSIG(status), c.want_signal);
    // Only the killed child must outlast its grace; the other may end at once, long before its 60
    // s.
    if (c.want_signal == SIGKILL) {
      EXPECT_GE(Clock::now() - start, c.grace);
    }
    EXPECT_EQ(peer->Pid(), -1);
    EXPECT_EQ(peer->Status(), status);
    // Signal 0 delivers nothing and only probes the pid. A zombie would still be found, so a
    // failure here shows that Stop reaped the child.
    EXPECT_NE(::kill(pid, 0), 0) << "reaped, so the pid is gone";
    EXPECT_EQ(peer->Stop(), status) << "a second stop only tells";
  }
}

TEST(PeerTest, StartsWithEnvironmentDirectoryAndOutputs) {
  tempdir::TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string script = "echo \"$VELMAR_PEER_A $VELMAR_PEER_B $(pwd)\"; echo to-stderr >&2";
  ::setenv("VELMAR_PEER_B", "inherited", 1);
  {
    Result<Peer> peer = Peer::Start({.argv = {"sh", "-c", script},
                                     .env = {"VELMAR_PEER_A=given"},
                                     .dir = dir.Path(),
                                     .stderr_file = dir.Path("err"),
                                     .stdout_pipe = true});
    ASSERT_TRUE(peer) << peer.error().Message();
    EXPECT_EQ(peer->ReadLine(60s), "given inherited " + dir.Path());
    // ReadLine gives nothing on a timeout as well, so the exit status checked next confirms that
    // the shell really finished.
    EXPECT_EQ(peer->ReadLine(60s), std::nullopt) << "the end of the output";
    EXPECT_EQ(peer->Wait(60s), std::optional<int>(0));
    // Read only after Wait has seen the exit, when the child can write no more to the file.
    EXPECT_EQ(peer->Stderr(), "to-stderr\n");
  }
  {
    // Without a pipe, standard output goes to the same file; a given variable wins.
    Result<Peer> peer = Peer::Start({.argv = {"/bin/sh", "-c", script},
                                     .env = {"VELMAR_PEER_B=over"},
                                     .stderr_file = dir.Path("both")});
    ASSERT_TRUE(peer) << peer.error().Message();
    EXPECT_EQ(peer->Wait(60s), std::optional<int>(0));
    // This run is not given VELMAR_PEER_A, so the line starts with the space that follows it in
    // the script. With no dir set, pwd prints the test's own directory.
    EXPECT_EQ(peer->Stderr(),
              " over " + std::string(std::filesystem::current_path()) + "\nto-stderr\n");
  }
  ::unsetenv("VELMAR_PEER_B");
}

TEST(PeerTest, WhatCannotRunIsAnErrorAtStart) {
  tempdir::TempDir dir;
  struct Case {
    Options options;
    std::string want;
  };
  // Each entry breaks one thing Start needs: the program, the working directory, argv itself, the
  // stderr file. Messages are compared whole, so each must name the step and the path that failed.
  const Case cases[] = {
      {{.argv = {dir.Path("missing")}},
       "testpeers: start " + dir.Path("missing") + ": No such file or directory"},
      {{.argv = {"/bin/sh"}, .dir = dir.Path("missing")},
       "testpeers: start /bin/sh: chdir " + dir.Path("missing") + ": No such file or directory"},
      {{.argv = {}}, "testpeers: no program to start"},
      {{.argv = {"sh"}, .stderr_file = dir.Path("missing/err")},
       "testpeers: open " + dir.Path("missing/err") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    Result<Peer> peer = Peer::Start(c.options);
    ASSERT_FALSE(peer) << c.want;
    EXPECT_EQ(peer.error().Message(), c.want);
  }
}

TEST(FreePortTest, IsFreeForBothProtocols) {
  for (std::string_view addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    std::uint16_t port = FreePort(addr);
    ASSERT_NE(port, 0);
    // TCP and UDP have separate port spaces, so a port free in one may be taken in the other and
    // both are bound.
    for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
      sockaddr_storage ss{};
      socklen_t len = *netip::ToSockaddr(At(addr, port), &ss);
      int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << type;
      ::close(fd);
    }
  }
  EXPECT_EQ(FreePort("not an address"), 0);
}

TEST(SilentListenerTest, CompletesConnectionsAndRefusesOnceClosed) {
  SilentListener s;
  ASSERT_NE(s.Port(), 0);
  EXPECT_EQ(s.Addr(), fmt::format("127.0.0.1:{}", s.Port()));
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = *netip::ToSockaddrIn(Loopback(s.Port()));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Saved before the close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return rc == 0 ? 0 : e;
  };
  // Succeeds although nothing calls accept: the kernel finishes the handshake and queues the
  // connection.
  EXPECT_EQ(connect(), 0);
  s.Close();
  // The lambda asks Port() again, so Close must keep the number for this attempt to reach the old
  // port.
  EXPECT_EQ(connect(), ECONNREFUSED);
}

}  // namespace
}  // namespace velmar::testpeers
