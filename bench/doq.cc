// DNS over QUIC against the DoQ test server (which hands each query to a local DNS server). The
// server runs in a child process, so that the process CPU time read here is the client's alone.
// Link (argument 1): the server across a 10 ms round trip (two namespaces through vde_switch and
// wirefilter), the client on the near side; loopback (0): both on one namespace's 127.0.0.1.
//  - BM_DoQLatency: medians of 20 tasks of two queries: the handshake (connect_ms), the first
//    query after it (first_query_ms: at most 1 RTT + 2 ms over the handshake's end) and the
//    query on the open connection (at most 1 RTT + 1 ms).
//  - BM_DoQCPU: process CPU time per task of one query (the handshake included), and per reused
//    query from the difference between tasks of 101 queries and of one (at most 200 us).
//  - BM_DatagramFloorCPU: the same path's cost without QUIC, TLS or DNS: a plain UDP socket
//    trading the datagrams a reused query trades (a 77-byte query; a 98-byte answer and, 300 us
//    later, a 39-byte credit update; a 41-byte acknowledgement), waiting in ppoll and reading
//    until EAGAIN as the transport does. Process CPU time per exchange: what the kernel and the
//    wake-ups cost before any protocol work. Argument 2 runs it on loopback with the thread
//    asleep 11 ms before each exchange, as long as it waits on the link: the cost of the
//    caches and the CPU that the wait lets go cold, without the link.
// Needs root (and for the link vde_switch and wirefilter); skips otherwise.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "base/net/socket.h"
#include "base/netip/sockaddr.h"
#include "bench/bench_util.h"
#include "bench/netpath.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "testing/certs/local_tls.h"
#include "testing/doqserver/doqserver.h"
#include "testing/fakedns/fakedns.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"

namespace velmar {
namespace {

using benchutil::Median;

constexpr int kRounds = 20;

// The server and its upstream in a child (on the far side) that serves until the pipe to it
// closes; the calling thread on the near side for the rig's life.
struct Rig : benchutil::Place {
  std::optional<testcerts::LocalTLS> pki;
  pid_t child = -1;
  int life = -1;  // the parent's end of the child's lifeline
  std::uint16_t port = 0;
  std::uint16_t floor_port = 0;  // the plain UDP peer of BM_DatagramFloorCPU
  std::string error;

  explicit Rig(bool delayed) {
    if (::geteuid() != 0) {
      error = "needs root";
      return;
    }
    Error e = Open(delayed, 5, [this] {
      Fork();
      return error.empty() ? Error() : errors::New(error);
    });
    if (e) error = e.Message();
  }

