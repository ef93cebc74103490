// The four kinds through the executor against real kernels: an agent, a router and a peer in
// namespaces of their own (netlab::RouterLab). The peer's kernel answers echoes and TCP
// handshakes; where the test needs to see or shape what travels, a raw socket of its own in the
// peer watches the echo requests and, with the kernel's echo off, answers them itself.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/net/resolver.h"
#include "base/net/socket.h"
#include "base/netip/netip.h"
#include "netguard/localnets.h"
#include "netguard/rules.h"
#include "probe/executor.h"
#include "probe/icmpx/packet.h"
#include "probe/probe_test_util.h"
#include "probe/rxstamp/rxstamp.h"
#include "proto/results.h"
#include "testing/netlab/netlab.h"

namespace velmar::pingprobe {
namespace {

using namespace std::chrono_literals;
using probe::testutil::A;
using probe::testutil::AllCaps;
using probe::testutil::MakeTask;
using std::chrono::steady_clock;

constexpr std::string_view kPeerName = "peer.velmar-lab.net";

// Names of the lab: kPeerName is the peer's IPv4 address (one answer, so Resolve checks one
// address); every other name does not exist.
class LabResolver final : public net::Resolver {
 public:
  Result<std::vector<netip::Addr>> LookupNetIP(const ctx::Context&, std::string_view,
                                               std::string_view host) const override {
    std::string h(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    if (h == kPeerName) return std::vector<netip::Addr>{A("12.0.0.2")};
    return std::unexpected(
        net::LookupFailed(net::DNSError{.name = h, .is_not_found = true}, net::ErrNoSuchHost));
  }
};

// Lets the first check through to the real guard and refuses every later one: a refusal that
// only the dial-time check meets.
class SecondCheckRefuses final : public netguard::Checker {
 public:
  explicit SecondCheckRefuses(std::shared_ptr<const netguard::Checker> g) : g_(std::move(g)) {}
  Error Check(const netip::Addr& addr) const override {
    if (checks_.fetch_add(1) == 0) return g_->Check(addr);
    return netguard::Blocked(netguard::BlockedError{.host = {}, .ip = addr, .reason = "test"});
  }

 private:
  std::shared_ptr<const netguard::Checker> g_;
  mutable std::atomic<int> checks_{0};
};

enum class Sock { kDatagram, kRaw };

// A raw ICMP or ICMPv6 socket in the peer that records every echo request reaching it and, when
// told to, answers each one itself: `copies` replies, `delay` after the request, from the
// socket's bound source (the peer's own address unless bound elsewhere).
class PeerEcho {
 public:
  struct Request {
    std::uint16_t seq = 0;
    std::int64_t arrival_ns = 0;  // kernel receive stamp, Unix nanoseconds
    std::string payload;
    int pending_replies = 0;  // replies to earlier requests still to send when it came
  };
  struct Answer {
    int copies = 0;
    std::chrono::milliseconds delay{0};
    std::string from{};  // empty: the peer's own address
  };

  PeerEcho(const netlab::Namespace& peer, int family, Answer answer)
      : family_(family), answer_(std::move(answer)) {
    netlab::Enter in(peer);
    EXPECT_FALSE(in.Err());
    fd_ = family == 4 ? socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
                      : socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    EXPECT_GE(fd_, 0);
    EXPECT_TRUE(rxstamp::Enable(fd_, 0));
    if (!answer_.from.empty()) Bind(A(answer_.from));
    reader_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~PeerEcho() {
    reader_.request_stop();
    reader_.join();
    close(fd_);
  }

  // Waits (up to 20 s) until n requests have been seen; the requests seen by then.
  std::vector<Request> Await(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 20s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void Bind(const netip::Addr& a) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family_ == 4) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      std::array<std::uint8_t, 4> b = a.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      std::memcpy(&s->sin6_addr, a.As16().data(), 16);
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
  }

