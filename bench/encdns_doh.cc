// The DNS-over-HTTPS path against dnsdist in front of unbound, in a network namespace the
// benchmark makes (unbound answers from local data only). Each figure beside a reference in the
// same run:
//  - BM_DoH2VsKdig: the medians of our first query over HTTP/2 (cold_ms: connection, handshake
//    and exchange) and of a query on the open connection, beside kdig +https +keepopen's first
//    and second query, interleaved task by task; ratios ours/kdig.
//  - BM_DoH11VsCurl: the same over HTTP/1.1 with GET, beside curl fetching two URLs on one
//    connection (its time_total of each).
//  - BM_DoHCPU/<http_version>: process CPU time per task of one query (with the handshake), and
//    per reused query from tasks of five.
// They need root, unbound, dnsdist, kdig and curl; they skip otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "bench/bench_util.h"
#include "probe/encdnsprobe/encdnsprobe.h"
#include "probe/encdnsprobe/message.h"
#include "testing/certs/local_tls.h"
#include "testing/encdnslab/encdnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

using benchutil::LoopbackOnly;

constexpr int kRounds = 20;

// Reads the numbers a command prints after each occurrence of mark.
std::vector<double> NumbersAfter(const std::string& cmd, const char* mark) {
  std::vector<double> out;
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    const char* at = std::strstr(line, mark);
    if (at != nullptr) out.push_back(std::atof(at + std::strlen(mark)));
  }
  ::pclose(f);
  return out;
}

// dnsdist (DoH on port, HTTP/1.1 and HTTP/2) in front of unbound on 127.0.0.1 of a namespace of
// its own, which the calling thread enters for the rig's life.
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
        !testpeers::Executable(encdnslab::kDnsdist) || !testpeers::Executable("/usr/bin/kdig") ||
        !testpeers::Executable("/usr/bin/curl")) {
      error = "needs root, unbound, dnsdist, kdig and curl";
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
        encdnslab::StartDnsdist(dd_dir, {.https_port = port,
                                         .backend = "127.0.0.1:" + std::to_string(dns_port),
                                         .cert_file = *cert,
                                         .key_file = *key});
    if (!dd) {
      error = dd.error().Message();
      return;
    }
    peers.push_back(std::move(*dd));
  }

  std::string URL() const { return "https://localhost:" + std::to_string(port) + "/dns-query"; }

  encdnsprobe::Report Ask(const std::string& version, const std::string& method, long count) const {
    auto resolver = std::make_shared<benchutil::NoNames>();
    encdnsprobe::Env env{
        .guard = std::make_shared<LoopbackOnly>(), .resolver = resolver, .root_cas = pki->roots};
    proto::DoHParams p;
    p.url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
    p.method = method;
    p.http_version = version;
    p.name = encdnslab::kName;
    p.type = "A";
    p.count = count;
    return encdnsprobe::DoH(ctx::Background(), env, p);
  }

  // kdig's own times of two queries on one HTTP/2 connection ("... in 1.2 ms" each).
  std::vector<double> Kdig() const {
    const std::string q = std::string(encdnslab::kName) + " A";
    return NumbersAfter(
        "kdig @127.0.0.1 -p " + std::to_string(port) + " +https +tls-ca=" + ca_file +
            " +tls-hostname=localhost +keepopen +noall +stats " + q + " " + q + " 2>/dev/null",
        ") in ");
  }

  // curl's time_total of two GETs on one HTTP/1.1 connection, in milliseconds.
  std::vector<double> Curl() const {
    proto::EncQuery q;
    q.name = encdnslab::kName;
    q.type = "A";
    Result<encdnsprobe::Query> query = encdnsprobe::NewQuery(q, 0);
    if (!query) return {};
    const std::string url = URL() + "?dns=" + crypto::Base64RawURLEncode(query->wire);
    std::vector<double> s = NumbersAfter(
        "curl -s --http1.1 --cacert " + ca_file + " --resolve localhost:" + std::to_string(port) +
            ":127.0.0.1 -H 'accept: application/dns-message' -o /dev/null -o /dev/null " +
            "-w 'total=%{time_total}\\n' '" + url + "' '" + url + "'",
        "total=");
    for (double& v : s) v *= 1000;
    return s;
  }
};

// Runs kRounds tasks of two queries with ours and the reference interleaved, and reports the
// medians and ratios.
template <class Reference>
void Compare(benchmark::State& state, const std::string& version, const std::string& method,
             Reference reference, const char* name) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  benchutil::FirstAndReusedVs(
      state, kRounds, [&] { return rig.Ask(version, method, 2); }, [&] { return reference(rig); },
      name);
}

void BM_DoH2VsKdig(benchmark::State& state) {
  Compare(
      state, "2", "post", [](const Rig& r) { return r.Kdig(); }, "kdig");
}
BENCHMARK(BM_DoH2VsKdig)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DoH11VsCurl(benchmark::State& state) {
  Compare(
      state, "1.1", "get", [](const Rig& r) { return r.Curl(); }, "curl");
}
BENCHMARK(BM_DoH11VsCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DoHCPU(benchmark::State& state, const std::string& version) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  benchutil::FirstAndReusedCPU(state, [&](long n) { return rig.Ask(version, "post", n); });
}
BENCHMARK_CAPTURE(BM_DoHCPU, h2, std::string("2"))->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DoHCPU, h1, std::string("1.1"))->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
