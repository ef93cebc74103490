// The DNS-over-TLS path against dnsdist in front of unbound, in a network namespace the
// benchmark makes (unbound answers from local data only). Two figures, each against a reference
// in the same run:
//  - BM_DoTVsKdig: the medians of our first query (cold_ms: connection, handshake and exchange)
//    and of a query on the open connection, beside kdig +tls +keepopen's first and second
//    query, interleaved task by task; ratios ours/kdig.
//  - BM_DoTCPU: process CPU time per task of two queries (the first with the handshake), and
//    per reused query from tasks of five.
// Both need root, unbound, dnsdist and kdig; they skip otherwise.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

using benchutil::CPUSeconds;
using benchutil::LoopbackOnly;
using benchutil::Median;

constexpr int kRounds = 20;

// dnsdist (DoT on port) in front of unbound on 127.0.0.1 of a namespace of its own, which the
// calling thread enters for the rig's life.
struct Rig {
  std::optional<netlab::Namespace> ns;
  std::unique_ptr<netlab::Enter> in;
  tempdir::TempDir dir, dd_dir;
  std::optional<testcerts::LocalTLS> pki;
  std::vector<testpeers::Peer> peers;
  std::uint16_t port = 0;
  std::string ca_file;
  std::string error;

  Rig() {
    if (::geteuid() != 0 || !testpeers::Executable(encdnslab::kUnbound) ||
        !testpeers::Executable(encdnslab::kDnsdist) || !testpeers::Executable("/usr/bin/kdig")) {
      error = "needs root, unbound, dnsdist and kdig";
      return;
    }
    Result<netlab::Namespace> n = netlab::Namespace::New();
    if (!n) {
      error = n.error().Message();
      return;
    }
    ns.emplace(std::move(*n));
    in = std::make_unique<netlab::Enter>(*ns);
    Result<testcerts::LocalTLS> p = testcerts::LocalTLS::New();
    if (!p) {
      error = p.error().Message();
      return;
    }
    pki.emplace(std::move(*p));
    Result<std::string> cert = dir.Write("leaf.pem", pki->leaf.ChainPEM());
    Result<std::string> key = dir.Write("leaf.key", pki->leaf.key.PrivatePEM());
    Result<std::string> ca = dir.Write("ca.pem", pki->ca.Certificate().PEM());
    if (!cert || !key || !ca) {
      error = "cannot write the certificates";
      return;
    }
    ca_file = *ca;
    const std::uint16_t dns_port = testpeers::FreePort();
    Result<testpeers::Peer> ub = encdnslab::StartUnbound(dir, {.dns_port = dns_port});
    if (!ub) {
      error = ub.error().Message();
      return;
    }
    peers.push_back(std::move(*ub));
    port = testpeers::FreePort();
    Result<testpeers::Peer> dd =
        encdnslab::StartDnsdist(dd_dir, {.tls_port = port,
                                         .backend = "127.0.0.1:" + std::to_string(dns_port),
                                         .cert_file = *cert,
                                         .key_file = *key});
    if (!dd) {
      error = dd.error().Message();
      return;
    }
    peers.push_back(std::move(*dd));
  }

  encdnsprobe::Report Ask(long count) const {
    encdnsprobe::Env env{.guard = std::make_shared<LoopbackOnly>(),
                         .resolver = std::make_shared<benchutil::NoNames>(),
                         .root_cas = pki->roots};
    proto::DoTParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.name = encdnslab::kName;
    p.type = "A";
    p.count = count;
    return encdnsprobe::DoT(ctx::Background(), env, p);
  }

  // kdig's own times of two queries on one TLS connection ("... in 1.2 ms" each).
  std::vector<double> Kdig() const {
    const std::string q = std::string(encdnslab::kName) + " A";
    const std::string cmd = "kdig @127.0.0.1 -p " + std::to_string(port) +
                            " +tls +tls-ca=" + ca_file + " +tls-hostname=localhost +keepopen " +
                            "+noall +stats " + q + " " + q + " 2>/dev/null";
    std::vector<double> ms;
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return ms;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      const char* at = std::strstr(line, ") in ");
      if (at != nullptr) ms.push_back(std::atof(at + 5));
    }
    ::pclose(f);
    return ms;
  }
};

void BM_DoTVsKdig(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  std::vector<double> cold, reused, kcold, kreused;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      encdnsprobe::Report rep = rig.Ask(2);
      if (rep.err || rep.record->queries.size() != 2) {
        state.SkipWithError(rep.err ? rep.err.Message().c_str() : "a query failed");
        return;
      }
      cold.push_back(rep.record->timing.cold_ms);
      reused.push_back(rep.record->queries[1].ms);
      std::vector<double> k = rig.Kdig();
      if (k.size() != 2) {
        state.SkipWithError("kdig printed no times");
        return;
      }
      kcold.push_back(k[0]);
      kreused.push_back(k[1]);
    }
  }
  state.counters["cold_ms"] = Median(cold);
  state.counters["reused_ms"] = Median(reused);
  state.counters["kdig_first_ms"] = Median(kcold);
  state.counters["kdig_second_ms"] = Median(kreused);
  state.counters["cold_ratio"] = Median(kcold) > 0 ? Median(cold) / Median(kcold) : 0;
  state.counters["reused_ratio"] = Median(kreused) > 0 ? Median(reused) / Median(kreused) : 0;
}
BENCHMARK(BM_DoTVsKdig)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DoTCPU(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  double with_handshake = 0, five = 0;
  long tasks = 0;
  for (auto _ : state) {
    double t0 = CPUSeconds();
    encdnsprobe::Report one = rig.Ask(1);
    double t1 = CPUSeconds();
    encdnsprobe::Report many = rig.Ask(5);
    double t2 = CPUSeconds();
    if (one.err || many.err) {
      state.SkipWithError((one.err ? one.err : many.err).Message().c_str());
      return;
    }
    with_handshake += t1 - t0;
    five += t2 - t1;
    ++tasks;
  }
  const double n = static_cast<double>(tasks);
  state.counters["cpu_us_first_query"] = with_handshake / n * 1e6;
  // Five queries cost one first query and four reused ones.
  state.counters["cpu_us_reused_query"] = (five - with_handshake) / n / 4 * 1e6;
}
BENCHMARK(BM_DoTCPU)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
