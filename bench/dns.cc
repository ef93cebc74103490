// The DNS query path. Three figures, each against a reference in the same run:
//  - BM_DNSReply300: converting a 300-record reply (our Unpack and Records, which stops at 256)
//    over ldns's own unpack plus 256 ldns_rr2str calls on the same bytes; ratio ours/ldns.
//  - BM_DNSQueryCPU: process CPU time per Query against unbound on loopback with one A answer,
//    beside the same count of bare queries (the system calls alone) as the kernel's floor.
//  - BM_DNSVsKdig: the median time_ms of our queries beside kdig's on the same unbound,
//    interleaved query by query (kdig prints tenths of a millisecond).
//  - BM_DNSVsKdigDelayed: the same with unbound in a second namespace behind a DelayLink
//    (wirefilter -d 2, about 4 ms a round trip); ratio of the medians ours/kdig.
// unbound runs in network namespaces the benchmark makes, with the root zone static, so it
// has nothing to recurse to. The last three need root and unbound (the delayed one vde_switch
// and wirefilter too); they skip otherwise.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/netpath.h"
#include "probe/dnsprobe/dnsprobe.h"
#include "probe/dnsprobe/message.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

using benchutil::CPUSeconds;
using benchutil::Median;

std::vector<std::uint8_t> Reply300() {
  ldns_pkt* p = ldns_pkt_new();
  ldns_pkt_set_qr(p, true);
  ldns_rr* q = nullptr;
  ldns_rr_new_question_frm_str(&q, "many.zz. IN A", nullptr, nullptr);
  ldns_pkt_push_rr(p, LDNS_SECTION_QUESTION, q);
  for (int i = 0; i < 300; ++i) {
    ldns_rr* rr = nullptr;
    std::string text =
        "many.zz. 60 IN A 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
    ldns_pkt_push_rr(p, LDNS_SECTION_ANSWER, rr);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_pkt2wire(&wire, p, &size);
  std::vector<std::uint8_t> out(wire, wire + size);
  std::free(wire);
  ldns_pkt_free(p);
  return out;
}

void BM_DNSReply300(benchmark::State& state) {
  std::vector<std::uint8_t> wire = Reply300();
  double ours = 0, ref = 0;
  for (auto _ : state) {
    double t0 = CPUSeconds();
    Result<dnsprobe::Packet> p = dnsprobe::Unpack(wire);
    std::vector<proto::DNSRecord> recs = dnsprobe::Records(ldns_pkt_answer(p->get()));
    benchmark::DoNotOptimize(recs.data());
    double t1 = CPUSeconds();
    ldns_pkt* raw = nullptr;
    ldns_wire2pkt(&raw, wire.data(), wire.size());
    for (std::size_t i = 0; i < 256; ++i) {
      char* s = ldns_rr2str(ldns_rr_list_rr(ldns_pkt_answer(raw), i));
      benchmark::DoNotOptimize(s);
      std::free(s);
    }
    ldns_pkt_free(raw);
    double t2 = CPUSeconds();
    ours += t1 - t0;
    ref += t2 - t1;
  }
  state.counters["ours_us"] = ours / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ldns_us"] = ref / static_cast<double>(state.iterations()) * 1e6;
  state.counters["ratio"] = ref > 0 ? ours / ref : 0;
}
BENCHMARK(BM_DNSReply300)->Unit(benchmark::kMicrosecond);

// unbound's configuration: one A record, answered on addr:port, nothing to recurse to.
std::string UnboundConf(const tempdir::TempDir& dir, std::string_view addr, std::uint16_t port) {
  return "server:\n  port: " + std::to_string(port) + "\n  interface: " + std::string(addr) +
         "\n  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir.Path() +
         "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n"
         "  num-threads: 1\n  module-config: \"iterator\"\n  do-ip6: no\n"
         "  local-zone: \".\" static\n  local-zone: \"zz.\" static\n"
         "  local-data: \"a.zz. 60 IN A 192.0.2.1\"\n";
}

// unbound with one A record, and the calling thread in a namespace of the rig's own for the
// rig's life. Plain: unbound on that namespace's 127.0.0.1. Delayed: unbound on the far side
// of a SlowPath of 2 ms each way (about 4 ms a round trip), the thread on the near side.
struct Rig : benchutil::Place {
  tempdir::TempDir dir;
  std::optional<testpeers::Peer> unbound;
  std::uint16_t port = 0;
  std::string error;

  explicit Rig(bool delayed = false) {
    if (::geteuid() != 0 || ::access("/usr/sbin/unbound", X_OK) != 0) {
      error = "needs root and unbound";
      return;
    }
    port = testpeers::FreePort();
    Error e = Open(delayed, 2, [this]() -> Error {
      Result<std::string> conf = dir.Write("unbound.conf", UnboundConf(dir, server, port));
      if (!conf) return conf.error();
      Result<testpeers::Peer> p = testpeers::Peer::Start(
          {.argv = {"/usr/sbin/unbound", "-d", "-c", *conf}, .stderr_file = dir.Path("ub.log")});
      if (!p) return p.error();
      unbound.emplace(std::move(*p));
      return unbound->WaitListening(testpeers::Proto::kUDP,
                                    netip::AddrPort(*netip::ParseAddr(server), port));
    });
    if (e) error = e.Message();
  }
};

// One query's parameters and environment, made once: building them is not the query's cost.
struct Asker {
  dnsprobe::Env env;
  proto::DNSParams p;

  explicit Asker(const Rig& rig)
      : env{.guard = std::make_shared<benchutil::OnlyServer>(*netip::ParseAddr(rig.server))} {
    p.name = "a.zz";
    p.type = "A";
    p.transport = "udp";
    p.resolver = rig.server + ":" + std::to_string(rig.port);
  }
  dnsprobe::Outcome<proto::DNSResult> operator()() const {
    return dnsprobe::Query(ctx::Background(), env, p);
  }
};

// The kernel's share of one query, as a bare loop of system calls does it: a fresh socket with
// receive stamps, connect, send, one wait and receive, close. False when no answer came.
bool BareQuery(const sockaddr_in& to, std::span<const std::uint8_t> wire) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS_NEW, &one, sizeof one);
  std::uint8_t buf[dnsprobe::kUDPSize];
  alignas(cmsghdr) std::uint8_t control[128];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, wire.data(), wire.size(), 0) == static_cast<ssize_t>(wire.size());
  while (ok && ::recvmsg(fd, &msg, 0) < 0) {
    pollfd p{fd, POLLIN, 0};
    ok = (errno == EAGAIN || errno == EINTR) && ::poll(&p, 1, 5000) == 1;
  }
  ::close(fd);
  return ok;
}