  void Loop(const std::stop_token& st) {
    struct Due {
      steady_clock::time_point at;
      std::vector<std::uint8_t> reply;
      sockaddr_storage to;
      socklen_t to_len;
    };
    std::deque<Due> due;
    while (!st.stop_requested()) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      poll(&p, 1, 10);  // the stop request and the replies due are looked at every 10 ms
      const auto now = steady_clock::now();
      while (!due.empty() && due.front().at <= now) {
        Due& d = due.front();
        sendto(fd_, d.reply.data(), d.reply.size(), 0, reinterpret_cast<sockaddr*>(&d.to),
               d.to_len);
        due.pop_front();
      }
      if ((p.revents & POLLIN) == 0) continue;
      std::array<std::uint8_t, 2048> buf{};
      std::array<std::uint8_t, rxstamp::kControlBytes> control{};
      sockaddr_storage from{};
      iovec iov{.iov_base = buf.data(), .iov_len = buf.size()};
      msghdr msg = net::OneBufferMessage(iov, control, &from);
      const ssize_t got = recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got <= 0) continue;
      std::size_t n = static_cast<std::size_t>(got);
      if (family_ == 4) n = icmpx::StripIPv4(buf, n);
      const std::uint8_t request_type = family_ == 4 ? 8 : 128;
      if (n < 8 || buf[0] != request_type) continue;
      std::optional<clock::Time> stamp =
          rxstamp::Parse({control.data(), msg.msg_controllen}, msg.msg_flags);
      Request r{.seq = static_cast<std::uint16_t>(buf[6] << 8 | buf[7]),
                .arrival_ns = stamp ? stamp->UnixNanos() : 0,
                .payload = std::string(buf.begin() + 8, buf.begin() + static_cast<long>(n)),
                .pending_replies = static_cast<int>(due.size())};
      for (int i = 0; i < answer_.copies; ++i) {
        std::vector<std::uint8_t> reply(buf.begin(), buf.begin() + static_cast<long>(n));
        reply[0] = family_ == 4 ? 0 : 129;
        reply[2] = reply[3] = 0;
        if (family_ == 4) {
          const std::uint16_t sum = icmpx::Checksum(reply);
          reply[2] = static_cast<std::uint8_t>(sum >> 8);
          reply[3] = static_cast<std::uint8_t>(sum);
        }
        due.push_back(Due{.at = now + answer_.delay,
                          .reply = std::move(reply),
                          .to = from,
                          .to_len = msg.msg_namelen});
      }
      std::lock_guard l(mu_);
      seen_.push_back(std::move(r));
      cv_.notify_all();
    }
  }

  const int family_;
  const Answer answer_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> seen_;  // guarded by mu_
  std::jthread reader_;
};

// A TCP listener in ns on addr (port 0: any); the kernel completes the handshakes.
struct Listener {
  Listener(const netlab::Namespace& ns, const netip::Addr& addr) {
    netlab::Enter in(ns);
    EXPECT_FALSE(in.Err());
    const bool v4 = addr.Is4();
    fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v4) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      std::array<std::uint8_t, 4> b = addr.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      std::memcpy(&s->sin6_addr, addr.As16().data(), 16);
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(listen(fd, 128), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  int port = 0;
};

// Every progress value of a task, in the order reported.
struct Progress {
  std::mutex mu;
  std::vector<std::pair<long, std::string>> steps;
  std::function<void(long)> after;  // called with each step number, on the task's thread

  tasks::Emit Emit() {
    return tasks::Emit([this](long step, std::string encoded) {
      {
        std::lock_guard l(mu);
        steps.emplace_back(step, std::move(encoded));
      }
      if (after) after(step);
    });
  }
};

class PingLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    NewLab();
  }

  void NewLab() {
    Result<netlab::RouterLab> lab = netlab::RouterLab::New();
    ASSERT_TRUE(lab) << lab.error().Message();
    lab_ = std::make_unique<netlab::RouterLab>(std::move(*lab));
    // A silent address: the router drops what is sent to it without a word.
    ASSERT_FALSE(lab_->router.Ip("route add blackhole 12.0.0.66/32"));
    ASSERT_FALSE(lab_->router.Ip("route add blackhole 2a00:12::66/128"));
    // Every refused echo gets its error, however close together they come.
    ASSERT_FALSE(lab_->router.Run({"sysctl", "-q", "-w", "net.ipv4.icmp_ratelimit=0"}));
    {
      netlab::Enter in(lab_->agent);
      ASSERT_FALSE(in.Err());
      Result<netguard::LocalNets> nets = netguard::SystemLocalNets();
      ASSERT_TRUE(nets) << nets.error().Message();
      nets_ = *nets;
    }
    UseSockets(Sock::kDatagram);
  }

  // Datagram ping sockets for root's group in the agent's namespace, or none (raw sockets).
  void UseSockets(Sock s) {
    ASSERT_FALSE(lab_->agent.Run({"sysctl", "-q", "-w",
                                  s == Sock::kDatagram ? "net.ipv4.ping_group_range=0 0"
                                                       : "net.ipv4.ping_group_range=1 0"}));
  }

