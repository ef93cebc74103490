// The encrypted-DNS paths against dnsdist in front of unbound, in network namespaces the
// benchmark makes (unbound answers from local data only). The figures:
//  - BM_DoTVsKdig: across a 10 ms round trip (two namespaces through vde_switch and
//    wirefilter), the medians of 20 first queries (cold_ms: connection, handshake and exchange)
//    and of 20 queries on the open connection, beside kdig +tls +keepopen's first and second
//    query, interleaved task by task; ratios ours/kdig (target: at most 1.1 each).
//  - BM_DoTCPU: on loopback, process CPU time of a task's first query (with the handshake)
//    and of a reused query, beside the floor of a bare OpenSSL client (bench/bare_tls.h) doing
//    the same exchanges: connect, verified handshake, queries of a prebuilt message.
// They need root, unbound, dnsdist and kdig (the first vde_switch and wirefilter too); they
// skip otherwise.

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

#include "bench/bare_tls.h"
#include "bench/bench_util.h"
#include "bench/netpath.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/message.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

constexpr int kRounds = 20;

// The times a reference tool printed, one per exchange (kdig: "... in 1.2 ms").
std::vector<double> ToolMs(const std::string& cmd) {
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

// dnsdist (DoT on tls_port) in front of unbound, with the calling thread in
// a namespace of the rig's own for the rig's life. Plain: all on that namespace's 127.0.0.1.
// Delayed (the comparison with kdig): the servers on the far side of a SlowPath of 5 ms each
// way (vde_switch and wirefilter, about 10 ms a round trip), the thread on the near side.
struct Rig : benchutil::Place {
  tempdir::TempDir dir, dd_dir;
  std::optional<testcerts::LocalTLS> pki;
  std::vector<testpeers::Peer> peers;
  std::uint16_t port = 0;
  std::string ca_file;
  std::string error;

  explicit Rig(bool delayed = false) {
    if (::geteuid() != 0 || !testpeers::Executable(encdnslab::kUnbound) ||
        !testpeers::Executable(encdnslab::kDnsdist) || !testpeers::Executable("/usr/bin/kdig")) {
      error = "needs root, unbound, dnsdist and kdig";
      return;
    }
    if (Error e = Open(delayed, 5, [this] { return Start(); })) error = e.Message();
  }

  // unbound (plain DNS on the far side's loopback) and dnsdist on server before it.
  Error Start() {
    Result<testcerts::LocalTLS> p = testcerts::LocalTLS::New();
    if (!p) return p.error();
    pki.emplace(std::move(*p));
    Result<std::string> cert = dir.Write("leaf.pem", pki->leaf.ChainPEM());
    Result<std::string> key = dir.Write("leaf.key", pki->leaf.key.PrivatePEM());
    Result<std::string> ca = dir.Write("ca.pem", pki->ca.Certificate().PEM());
    if (!cert || !key || !ca) return errors::New("bench: cannot write the certificates");
    ca_file = *ca;
    const std::uint16_t dns_port = testpeers::FreePort();
    Result<testpeers::Peer> ub = encdnslab::StartUnbound(dir, {.dns_port = dns_port});
    if (!ub) return ub.error();
    peers.push_back(std::move(*ub));
    port = testpeers::FreePort();
    Result<testpeers::Peer> dd = encdnslab::StartDnsdist(
        dd_dir, {.address = server,
                 .tls_port = port,
                 .backend = "127.0.0.1:" + std::to_string(dns_port),
                 .cert_file = *cert,
                 .key_file = *key,
                 .acl = {"127.0.0.0/8", std::string(benchutil::SlowPath::kNear) + "/32"}});
    if (!dd) return dd.error();
    peers.push_back(std::move(*dd));
    return {};
  }

  // The environment of our tasks: the server alone is admitted, no name is resolved.
  encdnsprobe::Env Env() const {
    return encdnsprobe::Env{
        .guard = std::make_shared<benchutil::OnlyServer>(*netip::ParseAddr(server)),
        .resolver = std::make_shared<benchutil::NoNames>(),
        .root_cas = pki->roots};
  }

  encdnsprobe::Report Ask(long count) const {
    proto::DoTParams p;
    p.host = server;
    p.port = port;
    p.tls_name = "localhost";
    p.name = encdnslab::kName;
    p.type = "A";
    p.count = count;
    return encdnsprobe::DoT(ctx::Background(), Env(), p);
  }

  // kdig's own times of two queries on one TLS connection ("... in 1.2 ms" each).
  std::vector<double> Kdig() const {
    const std::string q = std::string(encdnslab::kName) + " A";
    const std::string cmd = "kdig @" + server + " -p " + std::to_string(port) +
                            " +tls +tls-ca=" + ca_file + " +tls-hostname=localhost +keepopen " +
                            "+noall +stats " + q + " " + q + " 2>/dev/null";
    return ToolMs(cmd);
  }
};

void BM_DoTVsKdig(benchmark::State& state) {
  Rig rig(/*delayed=*/true);
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  benchutil::FirstAndReusedVs(
      state, kRounds, [&] { return rig.Ask(2); }, [&] { return rig.Kdig(); }, "kdig");
}
BENCHMARK(BM_DoTVsKdig)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DoTCPU(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  proto::EncQuery q;
  q.name = encdnslab::kName;
  q.type = "A";
  Result<encdnsprobe::Query> query = encdnsprobe::NewQuery(q, 0);
  benchutil::BareTLS bare(rig.ca_file, "localhost", {"dot"});
  if (!query || !bare.Ok()) {
    state.SkipWithError("bench: cannot make the bare client");
    return;
  }
  // Targets: at most 2000 and 50.
  benchutil::FirstAndReusedCPUBeside(
      state, [&](long n) { return rig.Ask(n); },
      [&](long n) {
        return bare.Run(rig.server, rig.port, [&](SSL* ssl, int fd) {
          return benchutil::BareDoT(ssl, fd, query->wire, n);
        });
      });
}
BENCHMARK(BM_DoTCPU)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
