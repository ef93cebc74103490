// How faithfully ping and tcping measure: ours beside a reference on the same path in the same
// run, in interleaved blocks of probes at 200 ms, over two labs the benchmark builds itself:
//
//   plain: two namespaces joined by a veth pair;
//   delay: the same two joined through a hub (vde_switch with a tap in one) and a wire filter
//          (wirefilter, plugged into the hub and a tap in the other) that delays each frame
//          10 ms each way, since this kernel has no netem.
//
// ping is compared with iputils ping (`ping -c N -i 0.2 -s 56`), tcping with a plain
// non-blocking connect and poll loop of this program, both to a listener in the peer namespace.
// Reported per path: the mean RTT of ours and of the reference, their difference, and the CPU
// time per probe (getrusage of our runs, wait4 of iputils ping). Static ARP entries keep
// neighbour resolution out of the figures.
//
// VLM_PING_FIDELITY_BLOCKS sets the number of block pairs per path (default 1, a brief run of
// 10-probe blocks); 5 or more give the full run, with blocks of 20 probes. Needs root.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx/ctx.h"
#include "base/net/resolver.h"
#include "netguard/guard.h"
#include "probe/pingprobe/pingprobe.h"
#include "testing/netlab/delay.h"
#include "testing/netlab/netlab.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kNear = "11.0.0.1";
constexpr std::string_view kFar = "12.0.0.2";
constexpr auto kInterval = 200ms;

// The benchmark judges nothing: every address may be contacted.
class AllowAll final : public netguard::Checker {
 public:
  Error Check(const netip::Addr&) const override { return {}; }
};

double CPUSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double SelfCPU() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return CPUSeconds(r);
}

// One path between a near and a far namespace, with the hub and filter that carry it when
// it is delayed.
struct Path {
  netlab::Namespace near, far;
  std::unique_ptr<netlab::DelayLink> delay;
  std::string near_dev, far_dev;

  Path(netlab::Namespace n, netlab::Namespace f) : near(std::move(n)), far(std::move(f)) {}
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;
};

Error Addresses(Path& p) {
  for (const Error& e : {
           p.near.Ip("link set " + p.near_dev + " address 02:00:00:00:00:01"),
           p.far.Ip("link set " + p.far_dev + " address 02:00:00:00:00:02"),
           p.near.Ip("link set " + p.near_dev + " up"),
           p.far.Ip("link set " + p.far_dev + " up"),
           p.near.Ip("addr add " + std::string(kNear) + "/32 dev " + p.near_dev),
           p.far.Ip("addr add " + std::string(kFar) + "/32 dev " + p.far_dev),
           p.near.Ip("route add " + std::string(kFar) + "/32 dev " + p.near_dev),
           p.far.Ip("route add " + std::string(kNear) + "/32 dev " + p.far_dev),
           p.near.Ip("neigh replace " + std::string(kFar) + " lladdr 02:00:00:00:00:02 dev " +
                     p.near_dev + " nud permanent"),
           p.far.Ip("neigh replace " + std::string(kNear) + " lladdr 02:00:00:00:00:01 dev " +
                    p.far_dev + " nud permanent"),
       }) {
    if (e) return e;
  }
  return {};
}

Result<std::unique_ptr<Path>> PlainPath() {
  Result<netlab::Namespace> a = netlab::Namespace::New();
  if (!a) return Fail(a.error());
  Result<netlab::Namespace> b = netlab::Namespace::New();
  if (!b) return Fail(b.error());
  auto p = std::make_unique<Path>(std::move(*a), std::move(*b));
  p->near_dev = "va";
  p->far_dev = "vb";
  if (Error e = netlab::Veth(p->near, "va", p->far, "vb")) return Fail(e);
  if (Error e = Addresses(*p)) return Fail(e);
  return p;
}

Result<std::unique_ptr<Path>> DelayPath() {
  Result<netlab::Namespace> a = netlab::Namespace::New();
  if (!a) return Fail(a.error());
  Result<netlab::Namespace> b = netlab::Namespace::New();
  if (!b) return Fail(b.error());
  auto p = std::make_unique<Path>(std::move(*a), std::move(*b));
  p->near_dev = "tapa";
  p->far_dev = "tapb";
  Result<std::unique_ptr<netlab::DelayLink>> d =
      netlab::DelayLink::New(p->near, p->near_dev, p->far, p->far_dev, 10);
  if (!d) return Fail(d.error());
  p->delay = std::move(*d);
  if (Error e = Addresses(*p)) return Fail(e);
  return p;
}