  void PeerEchoOff() {
    ASSERT_FALSE(lab_->peer.Run({"sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1"}));
    ASSERT_FALSE(lab_->peer.Run({"sysctl", "-q", "-w", "net.ipv6.icmp.echo_ignore_all=1"}));
  }

  std::shared_ptr<probe::Executor> Executor(std::chrono::nanoseconds interval = 50ms,
                                            probe::GuardWrap wrap = {}) {
    probe::Options o;
    o.caps = AllCaps();
    const netguard::LocalNets nets = nets_;
    o.local_nets = [nets]() -> Result<netguard::LocalNets> { return nets; };
    o.resolver = std::make_shared<LabResolver>();
    o.stream_interval = interval;
    o.wrap_guard_for_test = std::move(wrap);
    return probe::New(std::move(o));
  }

  // Runs the task from the agent's namespace (probe threads start there too).
  proto::Result Run(const proto::Kind& kind, const std::string& params,
                    const ctx::Context& c = ctx::Background(), const tasks::Emit& emit = {},
                    std::shared_ptr<probe::Executor> x = nullptr) {
    if (!x) x = Executor();
    netlab::Enter in(lab_->agent);
    EXPECT_FALSE(in.Err());
    return x->Run(c, MakeTask(kind, params), {}, emit);
  }

  std::unique_ptr<netlab::RouterLab> lab_;
  netguard::LocalNets nets_;
};

template <class R>
R Decode(const proto::Result& r) {
  R out;
  EXPECT_FALSE(json::Decode(r.data.bytes, out)) << r.data.bytes;
  return out;
}

std::string Describe(const proto::Result& r) {
  return r.status.value + " " + r.code.value + " " + r.reason.value + " " + r.message + " " +
         r.data.bytes;
}

// ---- ping ----

struct EchoCase {
  std::string name;
  int family;
  Sock sock;
  std::string target;
};

std::vector<EchoCase> EchoCases() {
  return {{"IPv4 datagram", 4, Sock::kDatagram, "12.0.0.2"},
          {"IPv4 raw", 4, Sock::kRaw, "12.0.0.2"},
          {"IPv6 datagram", 6, Sock::kDatagram, "2a00:12::2"},
          {"IPv6 raw", 6, Sock::kRaw, "2a00:12::2"}};
}

TEST_F(PingLab, PingSendsEachEchoOnScheduleAndTimesItsReply) {
  for (const EchoCase& tc : EchoCases()) {
    SCOPED_TRACE(tc.name);
    UseSockets(tc.sock);
    PeerEcho watch(lab_->peer, tc.family, {});
    const proto::Result r = Run("ping", R"({"host":")" + tc.target +
                                            R"(","count":5,"interval_ms":200,)"
                                            R"("size_bytes":30})");
    ASSERT_EQ(r.status.value, "ok") << Describe(r);
    const auto rec = Decode<proto::PingResult>(r);
    EXPECT_EQ(rec.resolved_ip, tc.target);
    EXPECT_EQ(rec.rx_clock, "kernel");
    EXPECT_EQ(rec.stats.sent, 5);
    EXPECT_EQ(rec.stats.received, 5);
    EXPECT_EQ(rec.stats.loss_pct, 0);
    ASSERT_EQ(rec.stats.rtts.size(), 5u);
    for (double rtt : rec.stats.rtts) {
      EXPECT_GE(rtt, 0);
      EXPECT_LT(rtt, 2000);  // each echo waits at most 2 s
    }

    std::vector<PeerEcho::Request> seen = watch.Await(5);
    ASSERT_EQ(seen.size(), 5u);
    std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].seq, i + 1);
      EXPECT_EQ(seen[i].payload, "abcdefghijklmnopqrstuvwxyzabcd");
      ASSERT_NE(seen[i].arrival_ns, 0);
    }
    // Anchored at the start: neither a late probe nor the replies shift the later ones. The
    // tolerance is wide for a busy machine; a schedule of another pace still falls outside it.
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const double gap_ms = static_cast<double>(seen[i].arrival_ns - seen[0].arrival_ns) / 1e6;
      EXPECT_NEAR(gap_ms, 200.0 * static_cast<double>(i), 90) << "request " << i + 1;
    }
  }
}