  void Fork() {
    Result<testcerts::LocalTLS> p = testcerts::LocalTLS::New();
    if (!p) {
      error = p.error().Message();
      return;
    }
    pki.emplace(std::move(*p));
    int ports[2], lifeline[2];
    if (::pipe(ports) != 0 || ::pipe(lifeline) != 0) {
      error = "pipe failed";
      return;
    }
    child = ::fork();
    if (child == 0) {
      ::close(ports[0]);
      ::close(lifeline[1]);
      Serve(ports[1], lifeline[0]);
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(lifeline[0]);
    life = lifeline[1];
    if (child < 0 || ::read(ports[0], &port, sizeof port) != sizeof port || port == 0 ||
        ::read(ports[0], &floor_port, sizeof floor_port) != sizeof floor_port) {
      error = "the DoQ server did not start";
    }
    ::close(ports[0]);
  }

  ~Rig() {
    if (life >= 0) ::close(life);
    if (child > 0) ::waitpid(child, nullptr, 0);
  }

  void Serve(int port_out, int lifeline) const {
    auto dns = fakedns::Server::Start([](const fakedns::Query& q) {
      return fakedns::Send(fakedns::Reply(q, {.answer = {"doq.zz. 60 IN A 192.0.2.53"}}));
    });
    std::unique_ptr<doqserver::Server> srv;
    if (dns) {
      auto s = doqserver::Server::Start({.listen = netip::AddrPort(*netip::ParseAddr(server), 0),
                                         .upstream = (*dns)->Addr(),
                                         .cert_pem = pki->leaf.ChainPEM(),
                                         .key_pem = pki->leaf.key.PrivatePEM()});
      if (s) srv = std::move(*s);
    }
    std::uint16_t p = srv ? srv->Addr().Port() : 0;
    net::Socket peer = FloorPeer();
    Result<netip::AddrPort> floor_addr = peer.LocalAddr();
    std::uint16_t fp = floor_addr ? floor_addr->Port() : 0;
    if (::write(port_out, &p, sizeof p) != sizeof p) return;
    if (::write(port_out, &fp, sizeof fp) != sizeof fp) return;
    if (fp != 0) {
      // Answers each 77-byte query as the DoQ server does: the answer, then the stream credit.
      std::thread([udp = peer.Release()] {
        std::uint8_t buf[2048] = {};
        for (;;) {
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) return;
          if (n != 77) continue;
          ::sendto(udp, buf, 98, 0, reinterpret_cast<sockaddr*>(&from), len);
          ::usleep(300);
          ::sendto(udp, buf, 39, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }).detach();
    }
    char c;
    while (::read(lifeline, &c, 1) > 0) {
    }
  }

  // The server's address with port; 0 when it does not convert.
  socklen_t ServerAddr(std::uint16_t port, sockaddr_storage* sa) const {
    Result<netip::Addr> a = netip::ParseAddr(server);
    Result<socklen_t> len = a ? netip::ToSockaddr(netip::AddrPort(*a, port), sa) : Fail(a.error());
    return len ? *len : 0;
  }

  // A UDP socket bound to the server's address; invalid when it cannot be made.
  net::Socket FloorPeer() const {
    sockaddr_storage sa{};
    const socklen_t len = ServerAddr(0, &sa);
    if (len == 0) return {};
    net::Socket s(::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.IsValid() || ::bind(s.FD(), reinterpret_cast<sockaddr*>(&sa), len) != 0) return {};
    return s;
  }

  // n exchanges with the floor peer, as BM_DatagramFloorCPU describes, each after `idle`
  // asleep; false on any failure.
  bool Trade(int n, std::chrono::microseconds idle) const {
    sockaddr_storage sa{};
    const socklen_t len = ServerAddr(floor_port, &sa);
    if (len == 0 || floor_port == 0) return false;
    int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool ok = true;
    std::uint8_t out[77] = {}, in[2048];
    for (int i = 0; i < n && ok; ++i) {
      if (idle.count() > 0) std::this_thread::sleep_for(idle);
      ok = ::sendto(fd, out, 77, 0, reinterpret_cast<sockaddr*>(&sa), len) == 77;
      int got = 0;
      while (ok && got < 2) {
        pollfd p{fd, POLLIN, 0};
        timespec limit{5, 0};
        if (::ppoll(&p, 1, &limit, nullptr) != 1) {
          ok = false;
          break;
        }
        while (::recvfrom(fd, in, sizeof in, MSG_DONTWAIT, nullptr, nullptr) > 0) ++got;
      }
      ok = ok && ::sendto(fd, out, 41, 0, reinterpret_cast<sockaddr*>(&sa), len) == 41;
    }
    ::close(fd);
    return ok;
  }

  // The link's round trip as ping's average over 20 echoes from the near side, in ms; 0 without
  // the link or ping. The query targets are in round trips: this is the one they mean.
  double RTT() const {
    if (!path || !testpeers::Executable("/usr/bin/ping")) return 0;
    const std::string cmd = "/usr/bin/ping -n -q -c 20 -i 0.05 " + server + " 2>/dev/null";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return 0;
    double avg = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const char* at = std::strstr(line, " = ");
      double min = 0;
      if (at != nullptr && std::sscanf(at + 3, "%lf/%lf", &min, &avg) != 2) avg = 0;
    }
    ::pclose(f);
    return avg;
  }

  encdnsprobe::Report Ask(long count) const {
    encdnsprobe::Env env{
        .guard = std::make_shared<benchutil::OnlyServer>(*netip::ParseAddr(server)),
        .resolver = std::make_shared<benchutil::NoNames>(),
        .root_cas = pki->roots};
    proto::DoTParams p;
    p.host = server;
    p.tls_name = "localhost";  // the certificate names localhost and 127.0.0.1, not the far address
    p.port = port;
    p.name = "doq.zz";
    p.type = "A";
    p.count = count;
    return encdnsprobe::DoQ(ctx::Background(), env, p);
  }
};

void BM_DoQLatency(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> handshake, first, reused;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      encdnsprobe::Report rep = rig.Ask(2);
      if (rep.err || rep.record->queries.size() != 2 || rep.record->queries[1].ms < 0) {
        state.SkipWithError(rep.err ? rep.err.Message().c_str() : "a query failed");
        return;
      }
      handshake.push_back(rep.record->timing.connect_ms);
      first.push_back(rep.record->timing.first_query_ms);
      reused.push_back(rep.record->queries[1].ms);
    }
  }
  state.counters["rtt_ms"] = rig.RTT();
  state.counters["handshake_ms"] = Median(handshake);
  state.counters["first_query_ms"] = Median(first);
  state.counters["reused_ms"] = Median(reused);
}
BENCHMARK(BM_DoQLatency)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DoQCPU(benchmark::State& state) {
  Rig rig(state.range(0) != 0);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  benchutil::FirstAndReusedCPU(state, [&](long n) { return rig.Ask(n); });
}
BENCHMARK(BM_DoQCPU)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DatagramFloorCPU(benchmark::State& state) {
  Rig rig(state.range(0) == 1);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  constexpr int kExchanges = 50;
  const std::chrono::microseconds idle(state.range(0) == 2 ? 11000 : 0);
  std::vector<double> per;
  for (auto _ : state) {
    double t0 = benchutil::CPUSeconds();
    if (!rig.Trade(kExchanges, idle)) {
      state.SkipWithError("the floor peer did not answer");
      return;
    }
    per.push_back((benchutil::CPUSeconds() - t0) / kExchanges);
  }
  state.counters["cpu_us_per_exchange"] = Median(per) * 1e6;
}
BENCHMARK(BM_DatagramFloorCPU)
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
