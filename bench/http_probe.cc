// The http task kind against curl on the same path, in a network namespace the benchmark makes,
// with nginx serving 100 KiB over TLS 1.3 (P-256 certificate; HTTP/2 and HTTP/1.1) and in the
// clear (HTTP/2 by prior knowledge). Figures, each beside its reference in the same run:
//  - BM_HTTPVsCurl/<mode>: 200 probes and 200 curl runs, alternating, on the same URL; the
//    median of each phase (connect, tls, ttfb, total) of both, and ours/curl's for the total.
//    curl's phases are differences of its cumulative times.
//  - BM_HTTPProbeCPU: thread CPU time of Run per HTTPS HTTP/2 probe of 100 KiB, and what a
//    4 MiB body (capped at 2 MiB) adds beside the time SHA-256 takes over 2 MiB.
// Needs root (for the namespace) and nginx; skips otherwise. The target is an address literal,
// so name resolution is not compared.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "bench/bench_util.h"
#include "probe/httpprobe/httpprobe.h"
#include "testing/netlab/netlab.h"
#include "testing/nginx/nginx.h"

namespace velmar {
namespace {

using benchutil::CPUSeconds;
using benchutil::LoopbackOnly;
using benchutil::Median;
using benchutil::NoNames;

std::string Body(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// nginx over TLS and in the clear, inside a namespace the calling thread enters for the rig's
// life (curl, started from this thread, runs there too).
struct Rig {
  std::optional<netlab::Namespace> ns;
  std::unique_ptr<netlab::Enter> in;
  testnginx::Nginx tls, plain;
  httpprobe::Env env;
  std::string error;

  Rig() {
    if (::geteuid() != 0 || !testnginx::Installed() || ::access("/usr/bin/curl", X_OK) != 0) {
      error = "needs root, nginx and curl";
      return;
    }
    Result<netlab::Namespace> n = netlab::Namespace::New();
    if (!n) {
      error = n.error().Message();
      return;
    }
    ns.emplace(std::move(*n));
    in = std::make_unique<netlab::Enter>(*ns);
    std::vector<std::pair<std::string, std::string>> files = {{"100k.bin", Body(100 * 1024)},
                                                              {"4m.bin", Body(4 << 20)}};
    error = tls.Start({.files = files});
    if (error.empty()) error = plain.Start({.files = files, .tls = false, .http2 = true});
    env.guard = std::make_shared<LoopbackOnly>();
    env.resolver = std::make_shared<NoNames>();
    env.root_cas = tls.Roots();
  }
};

struct Phases {
  double connect = 0, tls = 0, ttfb = 0, total = 0;
};

// One curl run: its cumulative times turned into phases (milliseconds); nullopt on failure.
std::optional<Phases> Curl(const Rig& rig, const std::string& url, const char* flag) {
  std::string cmd = fmt::format(
      "curl -s -o /dev/null --cacert {} {} -w '%{{time_namelookup}} %{{time_connect}} "
      "%{{time_appconnect}} %{{time_starttransfer}} %{{time_total}}' {}",
      rig.tls.CAFile(), flag, url);
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  double dns = 0, conn = 0, app = 0, start = 0, total = 0;
  int got = std::fscanf(f, "%lf %lf %lf %lf %lf", &dns, &conn, &app, &start, &total);
  if (::pclose(f) != 0 || got != 5) return std::nullopt;
  double ready = app > 0 ? app : conn;
  return Phases{.connect = (conn - dns) * 1e3,
                .tls = app > 0 ? (app - conn) * 1e3 : 0,
                .ttfb = (start - ready) * 1e3,
                .total = total * 1e3};
}

struct Mode {
  const char* name;
  bool tls;
  const char* version;
  const char* curl_flag;
};
constexpr Mode kModes[] = {
    {"h2_tls", true, "2", "--http2"},
    {"h1_tls", true, "1.1", "--http1.1"},
    {"h2_prior_knowledge", false, "2", "--http2-prior-knowledge"},
};

proto::HTTPParams Params(std::string url, std::string version) {
  proto::HTTPParams p;
  p.url = std::move(url);
  p.method = "GET";
  p.http_version = std::move(version);
  p.timeout_ms = 30000;
  return p;
}

void BM_HTTPVsCurl(benchmark::State& state) {
  const Mode& mode = kModes[state.range(0)];
  state.SetLabel(mode.name);
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string url = (mode.tls ? rig.tls : rig.plain).BaseURL("/100k.bin");
  std::vector<double> oc, ot, of, oa, cc, ct, cf, ca;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      httpprobe::Report rep = httpprobe::Run(ctx::Background(), rig.env, Params(url, mode.version));
      if (rep.err || !rep.record) {
        state.SkipWithError(rep.err.Message().c_str());
        return;
      }
      const proto::HTTPTiming& t = rep.record->timing;
      oc.push_back(t.connect_ms);
      ot.push_back(t.tls_ms);
      of.push_back(t.ttfb_ms);
      oa.push_back(t.total_ms);
      std::optional<Phases> p = Curl(rig, url, mode.curl_flag);
      if (!p) {
        state.SkipWithError("curl failed");
        return;
      }
      cc.push_back(p->connect);
      ct.push_back(p->tls);
      cf.push_back(p->ttfb);
      ca.push_back(p->total);
    }
  }
  state.counters["ours_connect_ms"] = Median(oc);
  state.counters["curl_connect_ms"] = Median(cc);
  state.counters["ours_tls_ms"] = Median(ot);
  state.counters["curl_tls_ms"] = Median(ct);
  state.counters["ours_ttfb_ms"] = Median(of);
  state.counters["curl_ttfb_ms"] = Median(cf);
  state.counters["ours_total_ms"] = Median(oa);
  state.counters["curl_total_ms"] = Median(ca);
  state.counters["total_ratio"] = Median(ca) > 0 ? Median(oa) / Median(ca) : 0;
}
BENCHMARK(BM_HTTPVsCurl)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HTTPProbeCPU(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string small = rig.tls.BaseURL("/100k.bin");
  const std::string big = rig.tls.BaseURL("/4m.bin");
  const std::string two_mib = Body(2 << 20);
  // The first probe of a process loads and parses the system roots and builds the TLS
  // context, once for all later ones: not a cost per probe.
  for (const std::string* url : {&small, &big}) {
    if (httpprobe::Report rep = httpprobe::Run(ctx::Background(), rig.env, Params(*url, "2"));
        rep.err) {
      state.SkipWithError(rep.err.Message().c_str());
      return;
    }
  }
  double cpu_small = 0, cpu_big = 0, cpu_sha = 0;
  for (auto _ : state) {
    for (const auto& [url, sum] : {std::pair{&small, &cpu_small}, {&big, &cpu_big}}) {
      double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
      httpprobe::Report rep = httpprobe::Run(ctx::Background(), rig.env, Params(*url, "2"));
      *sum += CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
      if (rep.err) {
        state.SkipWithError(rep.err.Message().c_str());
        return;
      }
    }
    double t0 = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    crypto::SHA256Digest d = crypto::SHA256Sum(two_mib);
    benchmark::DoNotOptimize(d);
    cpu_sha += CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_ms_100k_h2_tls"] = cpu_small / n * 1e3;
  state.counters["cpu_ms_added_by_4m"] = (cpu_big - cpu_small) / n * 1e3;
  state.counters["cpu_ms_sha256_2m"] = cpu_sha / n * 1e3;
  state.counters["added_over_sha"] = cpu_sha > 0 ? (cpu_big - cpu_small) / cpu_sha : 0;
}
BENCHMARK(BM_HTTPProbeCPU)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