TEST_F(PingLab, PingCopesWithLateDoubledAndForeignReplies) {
  struct Case {
    std::string name;
    PeerEcho::Answer answer;
    long count;
    std::string status;
    long received;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"late: answered 500 ms after each request", {.copies = 1, .delay = 500ms}, 5, "ok", 5, ""},
      {"doubled: each request answered twice", {.copies = 2}, 5, "ok", 5, ""},
      {"foreign: answered from another address",
       {.copies = 1, .from = "12.0.0.3"},
       3,
       "failed",
       0,
       "no echo reply from 12.0.0.2"},
  };
  ASSERT_FALSE(lab_->peer.Ip("addr add 12.0.0.3/32 dev vb"));
  ASSERT_FALSE(lab_->router.Ip("route add 12.0.0.3/32 dev rb"));
  PeerEchoOff();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PeerEcho peer(lab_->peer, 4, tc.answer);
    const proto::Result r = Run("ping", R"({"host":"12.0.0.2","count":)" +
                                            std::to_string(tc.count) + R"(,"interval_ms":200})");
    EXPECT_EQ(r.status.value, tc.status) << Describe(r);
    EXPECT_EQ(r.message, tc.message);
    const auto rec = Decode<proto::PingResult>(r);
    EXPECT_EQ(rec.stats.sent, tc.count);
    EXPECT_EQ(rec.stats.received, tc.received);
    ASSERT_EQ(rec.stats.rtts.size(), static_cast<std::size_t>(tc.count));
    for (double rtt : rec.stats.rtts) {
      if (tc.received == 0) {
        EXPECT_EQ(rtt, -1);
      } else {
        EXPECT_GE(rtt, static_cast<double>(tc.answer.delay.count()));
        EXPECT_LT(rtt, 2000);
      }
    }
    if (tc.received == 0) {
      EXPECT_EQ(r.code.value, "timeout");
      EXPECT_EQ(r.reason.value, "");
      EXPECT_EQ(rec.rx_clock, "");
    }
    if (tc.answer.delay > 0ms) {
      // The probes did not wait for the slow replies: some request came while replies to
      // earlier ones were still held back.
      std::vector<PeerEcho::Request> seen = peer.Await(static_cast<std::size_t>(tc.count));
      int overlapping = 0;
      for (const auto& s : seen) overlapping = std::max(overlapping, s.pending_replies);
      EXPECT_GE(overlapping, 1);
    }
  }
}