// The process's user CPU time in seconds (the kernel's share left out).
double UserSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6;
}

void BM_DNSQueryCPU(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  Asker ask(rig);
  Result<dnsprobe::Packet> q = dnsprobe::NewQuery("a.zz.", LDNS_RR_TYPE_A, true);
  Result<std::vector<std::uint8_t>> wire = q ? dnsprobe::Pack(q->get()) : Fail(q.error());
  if (!wire) {
    state.SkipWithError(wire.error().Message().c_str());
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rig.port);
  ::inet_pton(AF_INET, rig.server.c_str(), &to.sin_addr);
  // Blocks of our queries, each followed by as many bare ones on the same unbound (the floor),
  // so that both meet the same load. The clocks are read once a block: reading the process's
  // CPU time is a system call that walks every thread, a cost of its own beside a query's.
  constexpr int kBlock = 64;
  double ours = 0, ours_user = 0, bare = 0, bare_user = 0;
  std::int64_t bare_count = 0;
  int in_block = 0;
  double t = CPUSeconds(), u = UserSeconds();
  auto lap = [&](double& cpu, double& user) {
    double t1 = CPUSeconds(), u1 = UserSeconds();
    cpu += t1 - t;
    user += u1 - u;
    t = t1;
    u = u1;
  };
  for (auto _ : state) {
    dnsprobe::Outcome<proto::DNSResult> o = ask();
    if (o.err) {
      state.SkipWithError(o.err.Message().c_str());
      return;
    }
    if (++in_block < kBlock) continue;
    in_block = 0;
    lap(ours, ours_user);
    for (int i = 0; i < kBlock; ++i) {
      if (!BareQuery(to, *wire)) {
        state.SkipWithError("a bare query got no answer");
        return;
      }
    }
    bare_count += kBlock;
    lap(bare, bare_user);
  }
  lap(ours, ours_user);
  const double n = static_cast<double>(state.iterations());
  const double nb = static_cast<double>(std::max<std::int64_t>(bare_count, 1));
  ours /= n;
  ours_user /= n;
  bare /= nb;
  bare_user /= nb;
  // Target: cpu_us_per_query at most 40.
  state.counters["cpu_us_per_query"] = ours * 1e6;
  state.counters["bare_cpu_us_per_query"] = bare * 1e6;
  state.counters["ours_minus_bare_us"] = (ours - bare) * 1e6;
  // The same split into user time (ours to cut) and the rest (the kernel's).
  state.counters["user_us_per_query"] = ours_user * 1e6;
  state.counters["bare_user_us_per_query"] = bare_user * 1e6;
}
BENCHMARK(BM_DNSQueryCPU)->Unit(benchmark::kMicrosecond);

// kdig's own time of one query ("... in 0.1 ms"); negative when it printed none.
double KdigMs(const Rig& rig) {
  std::string cmd = "kdig @" + rig.server + " -p " + std::to_string(rig.port) +
                    " +notcp +noall +stats a.zz A 2>/dev/null";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char line[512];
  double ms = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* in = std::strstr(line, ") in ");
    if (in != nullptr) ms = std::atof(in + 5);
  }
  ::pclose(f);
  return ms;
}

// 200 queries of ours and of kdig's, interleaved; the medians of both.
void VsKdig(benchmark::State& state, bool delayed) {
  Rig rig(delayed);
  if (!rig.error.empty() || ::access("/usr/bin/kdig", X_OK) != 0) {
    state.SkipWithError(rig.error.empty() ? "needs kdig" : rig.error.c_str());
    return;
  }
  Asker ask(rig);
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      dnsprobe::Outcome<proto::DNSResult> o = ask();
      if (!o.err) ours.push_back(o.record->time_ms);
      double k = KdigMs(rig);
      if (k >= 0) theirs.push_back(k);
    }
  }
  double a = Median(ours), b = Median(theirs);
  state.counters["ours_ms"] = a;
  state.counters["kdig_ms"] = b;
  state.counters["answered"] = static_cast<double>(ours.size());
  if (delayed) {
    // Target: 0.95..1.05.
    state.counters["ratio"] = b > 0 ? a / b : 0;
  } else {
    // kdig prints tenths of a millisecond. Target: at most 0.1.
    state.counters["ours_minus_kdig_ms"] = a - b;
  }
}

void BM_DNSVsKdig(benchmark::State& state) { VsKdig(state, false); }
BENCHMARK(BM_DNSVsKdig)->Iterations(1)->Unit(benchmark::kMillisecond);

// Behind wirefilter -d 2, where kdig's tenths are fine enough for a ratio.
void BM_DNSVsKdigDelayed(benchmark::State& state) { VsKdig(state, true); }
BENCHMARK(BM_DNSVsKdigDelayed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