// A listener in the far namespace whose connections are accepted and closed at once.
class Listener {
 public:
  explicit Listener(const netlab::Namespace& ns) {
    {
      netlab::Enter in(ns);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0c000002);  // 12.0.0.2
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 256);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 50) <= 0) continue;  // looks at the stop request every 50 ms
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) ::close(c);
      }
    });
  }
  ~Listener() {
    accepter_.request_stop();
    accepter_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread accepter_;
};

struct Block {
  double mean_ms = 0;
  double cpu_s = 0;
  bool kernel = true;
  bool ok = false;
};

pingprobe::Env BenchEnv() {
  return pingprobe::Env{.guard = std::make_shared<AllowAll>(),
                        .resolver = net::DefaultResolver(),
                        .family = 4,
                        .interval = kInterval};
}

Block OurPing(const Path& p, long n) {
  netlab::Enter in(p.near);
  proto::PingParams params;
  params.host = std::string(kFar);
  params.count = n;
  params.interval_ms = 200;
  params.size_bytes = 56;
  const double cpu = SelfCPU();
  auto [rec, err] = pingprobe::Ping(ctx::Background(), BenchEnv(), params);
  Block b{.cpu_s = SelfCPU() - cpu};
  if (err || !rec) return b;
  b.mean_ms = rec->stats.avg_ms;
  b.kernel = rec->rx_clock == "kernel";
  b.ok = rec->stats.received == n;
  return b;
}

Block RefPing(const Path& p, long n) {
  std::array<int, 2> out{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return {};
  const pid_t pid = netlab::Spawn(p.near,
                                  {"/usr/bin/ping", "-n", "-q", "-c", std::to_string(n), "-i",
                                   "0.2", "-s", "56", std::string(kFar)},
                                  -1, out[1]);
  ::close(out[1]);
  std::string text;
  std::array<char, 4096> buf{};
  for (ssize_t got; (got = ::read(out[0], buf.data(), buf.size())) > 0;) {
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Block b{.cpu_s = CPUSeconds(ru)};
  // "rtt min/avg/max/mdev = 0.041/0.062/0.090/0.015 ms"
  const std::size_t at = text.find(" = ");
  double mn = 0, avg = 0;
  if (at != std::string::npos && std::sscanf(text.c_str() + at, " = %lf/%lf", &mn, &avg) == 2) {
    b.mean_ms = avg;
    b.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return b;
}

Block OurTCPing(const Path& p, int port, long n) {
  netlab::Enter in(p.near);
  proto::TCPingParams params;
  params.host = std::string(kFar);
  params.port = port;
  params.count = n;
  params.timeout_ms = 3000;
  const double cpu = SelfCPU();
  auto [rec, err] = pingprobe::TCPing(ctx::Background(), BenchEnv(), params);
  Block b{.cpu_s = SelfCPU() - cpu};
  if (err || !rec) return b;
  b.mean_ms = rec->stats.avg_ms;
  b.ok = rec->stats.received == n;
  return b;
}

// The reference: on one thread, every 200 ms, a non-blocking socket, connect, poll for the
// handshake; timed from before the socket is made to the end of the poll.
Block RefTCPing(const Path& p, int port, long n) {
  netlab::Enter in(p.near);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0c000002);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const double cpu = SelfCPU();
  const auto start = Steady::now();
  double sum_ms = 0;
  long good = 0;
  for (long i = 0; i < n; ++i) {
    ctx::Background().WaitUntil(start + i * kInterval);
    const auto t0 = Steady::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd pf{.fd = fd, .events = POLLOUT, .revents = 0};
      rc = ::poll(&pf, 1, 3000) == 1 ? 0 : -1;
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) rc = -1;
    }
    const auto t1 = Steady::now();
    ::close(fd);
    if (rc == 0) {
      sum_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
      ++good;
    }
  }
  Block b{.cpu_s = SelfCPU() - cpu};
  b.ok = good == n;
  b.mean_ms = good > 0 ? sum_ms / static_cast<double>(good) : 0;
  return b;
}

struct Totals {
  double ours_ms = 0, ref_ms = 0, ours_cpu = 0, ref_cpu = 0;
  long blocks = 0;
  bool kernel = true;