TEST_F(PingLab, PingOfAnUnreachableHostNamesTheReason) {
  const std::vector<EchoCase> cases = {{"IPv4 datagram", 4, Sock::kDatagram, "13.0.0.2"},
                                       {"IPv4 raw", 4, Sock::kRaw, "13.0.0.2"},
                                       {"IPv6 datagram", 6, Sock::kDatagram, "2a00:13::2"},
                                       {"IPv6 raw", 6, Sock::kRaw, "2a00:13::2"}};
  for (const EchoCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A router sends at most five errors for unreachable routes at once (then one a second,
    // whatever its ICMP rate limit): a fresh one for each case.
    NewLab();
    ASSERT_FALSE(HasFatalFailure());
    UseSockets(tc.sock);
    const proto::Result r =
        Run("ping", R"({"host":")" + tc.target + R"(","count":3,"interval_ms":200})");
    EXPECT_EQ(r.status.value, "failed") << Describe(r);
    EXPECT_EQ(r.code.value, "timeout");
    EXPECT_EQ(r.reason.value, "host_unreachable");
    EXPECT_EQ(r.message, "no echo reply from " + tc.target);
    const auto rec = Decode<proto::PingResult>(r);
    EXPECT_EQ(rec.stats.sent, 3);
    EXPECT_EQ(rec.stats.received, 0);
    EXPECT_EQ(rec.stats.rtts, std::vector<double>(3, -1));
  }
}

// ---- tcping ----

TEST_F(PingLab, TCPingReportsWhatEachConnectionMet) {
  Listener v4(lab_->peer, A("12.0.0.2"));
  Listener v6(lab_->peer, A("2a00:12::2"));
  struct Case {
    std::string name;
    std::string host;
    int port;
    std::string status, code, reason, message;
  };
  const std::vector<Case> cases = {
      {"open port", "12.0.0.2", v4.port, "ok", "", "", ""},
      {"open port over IPv6", "2a00:12::2", v6.port, "ok", "", "", ""},
      {"closed port", "12.0.0.2", 9, "failed", "connect_refused", "connect_refused",
       "connection refused by 12.0.0.2:9"},
      {"unreachable address", "13.0.0.2", 80, "failed", "timeout", "host_unreachable",
       "no TCP handshake with 13.0.0.2:80"},
      {"silent address", "12.0.0.66", 80, "failed", "timeout", "connect_timeout",
       "no TCP handshake with 12.0.0.66:80"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const proto::Result r =
        Run("tcping", R"({"host":")" + tc.host + R"(","port":)" + std::to_string(tc.port) +
                          R"(,"count":3,"timeout_ms":500})");
    EXPECT_EQ(r.status.value, tc.status) << Describe(r);
    EXPECT_EQ(r.code.value, tc.code);
    EXPECT_EQ(r.reason.value, tc.reason);
    EXPECT_EQ(r.message, tc.message);
    const auto rec = Decode<proto::TCPingResult>(r);
    EXPECT_EQ(rec.resolved_ip, tc.host);
    ASSERT_EQ(rec.stats.rtts.size(), 3u);
    if (tc.status == "ok") {
      EXPECT_EQ(rec.rx_clock, "user");
      EXPECT_EQ(rec.stats.received, 3);
      ASSERT_EQ(rec.tcp_rtt_us.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        const double rtt = rec.stats.rtts[i];
        EXPECT_GE(rtt, 0);
        // The kernel's figure lies within the connect time we measured (whole µs, rounded up).
        EXPECT_GE(rec.tcp_rtt_us[i], 0) << i;
        EXPECT_LE(static_cast<double>(rec.tcp_rtt_us[i]), rtt * 1000 + 1) << i;
      }
    } else {
      EXPECT_EQ(rec.rx_clock, "");
      EXPECT_TRUE(rec.tcp_rtt_us.empty());
      EXPECT_EQ(rec.stats.rtts, std::vector<double>(3, -1));
    }
  }
}

TEST_F(PingLab, TCPingStopsWaitingShortOfTheTaskDeadline) {
  // Read before the deadline is set, so that the bound below holds however late this thread runs.
  const auto start = steady_clock::now();
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 1s);
  const proto::Result r = Run("tcping",
                              R"({"host":"12.0.0.66","port":80,"count":1,)"
                              R"("timeout_ms":10000})",
                              c);
  const auto took = steady_clock::now() - start;
  cancel();
  EXPECT_EQ(r.code.value, "timeout") << Describe(r);
  EXPECT_GE(took, 800ms);  // the connection waited until 200 ms before the deadline
  EXPECT_LT(took, 8s);     // and not its own 10 s
}

TEST_F(PingLab, TCPingRefusedAtDialTimeCancelsTheRemainingProbes) {
  Listener v4(lab_->peer, A("12.0.0.2"));
  // Resolve checks the name's address first (allowed); the dial's check is refused. With 1 s
  // between probes the refusal comes long before the second is due.
  auto x = Executor(1s, [](std::shared_ptr<const netguard::Checker> g) {
    return std::shared_ptr<const netguard::Checker>(
        std::make_shared<SecondCheckRefuses>(std::move(g)));
  });
  const auto start = steady_clock::now();
  const proto::Result r = Run("tcping",
                              R"({"host":")" + std::string(kPeerName) + R"(","port":)" +
                                  std::to_string(v4.port) + R"(,"count":5})",
                              ctx::Background(), {}, x);
  EXPECT_LT(steady_clock::now() - start, 4s);  // five probes would take at least 4 s
  EXPECT_EQ(r.status.value, "failed") << Describe(r);
  EXPECT_EQ(r.code.value, "blocked_by_policy");
  EXPECT_EQ(r.message, "target blocked by policy");
  const auto rec = Decode<proto::TCPingResult>(r);
  EXPECT_EQ(rec.resolved_ip, "12.0.0.2");
  EXPECT_EQ(rec.stats.sent, 1);
  EXPECT_EQ(rec.stats.rtts, std::vector<double>{-1});
}

// ---- streams ----

TEST_F(PingLab, StreamOfLostProbesReportsEverySampleAsLost) {
  Progress progress;
  const proto::Result r = Run("ping_stream", R"({"host":"12.0.0.66","duration_sec":60})",
                              ctx::Background(), progress.Emit());
  EXPECT_EQ(r.status.value, "ok") << Describe(r);
  const auto rec = Decode<proto::StreamResult>(r);
  EXPECT_EQ(rec.resolved_ip, "12.0.0.66");
  EXPECT_EQ(rec.stats.sent, 60);
  EXPECT_EQ(rec.stats.received, 0);
  EXPECT_EQ(rec.stats.loss_pct, 100);
  EXPECT_TRUE(rec.stats.rtts.empty());
  EXPECT_EQ(rec.rx_clock, "");
  ASSERT_EQ(rec.samples.size(), 60u);
  ASSERT_EQ(progress.steps.size(), 60u);
  for (std::size_t i = 0; i < rec.samples.size(); ++i) {
    const proto::Sample& s = rec.samples[i];
    EXPECT_EQ(s.seq, static_cast<long>(i) + 1);
    EXPECT_EQ(s.rtt_ms, -1);
    // Probe k is not begun before (k - 1) intervals after the start.
    EXPECT_GE(s.offset_ms, 50.0 * static_cast<double>(i)) << s.seq;
    if (i > 0) {
      EXPECT_GE(s.offset_ms, rec.samples[i - 1].offset_ms);
    }
    // Each progress step carries its sample.
    EXPECT_EQ(progress.steps[i].first, static_cast<long>(i) + 1);
    proto::Sample reported;
    EXPECT_FALSE(json::Decode(progress.steps[i].second, reported));
    EXPECT_EQ(reported, s);
  }
}

TEST_F(PingLab, StreamsReportEachAnsweredProbe) {
  Listener v4(lab_->peer, A("12.0.0.2"));
  struct Case {
    proto::Kind kind;
    std::string params;
    std::string rx_clock;
  };
  const std::vector<Case> cases = {
      {"ping_stream", R"({"host":"12.0.0.2","duration_sec":60})", "kernel"},
      {"tcping_stream",
       R"({"host":"12.0.0.2","port":)" + std::to_string(v4.port) + R"(,"duration_sec":60})", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.kind.value);
    Progress progress;
    const proto::Result r = Run(tc.kind, tc.params, ctx::Background(), progress.Emit());
    EXPECT_EQ(r.status.value, "ok") << Describe(r);
    const auto rec = Decode<proto::StreamResult>(r);
    EXPECT_EQ(rec.rx_clock, tc.rx_clock);
    EXPECT_EQ(rec.stats.received, 60);
    EXPECT_TRUE(rec.stats.rtts.empty());
    ASSERT_EQ(rec.samples.size(), 60u);
    ASSERT_EQ(progress.steps.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i) {
      EXPECT_EQ(rec.samples[i].seq, static_cast<long>(i) + 1);
      EXPECT_GE(rec.samples[i].rtt_ms, 0);
      EXPECT_GE(rec.samples[i].offset_ms, 50.0 * static_cast<double>(i));
      proto::Sample reported;
      EXPECT_FALSE(json::Decode(progress.steps[i].second, reported));
      EXPECT_EQ(reported, rec.samples[i]);
    }
  }
}

TEST_F(PingLab, StreamCancelledAfterThreeProbesKeepsThree) {
  auto [c, cancel] = ctx::WithCancel(ctx::Background());
  Progress progress;
  progress.after = [&cancel = cancel](long step) {
    if (step == 3) cancel();
  };
  const proto::Result r =
      Run("ping_stream", R"({"host":"12.0.0.2","duration_sec":60})", c, progress.Emit());
  EXPECT_EQ(r.status.value, "cancelled") << Describe(r);
  const auto rec = Decode<proto::StreamResult>(r);
  ASSERT_EQ(rec.samples.size(), 3u);
  EXPECT_EQ(progress.steps.size(), 3u);
  for (const proto::Sample& s : rec.samples) EXPECT_GE(s.rtt_ms, 0);
}

TEST_F(PingLab, StreamOfANameThatDoesNotResolveHasNoSamples) {
  const std::vector<std::pair<proto::Kind, std::string>> cases = {
      {"ping_stream", R"({"host":"nowhere.velmar-lab.net","duration_sec":60})"},
      {"tcping_stream", R"({"host":"nowhere.velmar-lab.net","port":80,"duration_sec":60})"},
  };
  for (const auto& [kind, params] : cases) {
    SCOPED_TRACE(kind.value);
    const proto::Result r = Run(kind, params);
    EXPECT_EQ(r.status.value, "failed") << Describe(r);
    EXPECT_NE(r.data.bytes.find(R"("samples":[])"), std::string::npos) << r.data.bytes;
    const auto rec = Decode<proto::StreamResult>(r);
    EXPECT_EQ(rec.resolved_ip, "");
    EXPECT_TRUE(rec.samples.empty());
  }
}

}  // namespace
}  // namespace velmar::pingprobe
