// The DNS-over-HTTPS path against dnsdist in front of unbound, in network namespaces the
// benchmark makes (unbound answers from local data only). Each figure beside a reference in the
// same run:
//  - BM_DoH2VsKdig: across a 10 ms round trip (two namespaces through vde_switch and
//    wirefilter), the medians of 20 first queries over HTTP/2 (cold_ms: connection, handshake
//    and exchange) and of 20 queries on the open connection, beside kdig +https +keepopen's
//    first and second query, interleaved task by task; ratios ours/kdig (target: at most 1.1).
//  - BM_DoH11VsCurl: the same over HTTP/1.1 with GET, beside curl fetching two URLs on one
//    connection (its time_total of each).
//  - BM_DoHCPU/<http_version>: on loopback, process CPU time of a task's first query (with the
//    handshake) and of a reused query, beside the floor of a bare OpenSSL client (with nghttp2
//    for HTTP/2; bench/bare_tls.h) doing the same exchanges: connect, verified handshake, POSTs
//    of a prebuilt query.
// They need root, unbound, dnsdist, kdig and curl (the first two vde_switch and wirefilter too);
// they skip otherwise.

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

// dnsdist (DoH on port, HTTP/1.1 and HTTP/2) in front of unbound, with the calling thread in a
// namespace of the rig's own for the rig's life. Plain: all on that namespace's 127.0.0.1.
// Delayed (the comparisons with kdig and curl): the servers on the far side of a SlowPath of
// 5 ms each way (about 10 ms a round trip), the thread on the near side.
struct Rig : benchutil::Place {
  tempdir::TempDir dir, dd_dir;
  std::optional<testcerts::LocalTLS> pki;
  std::vector<testpeers::Peer> peers;
  std::uint16_t port = 0;
  std::string ca_file;
  std::string error;

  explicit Rig(bool delayed = false) {
    if (::geteuid() != 0 || !testpeers::Executable(encdnslab::kUnbound) ||
        !testpeers::Executable(encdnslab::kDnsdist) || !testpeers::Executable("/usr/bin/kdig") ||
        !testpeers::Executable("/usr/bin/curl")) {
      error = "needs root, unbound, dnsdist, kdig and curl";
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
                 .https_port = port,
                 .backend = "127.0.0.1:" + std::to_string(dns_port),
                 .cert_file = *cert,
                 .key_file = *key,
                 .acl = {"127.0.0.0/8", std::string(benchutil::SlowPath::kNear) + "/32"}});
    if (!dd) return dd.error();
    peers.push_back(std::move(*dd));
    return {};
  }

  std::string URL() const { return "https://localhost:" + std::to_string(port) + "/dns-query"; }

  encdnsprobe::Report Ask(const std::string& version, const std::string& method, long count) const {
    // The server alone is admitted, no name is resolved.
    encdnsprobe::Env env{
        .guard = std::make_shared<benchutil::OnlyServer>(*netip::ParseAddr(server)),
        .resolver = std::make_shared<benchutil::NoNames>(),
        .root_cas = pki->roots};
    proto::DoHParams p;
    // The leaf names localhost, not the far address: the address comes from resolve_ip.
    p.url = URL();
    p.resolve_ip = server;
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
        "kdig @" + server + " -p " + std::to_string(port) + " +https +tls-ca=" + ca_file +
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
            ":" + server + " -H 'accept: application/dns-message' -o /dev/null -o /dev/null " +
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
  Rig rig(/*delayed=*/true);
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
  proto::EncQuery q;
  q.name = encdnslab::kName;
  q.type = "A";
  Result<encdnsprobe::Query> query = encdnsprobe::NewQuery(q, 0);
  const bool h2 = version == "2";
  benchutil::BareTLS bare(rig.ca_file, "localhost", {h2 ? "h2" : "http/1.1"});
  if (!query || !bare.Ok()) {
    state.SkipWithError("bench: cannot make the bare client");
    return;
  }
  const std::string authority = "localhost:" + std::to_string(rig.port);
  const std::string body(query->wire.begin(), query->wire.end());
  const std::string request = "POST /dns-query HTTP/1.1\r\nHost: " + authority +
                              "\r\nAccept: application/dns-message\r\n"
                              "Content-Type: application/dns-message\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Targets: at most 2000 and 100.
  benchutil::FirstAndReusedCPUBeside(
      state, [&](long n) { return rig.Ask(version, "post", n); },
      [&](long n) {
        return bare.Run(rig.server, rig.port, [&](SSL* ssl, int fd) {
          return h2 ? benchutil::BareH2(ssl, fd, authority, "/dns-query", query->wire, n)
                    : benchutil::BareH1(ssl, fd, request, n);
        });
      });
}
BENCHMARK_CAPTURE(BM_DoHCPU, h2, std::string("2"))->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DoHCPU, h1, std::string("1.1"))->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