  void Add(const Block& ours, const Block& ref) {
    ours_ms += ours.mean_ms;
    ref_ms += ref.mean_ms;
    ours_cpu += ours.cpu_s;
    ref_cpu += ref.cpu_s;
    kernel = kernel && ours.kernel;
    ++blocks;
  }
};

void BM_PingFidelity(benchmark::State& state, bool delayed) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: namespaces, taps and raw sockets of its own");
    return;
  }
  for (const char* tool : {"/usr/bin/ping", "/usr/bin/vde_switch", "/usr/bin/wirefilter"}) {
    if (::access(tool, X_OK) != 0) {
      state.SkipWithError((std::string(tool) + " is missing: run scripts/setup").c_str());
      return;
    }
  }
  const char* env = std::getenv("VLM_PING_FIDELITY_BLOCKS");
  const long pairs = env ? std::max(1L, std::atol(env)) : 1;
  const long n = pairs >= 5 ? 20 : 10;

  Result<std::unique_ptr<Path>> path = delayed ? DelayPath() : PlainPath();
  if (!path) {
    state.SkipWithError(path.error().Message().c_str());
    return;
  }
  Listener listener((*path)->far);
  Totals ping, tcp;
  bool ok = true;
  for (auto _ : state) {
    for (long i = 0; i < pairs; ++i) {
      // The order alternates so that neither side always runs on a machine just woken up.
      const bool ours_first = i % 2 == 0;
      Block o, r;
      if (ours_first) {
        o = OurPing(**path, n);
        r = RefPing(**path, n);
      } else {
        r = RefPing(**path, n);
        o = OurPing(**path, n);
      }
      ok = ok && o.ok && r.ok;
      ping.Add(o, r);
      if (ours_first) {
        o = OurTCPing(**path, listener.Port(), n);
        r = RefTCPing(**path, listener.Port(), n);
      } else {
        r = RefTCPing(**path, listener.Port(), n);
        o = OurTCPing(**path, listener.Port(), n);
      }
      ok = ok && o.ok && r.ok;
      tcp.Add(o, r);
    }
  }
  if (!ok) state.SkipWithError("bench: a block lost probes or did not run");
  const double per = static_cast<double>(ping.blocks * n);
  auto mean = [](double sum, long k) { return k > 0 ? sum / static_cast<double>(k) : 0; };
  const double ping_ours = mean(ping.ours_ms, ping.blocks),
               ping_ref = mean(ping.ref_ms, ping.blocks);
  const double tcp_ours = mean(tcp.ours_ms, tcp.blocks), tcp_ref = mean(tcp.ref_ms, tcp.blocks);
  state.counters["probes_per_block"] = static_cast<double>(n);
  state.counters["ping_ours_ms"] = ping_ours;
  state.counters["ping_ref_ms"] = ping_ref;
  state.counters["ping_diff_us"] = (ping_ours - ping_ref) * 1000;
  state.counters["ping_diff_pct"] = ping_ref > 0 ? (ping_ours - ping_ref) / ping_ref * 100 : 0;
  state.counters["ping_kernel_clock"] = ping.kernel ? 1 : 0;
  state.counters["tcping_ours_ms"] = tcp_ours;
  state.counters["tcping_ref_ms"] = tcp_ref;
  state.counters["tcping_diff_us"] = (tcp_ours - tcp_ref) * 1000;
  state.counters["tcping_diff_pct"] = tcp_ref > 0 ? (tcp_ours - tcp_ref) / tcp_ref * 100 : 0;
  state.counters["ping_cpu_us_ours"] = ping.ours_cpu / per * 1e6;
  state.counters["ping_cpu_us_ref"] = ping.ref_cpu / per * 1e6;
  state.counters["ping_cpu_ratio"] = ping.ref_cpu > 0 ? ping.ours_cpu / ping.ref_cpu : 0;
  state.counters["tcping_cpu_us_ours"] = tcp.ours_cpu / per * 1e6;
  state.counters["tcping_cpu_us_ref"] = tcp.ref_cpu / per * 1e6;
  state.counters["tcping_cpu_ratio"] = tcp.ref_cpu > 0 ? tcp.ours_cpu / tcp.ref_cpu : 0;
}

BENCHMARK_CAPTURE(BM_PingFidelity, plain_veth, false)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_PingFidelity, delay_20ms, true)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
