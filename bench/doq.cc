// DNS over QUIC against the DoQ test server (which hands each query to a local DNS server). The
// server runs in a child process, so that the process CPU time read here is the client's alone.
// Link (argument 1): the server across a 10 ms round trip (two namespaces through vde_switch and
// wirefilter), the client on the near side; loopback (0): both on one namespace's 127.0.0.1.
//  - BM_DoQLatency: medians of 20 tasks of two queries: the handshake (connect_ms), the first
//    query after it (first_query_ms: at most 1 RTT + 2 ms over the handshake's end) and the
//    query on the open connection (at most 1 RTT + 1 ms).
//  - BM_DoQCPU: process CPU time per task of one query (the handshake included), and per reused
//    query from the difference between tasks of 101 queries and of one (at most 200 us).
// Needs root (and for the link vde_switch and wirefilter); skips otherwise.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    if (child < 0 || ::read(ports[0], &port, sizeof port) != sizeof port || port == 0) {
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
    if (::write(port_out, &p, sizeof p) != sizeof p) return;
    char c;
    while (::read(lifeline, &c, 1) > 0) {
    }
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

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
