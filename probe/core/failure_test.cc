/*
 * Checks the classification by feeding errors through Explain and Classify and comparing status,
 * code and reason with tables of expected results. One group of errors comes from real sockets, a
 * real TLS handshake and a local DNS server, to show that the library's own errors have the shape
 * the classification looks for. The others are built by small helpers, which reach combinations
 * that are hard to provoke. RunCases drives both kinds under a context that is live, cancelled,
 * expired or has its deadline ahead. The last tests cover the builder, the phase wrapper and the
 * deadline check directly.
 */
#include "probe/core/failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/net/dial.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "base/tls/tls.h"
#include "netguard/resolve.h"
#include "netguard/rules.h"

// Handed to posix_spawn below, so the child inherits the environment of the test.
extern char** environ;

namespace velmar::core {
namespace {

using namespace std::chrono_literals;

// Dereferences without a check, so it is meant for valid literals only.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A TCP socket bound to 127.0.0.1 on a free port; listening when backlog >= 0.
net::Socket Loopback(int backlog) {
  // Port 0 lets the kernel choose a free port, so parallel runs do not collide. An empty socket
  // comes back when bind or listen fails.
  net::Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(IP("127.0.0.1"), 0));
  if (::bind(s.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return {};
  if (backlog >= 0 && ::listen(s.FD(), backlog) != 0) return {};
  return s;
}

// A refused dial to a closed port on 127.0.0.1: a real OpError around ECONNREFUSED.
Error RefusedDial() {
  // The socket is bound but does not listen, so a connect to it is refused. It stays open during
  // the dial to hold the port; otherwise another process could start listening there.
  net::Socket closed = Loopback(-1);
  Result<net::Socket> s = net::Dialer{}.Dial(ctx::Background(), "tcp", *closed.LocalAddr());
  // An unexpected success yields an empty error, which the caller's assertion catches.
  return s ? Error() : s.error();
}

// A TLS handshake whose peer closes the connection without answering: the stream ends while
// the client reads.
Error PeerClosesMidRead() {
  // The kernel completes the connection from the listen queue, so the dial can finish before the
  // peer thread accepts it.
  net::Socket listener = Loopback(1);
  Result<net::Socket> s = net::Dialer{}.Dial(ctx::Background(), "tcp", *listener.LocalAddr());
  if (!s) return s.error();
  // The thread borrows the listener by reference. It is declared after it, so the join on
  // destruction happens while the listener still exists.
  std::jthread peer([&] {
    net::Socket conn(::accept4(listener.FD(), nullptr, nullptr, SOCK_CLOEXEC));
    // Read the hello, end the stream, and wait for the client to close: closing with unread
    // bytes would send a reset instead of the end of the stream.
    std::uint8_t buf[16384];
    pollfd p{conn.FD(), POLLIN, 0};
    // Each wait is limited to ten seconds, so a client that sends nothing cannot hang the join.
    if (::poll(&p, 1, 10000) == 1) (void)::read(conn.FD(), buf, sizeof buf);
    ::shutdown(conn.FD(), SHUT_WR);
    // Drains until the client closes, a read fails or ten seconds pass in silence.
    while (::poll(&p, 1, 10000) == 1 && ::read(conn.FD(), buf, sizeof buf) > 0) {
    }
  });
  // Longer than one wait of the peer thread, yet still an upper bound on the handshake should the
  // end of the stream go unnoticed.
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  tls::Config cfg;
  cfg.server_name = "x.test";
  Result<tls::Conn> conn = tls::Client(c, std::move(*s), cfg);
  return conn ? Error() : conn.error();
}

// dnsmasq on 127.0.0.1 that answers every name under "test." from nothing, so a name there does
// not exist. Killed when done.
class Dnsmasq {
 public:
  static constexpr const char* kPath = "/usr/sbin/dnsmasq";

  bool Start(std::string* why) {
    // The port is found by binding and releasing it, so another process may take it before dnsmasq
    // does. Up to five attempts, each with a fresh port, make up for that; the loop ends as soon
    // as Spawn has set pid_.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      net::Socket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in sin = *netip::ToSockaddrIn(netip::AddrPort(IP("127.0.0.1"), 0));
      if (::bind(probe.FD(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) continue;
      port_ = probe.LocalAddr()->Port();
      // The probe must let go of the port before dnsmasq starts, or the test would block its own
      // server.
      probe.Close();
      Spawn(why);
    }
    return pid_ > 0;
  }

  ~Dnsmasq() {
    // The guard matters: kill with -1 would signal all processes the user may signal. Waiting
    // after the kill leaves no zombie behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Server() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  // Starts one child and waits until it serves. pid_ is set only on success; after a failure it
  // stays -1, which tells Start to try again.
  void Spawn(std::string* why) {
    int pipefd[2];
    // Both ends close on exec, so the child keeps only the copy made on its standard error. When
    // it exits that copy closes, and the reader sees the end of the pipe.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return;
    // The options cut dnsmasq off from the machine's own setup: no configuration file, no hosts
    // file, no upstream servers. It stays in the foreground and logs to standard error, where the
    // pipe picks it up.
    const std::vector<std::string> args = {
        kPath,
        "--no-daemon",
        fmt::format("--port={}", port_),
        "--listen-address=127.0.0.1",
        "--bind-interfaces",
        "--no-resolv",
        "--no-hosts",
        "--conf-file=/dev/null",
        "--pid-file=",
        "--log-facility=-",
        "--local=/test/",
    };
    std::vector<char*> argv;
    // The pointers lead into args, which must therefore stay unchanged until the spawn has
    // returned. The cast only suits the signature of posix_spawn.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on standard error does not inherit the close-on-exec flag, so it survives into
    // dnsmasq.
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPath, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    // The parent's write end is closed by now. Were it still open, a child that died early would
    // never show as the end of the pipe, and the loop would sit out its ten seconds.
    std::string log;
    if (rc == 0) {
      // dnsmasq binds its sockets before it logs "started", so that line means it serves.
      char buf[512];
      pollfd p{pipefd[0], POLLIN, 0};
      // The whole log is searched after each read, because the line may arrive split over two of
      // them. Ends on the line, on the end of the pipe, on an error or after ten seconds without
      // output.
      while (log.find("started, version") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n <= 0) break;
        log.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(pipefd[0]);
    // A child that started but went silent or exited does not count, so the log is checked again
    // after the loop.
    if (rc == 0 && log.find("started, version") != std::string::npos) {
      pid_ = pid;
      return;
    }
    // A child that never reported itself ready is killed and reaped here, since the destructor
    // only knows the one in pid_.
    if (rc == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    *why = "dnsmasq did not start: " + log;
  }

  // Above zero only while a server is running; Start and the destructor both depend on that.
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A name that does not exist, looked up through the system resolver steered to dnsmasq.
Error NotFoundLookup(std::string* why) {
  // A missing dnsmasq is no failure: the empty result and the text in why make the test skip.
  if (::access(Dnsmasq::kPath, X_OK) != 0) {
    *why = "no dnsmasq installed";
    return {};
  }
  // Lives until the function returns, so the server is up during the lookup and gone afterwards.
  // The error that is returned does not need it.
  Dnsmasq d;
  if (!d.Start(why)) return {};
  net::SystemResolver r;
  const std::string servers[] = {d.Server()};
  if (Error err = r.SetServers(servers)) {
    *why = err.Message();
    return {};
  }
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  // The final dot makes the name absolute, so no search domain of the machine is appended to it.
  Result<std::vector<netip::Addr>> got = r.LookupNetIP(c, "ip", "missing.test.");
  if (got) *why = "missing.test. resolved";
  return got ? Error() : got.error();
}

// The bare system error, without the OpError a dial or read puts around it.
Error Sys(int code) { return net::Errno("connect", code); }

// The op decides the outcome: "dial" alone sets the dial fact, while "read" and "write" leave the
// classification to the cause.
Error Op(std::string op, Error cause) {
  return net::OpFailed({.op = std::move(op), .net = "tcp", .addr = "192.0.2.1:443", .err = cause});
}

// A timeout here sets the flag inside the DNSError and has no deadline error below it, which tests
// the separate check in Gather.
Error Lookup(bool not_found, bool timeout = false) {
  return net::LookupFailed({.err = not_found ? "no such host" : "server misbehaving",
                            .name = "x.test",
                            .server = "192.0.2.53:53",
                            .is_timeout = timeout,
                            .is_temporary = timeout,
                            .is_not_found = not_found});
}

Error Blocked() { return netguard::Blocked("x.test", IP("10.0.0.1"), netguard::kReasonPrivate); }

// The text starts with "tls: " as well, so type and text both mark it as a TLS error; the type is
// what makes the reason tls_cert_invalid.
Error Cert() {
  return errors::Typed(tls::VerifyError{10, "certificate has expired"},
                       "tls: certificate verification failed: certificate has expired");
}

// Has no certificate error inside, so it ends at the general tls_handshake_failed.
Error Alert() {
  return errors::Typed(tls::AlertError{40, "handshake failure"}, "tls: alert: handshake failure");
}

enum class State { kLive, kCancelled, kExpired, kDeadlineAhead };

// Cancel functions of contexts that must stay as they are go into keep, for the caller to run
// after the checks. The cancelled case has already used its own.
ctx::Context ContextIn(State s, std::vector<ctx::CancelFunc>* keep) {
  switch (s) {
    case State::kLive:
      return ctx::Background();
    case State::kCancelled: {
      auto [c, cancel] = ctx::WithCancel(ctx::Background());
      cancel();
      return c;
    }
    case State::kExpired: {
      // A negative timeout puts the deadline in the past, so no test has to sleep.
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), -1s);
      keep->push_back(cancel);
      return c;
    }
    case State::kDeadlineAhead: {
      // Far enough ahead that it cannot pass during the test, which shows that merely having a
      // deadline changes nothing.
      auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1h);
      keep->push_back(cancel);
      return c;
    }
  }
  return ctx::Background();
}

// One table row: the error and its surroundings first, then the three expected results.
struct ClassifyCase {
  std::string name;
  Error err;
  State state = State::kLive;
  proto::ErrorCode fallback = proto::kCodeHTTPFailed;
  proto::Status status;
  proto::ErrorCode code;
  proto::FailReason reason;
};

void RunCases(const std::vector<ClassifyCase>& cases) {
  std::vector<ctx::CancelFunc> keep;
  for (const ClassifyCase& tc : cases) {
    // Adds the row's name and the error text to a failed check, which would otherwise only point
    // into this loop.
    SCOPED_TRACE(tc.name + ": " + tc.err.Message());
    ctx::Context c = ContextIn(tc.state, &keep);
    Explained e = Explain(c, tc.err, tc.fallback);
    EXPECT_EQ(e.status, tc.status);
    EXPECT_EQ(e.code, tc.code);
    EXPECT_EQ(e.reason, tc.reason);
    // Classify must agree with Explain on the same input, so each row tests both.
    Classified k = Classify(c, tc.err, tc.fallback);
    EXPECT_EQ(k.status, e.status);
    EXPECT_EQ(k.code, e.code);
  }
  for (auto& cancel : keep) cancel();
}

const proto::Status kFailed = proto::kStatusFailed;
const proto::Status kTimeout = proto::kStatusTimeout;
// Default built and thus empty: what a cancelled task carries in place of a code.
const proto::ErrorCode kNoCode;
const proto::FailReason kNoReason;

// The classification of errors from real sources: what every probe meets most.
TEST(Explain, ErrorsFromRealSources) {
  Error refused = RefusedDial();
  ASSERT_TRUE(refused);
  ASSERT_NE(errors::As<net::OpError>(refused), nullptr);
  Error closed = PeerClosesMidRead();
  // Fixes the kind of error first. Had the peer caused a reset instead, the rows below would fail
  // with a misleading reason.
  ASSERT_TRUE(errors::Is(closed, errors::ErrUnexpectedEOF)) << closed.Message();

  // After the deadline the refusal no longer counts: the status becomes timeout and the reason
  // follows the phase. InConnect supplies phase 2; without it the dial fact leads to the same
  // connect_timeout.
  RunCases({
      {"refused dial", refused, State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeConnectRefused, kReasonConnectRefused},
      {"refused dial in phase 2", InConnect(refused), State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeConnectRefused, kReasonConnectRefused},
      {"refused dial after the deadline", InConnect(refused), State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kReasonConnectTimeout},
      {"refused dial after the deadline, no phase", refused, State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kReasonConnectTimeout},
      {"refused dial, task cancelled", refused, State::kCancelled, proto::kCodeHTTPFailed,
       proto::kStatusCancelled, kNoCode, kNoReason},
      {"peer closed in the TLS handshake", InPhase(kPhaseTLS, closed), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeTLSFailed, kReasonTLSClosed},
      // An end of stream outside any phase gives no reason, even inside TLS.
      {"peer closed, no phase", closed, State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeTLSFailed, kNoReason},
  });

  std::string why;
  Error nx = NotFoundLookup(&why);
  // Skips only after the socket and TLS rows have run, so a machine without dnsmasq still checks
  // those.
  if (!nx) GTEST_SKIP() << why;
  ASSERT_NE(errors::As<net::DNSError>(nx), nullptr) << nx.Message();
  // The same lookup error gives dns_not_found for the task's own name and only dns_failed under
  // the other-name marker.
  RunCases({
      {"name not found", InPhase(kPhaseDNS, nx), State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeDNSFailed, kReasonDNSNotFound},
      {"name not found, no phase", nx, State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeDNSFailed, kReasonDNSNotFound},
      {"another name not found", InPhase(kPhaseDNS, ForOtherName(nx)), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeDNSFailed, kReasonDNSFailed},
  });
}

TEST(Explain, EdgeCases) {
  Error refused = Op("dial", Sys(ECONNREFUSED));
  // Not a dial, so the code stays at the fallback and only the reason varies: conn_reset without a
  // phase or in phase 4, tls_reset in phase 3.
  Error reset = Op("read", net::Errno("read", ECONNRESET));
  // Its text lacks "tls: ", so even in phase 3 the code stays http_failed, unlike the real
  // handshake error above. The phase alone turns the reason into tls_closed.
  Error eof = errors::Wrap(errors::ErrUnexpectedEOF, "dnsprobe: read: unexpected EOF");
  // The context is live in the row that uses this, so the status is failed rather than timeout.
  // The code is still timeout, and the dial fact makes the reason connect_timeout.
  Error dial_deadline = Op("dial", ctx::DeadlineExceeded);
  const auto dns = proto::kCodeDNSFailed;
  const auto conn = proto::kCodeConnectFailed;
  // Follow "lookup timeout": the name test comes before the timeout test, so the code is
  // dns_failed. ReasonOf then sets phase 1 for want of a recorded one, finds the timeout and gives
  // dns_timeout. In "failure around a block" the record wins the code, connect_failed, but the
  // block below it still suppresses the reason.
  RunCases({
      {"no error", Error(), State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed,
       kNoReason},
      {"deadline ahead does not count", refused, State::kDeadlineAhead, proto::kCodeHTTPFailed,
       kFailed, proto::kCodeConnectRefused, kReasonConnectRefused},
      {"expired: no phase, not a dial", errors::New("x: boom"), State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kNoReason},
      {"expired in phase 1", InPhase(kPhaseDNS, errors::New("x")), State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kReasonDNSTimeout},
      {"expired in phase 3", InPhase(kPhaseTLS, errors::New("x")), State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kReasonTLSTimeout},
      {"expired in phase 4", InPhase(kPhaseHTTP, errors::New("x")), State::kExpired,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kReasonHTTPTimeout},
      {"cancelled gets no reason", InPhase(kPhaseTLS, eof), State::kCancelled,
       proto::kCodeHTTPFailed, proto::kStatusCancelled, kNoCode, kNoReason},
      {"blocked anywhere", errors::Errorf("x: {}", InPhase(kPhaseConnect, Blocked())), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeBlockedByPolicy, kNoReason},
      {"failure around a block", Fail(kFailed, conn, Blocked()), State::kLive,
       proto::kCodeHTTPFailed, kFailed, conn, kNoReason},
      {"host unreachable", Op("dial", Sys(EHOSTUNREACH)), State::kLive, proto::kCodeHTTPFailed,
       kFailed, conn, kReasonHostUnreachable},
      {"network unreachable", Op("dial", Sys(ENETUNREACH)), State::kLive, proto::kCodeHTTPFailed,
       kFailed, conn, kReasonHostUnreachable},
      {"dial timing out on its own", dial_deadline, State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeTimeout, kReasonConnectTimeout},
      {"kernel connect timeout in phase 2", InPhase(kPhaseConnect, Op("dial", Sys(ETIMEDOUT))),
       State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeTimeout, kReasonConnectTimeout},
      {"read timeout in phase 4", InPhase(kPhaseHTTP, Op("read", ctx::DeadlineExceeded)),
       State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeTimeout, kReasonHTTPTimeout},
      {"timeout, no phase, not a dial", Op("read", ctx::DeadlineExceeded), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeTimeout, kNoReason},
      {"lookup timeout", Lookup(false, true), State::kLive, proto::kCodeHTTPFailed, kFailed, dns,
       kReasonDNSTimeout},
      {"lookup failed", Lookup(false), State::kLive, proto::kCodeHTTPFailed, kFailed, dns,
       kReasonDNSFailed},
      {"lookup not found", InPhase(kPhaseDNS, Lookup(true)), State::kLive, proto::kCodeHTTPFailed,
       kFailed, dns, kReasonDNSNotFound},
      {"not found under the other-name marker", ForOtherName(Lookup(true)), State::kLive,
       proto::kCodeHTTPFailed, kFailed, dns, kReasonDNSFailed},
      {"reset under the other-name marker", InPhase(kPhaseDNS, ForOtherName(reset)), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonConnReset},
      {"end of stream under the other-name marker", InPhase(kPhaseDNS, ForOtherName(eof)),
       State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonConnClosed},
      {"no address of the family", netguard::ResolveFailed("x.test", netguard::ErrNoAddress),
       State::kLive, proto::kCodeHTTPFailed, kFailed, dns, kReasonDNSNoAddress},
      {"resolve error around something else", netguard::ResolveFailed("x.test", errors::New("odd")),
       State::kLive, proto::kCodeHTTPFailed, kFailed, dns, kNoReason},
      {"resolve error around a lookup", netguard::ResolveFailed("x.test", Lookup(true)),
       State::kLive, proto::kCodeHTTPFailed, kFailed, dns, kReasonDNSNotFound},
      {"reset in phase 4", InPhase(kPhaseHTTP, reset), State::kLive, proto::kCodeHTTPFailed,
       kFailed, proto::kCodeHTTPFailed, kReasonConnReset},
      {"reset in phase 3", InPhase(kPhaseTLS, reset), State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeHTTPFailed, kReasonTLSReset},
      {"broken pipe", InPhase(kPhaseHTTP, Op("write", net::Errno("write", EPIPE))), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonConnReset},
      {"aborted", Op("read", net::Errno("read", ECONNABORTED)), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonConnReset},
      {"end of stream in phase 3, fallback http_failed", InPhase(kPhaseTLS, eof), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonTLSClosed},
      {"end of stream in phase 2", InPhase(kPhaseConnect, eof), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kNoReason},
      {"end of stream in phase 4", InPhase(kPhaseHTTP, errors::Wrap(errors::ErrEOF, "x: EOF")),
       State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonConnClosed},
      {"end of stream outside a phase", eof, State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeHTTPFailed, kNoReason},
      {"certificate", InPhase(kPhaseTLS, Cert()), State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeTLSFailed, kReasonTLSCertInvalid},
      {"certificate, no phase", Cert(), State::kLive, proto::kCodeHTTPFailed, kFailed,
       proto::kCodeTLSFailed, kReasonTLSCertInvalid},
      {"alert", Alert(), State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeTLSFailed,
       kReasonTLSHandshakeFailed},
      {"text with tls: and no phase", errors::New("x: tls: bad record"), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeTLSFailed, kReasonTLSHandshakeFailed},
      {"other error in phase 3", InPhase(kPhaseTLS, errors::New("x")), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kReasonTLSHandshakeFailed},
      {"other error in phase 4", InPhase(kPhaseHTTP, errors::New("x")), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeHTTPFailed, kNoReason},
      {"a code outside the list gets no reason", InPhase(kPhaseTLS, reset), State::kLive,
       proto::kCodeInternal, kFailed, proto::kCodeInternal, kNoReason},
      {"a dial error without more", Op("dial", errors::New("address is not IPv4")), State::kLive,
       proto::kCodeHTTPFailed, kFailed, conn, kNoReason},
      // The second cause of an error is searched as well as the first.
      {"refusal in a second cause", errors::Errorf("x: {}; {}", errors::New("a"), refused),
       State::kLive, proto::kCodeHTTPFailed, kFailed, proto::kCodeConnectRefused,
       kReasonConnectRefused},
  });
}

TEST(Explain, FailuresAndTheirReasons) {
  // A cause with a reason of its own, so the rows can tell a derived reason from a set or
  // suppressed one.
  Error unreachable = Op("dial", Sys(EHOSTUNREACH));
  const auto conn = proto::kCodeConnectFailed;
  // With timeout as both status and code the record is consulted: "custom" stays, an empty reason
  // is derived as host_unreachable, and WithoutReason leaves none. With tls_failed as the code,
  // "custom" gives way to tls_timeout. The last two rows part on the record: a bare reset gets a
  // new failure from InConnect, while one inside a failure keeps tls_failed and still derives
  // conn_reset.
  RunCases({
      {"failure's own status and code", Fail(kFailed, proto::kCodeDNSFailed), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeDNSFailed, kNoReason},
      {"timeout/timeout keeps its own reason",
       Fail(kTimeout, proto::kCodeTimeout, unreachable).Because("custom"), State::kLive,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, "custom"},
      {"timeout/timeout without reason derives one from the cause",
       Fail(kTimeout, proto::kCodeTimeout, unreachable), State::kLive, proto::kCodeHTTPFailed,
       kTimeout, proto::kCodeTimeout, kReasonHostUnreachable},
      {"timeout/timeout after WithoutReason",
       Fail(kTimeout, proto::kCodeTimeout, unreachable).Because("custom").WithoutReason(),
       State::kLive, proto::kCodeHTTPFailed, kTimeout, proto::kCodeTimeout, kNoReason},
      {"timeout with another code takes its phase's reason",
       InPhase(kPhaseTLS, Fail(kTimeout, proto::kCodeTLSFailed).Because("custom")), State::kLive,
       proto::kCodeHTTPFailed, kTimeout, proto::kCodeTLSFailed, kReasonTLSTimeout},
      {"connect_failed derives host_unreachable", Fail(kFailed, conn, unreachable), State::kLive,
       proto::kCodeHTTPFailed, kFailed, conn, kReasonHostUnreachable},
      {"connect_failed after WithoutReason", Fail(kFailed, conn, unreachable).WithoutReason(),
       State::kLive, proto::kCodeHTTPFailed, kFailed, conn, kNoReason},
      {"Failf wraps every error argument",
       Failf(kFailed, conn, "x: {} and {}", errors::New("a"), unreachable), State::kLive,
       proto::kCodeHTTPFailed, kFailed, conn, kReasonHostUnreachable},
      {"reset in phase 2 becomes connect_failed/conn_reset", InConnect(Op("dial", Sys(ECONNRESET))),
       State::kLive, proto::kCodeHTTPFailed, kFailed, conn, kReasonConnReset},
      {"reset that holds a failure keeps it",
       InConnect(Fail(kFailed, proto::kCodeTLSFailed, Op("read", Sys(ECONNRESET)))), State::kLive,
       proto::kCodeHTTPFailed, kFailed, proto::kCodeTLSFailed, kReasonConnReset},
  });
}

TEST(Failure, TextCauseAndImmutability) {
  Error cause = errors::New("x: boom");
  Failure f = Fail(kFailed, proto::kCodeDNSFailed, cause);
  // The conversion takes a copy of the record at this moment, with "first" as its reason.
  Error handed = f.Because("first");
  f.Because("second");  // the builder changes; what was handed on does not
  EXPECT_EQ(errors::As<FailureRecord>(handed)->reason, "first");
  EXPECT_EQ(handed.Message(), "x: boom");
  EXPECT_TRUE(errors::Is(handed, cause));
  // Without a cause the message falls back to the word of the code.
  EXPECT_EQ(Error(Fail(kFailed, proto::kCodeDNSFailed)).Message(), "dns_failed");
  // The error argument is printed and also kept as a cause; the number is only printed.
  Error formatted = Failf(kFailed, proto::kCodeDNSFailed, "dns: {} of {}", cause, 3);
  EXPECT_EQ(formatted.Message(), "dns: x: boom of 3");
  EXPECT_TRUE(errors::Is(formatted, cause));
}

TEST(Phases, InnermostWinsAndEmptyStaysEmpty) {
  Error e = errors::New("x");
  // Wrapping an empty error would turn success into a failure, so all three wrappers must return
  // it empty.
  EXPECT_FALSE(InPhase(kPhaseTLS, Error()));
  EXPECT_FALSE(InConnect(Error()));
  EXPECT_FALSE(ForOtherName(Error()));
  // SameAs compares identity, so this proves that no wrapper was added, not just that the texts
  // match.
  EXPECT_TRUE(InPhase(kPhaseNone, e).SameAs(e));
  Error connect = InPhase(kPhaseConnect, e);
  EXPECT_EQ(PhaseOf(connect), kPhaseConnect);
  EXPECT_EQ(connect.Message(), "x");
  EXPECT_TRUE(InPhase(kPhaseTLS, connect).SameAs(connect)) << "the first phase recorded stays";
  // The phase is found through the formatted error in between, so the outer call adds nothing and
  // phase 2 stays.
  EXPECT_EQ(PhaseOf(InPhase(kPhaseTLS, errors::Errorf("y: {}", connect))), kPhaseConnect);
  EXPECT_EQ(PhaseOf(e), kPhaseNone);
  EXPECT_EQ(ForOtherName(e).Message(), "x");
}

TEST(Expired, EndedOrPastItsDeadline) {
  // The background context has neither ended nor a deadline, so both tests in Expired fall
  // through.
  EXPECT_FALSE(Expired(ctx::Background()));
  auto [live, c1] = ctx::WithTimeout(ctx::Background(), 1h);
  EXPECT_FALSE(Expired(live));
  auto [cancelled, c2] = ctx::WithCancel(ctx::Background());
  c2();
  EXPECT_TRUE(Expired(cancelled));
  // The deadline has passed even when the timer thread has not yet ended the context.
  auto [past, c3] = ctx::WithDeadline(ctx::Background(), std::chrono::steady_clock::now());
  // The deadline was the clock's value a moment ago, and equal already counts as passed, so this
  // holds without a wait.
  EXPECT_TRUE(Expired(past));
  // Cancelled only after the checks: doing it earlier would end the live context and make Expired
  // true for the wrong cause.
  c1();
  c3();
}

}  // namespace
}  // namespace velmar::core
