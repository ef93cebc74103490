// The http task kind against curl on the same path, in a network and mount namespace the
// benchmark makes: dnsmasq on 127.0.0.1:53 answers bench.velmar.test, a bind-mounted resolv.conf
// names it, and nginx serves 100 KiB over TLS 1.3 (P-256 certificate; HTTP/2 and HTTP/1.1) and in
// the clear (HTTP/2 by prior knowledge). Both clients look the name up. Figures, each beside its
// reference in the same run:
//  - BM_HTTPVsCurl/<mode>: 200 probes and 200 curl runs, alternating, on the same URL; the
//    median of each phase (dns, connect, tls, ttfb, total) of both, and ours/curl's for the
//    total. curl's phases are differences of its cumulative times.
//  - BM_HTTPProbeCPU: thread CPU time of Run per HTTPS HTTP/2 probe of 100 KiB (by name, and by
//    address literal without the lookup), and what a 4 MiB body (capped at 2 MiB) adds beside the
//    time SHA-256 takes over 2 MiB.
// Needs root (for the namespaces), nginx, dnsmasq and curl; skips otherwise.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/net/resolver.h"
#include "bench/bench_util.h"
#include "probe/httpprobe/httpprobe.h"
#include "testing/dnslab/dnslab.h"
#include "testing/netlab/netlab.h"
#include "testing/nginx/nginx.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

using benchutil::CPUSeconds;
using benchutil::LoopbackOnly;
using benchutil::Median;

constexpr const char* kName = "bench.velmar.test";

std::string Body(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// The calling thread in a mount namespace of its own (private: nothing mounted in it reaches the
// machine's), with files bind-mounted over the resolver's configuration. Threads and children it
// starts afterwards (curl, the peers' helpers) share it. There is no way back for a thread whose
// helpers share its filesystem attributes, so it is a thread of the rig's own (WithRig).
std::string PrivateMounts(const tempdir::TempDir& dir) {
  auto fail = [](const std::string& what) {
    return fmt::format("bench: {}: {}", what, ::strerror(errno));
  };
  // A mount namespace is the thread's own only with its own filesystem attributes.
  if (::unshare(CLONE_NEWNS | CLONE_FS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private /");
  // Names go to dnsmasq only; the hosts file and DNS are all curl's C library may use (no
  // resolver daemon reached through a socket file, which would lead out of the namespace).
  for (const auto& [name, text] :
       {std::pair{"resolv.conf", "nameserver 127.0.0.1\noptions attempts:1\n"},
        std::pair{"nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n"}}) {
    Result<std::string> file = dir.Write(name, text);
    if (!file) return file.error().Message();
    const std::string target = fmt::format("/etc/{}", name);
    if (::mount(file->c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return fail("bind " + target);
    }
  }
  return "";
}

// nginx over TLS and in the clear and dnsmasq for their name, inside namespaces the calling
// thread enters for the rig's life (curl, started from this thread, runs there too).
struct Rig {
  tempdir::TempDir dir;
  std::optional<netlab::Namespace> ns;
  std::unique_ptr<netlab::Enter> in;
  std::optional<testpeers::Peer> dns;
  testnginx::Nginx tls, plain;
  httpprobe::Env env;
  std::string error;

  Rig() {
    if (::geteuid() != 0 || !testnginx::Installed() || ::access("/usr/bin/curl", X_OK) != 0 ||
        ::access("/usr/sbin/dnsmasq", X_OK) != 0) {
      error = "needs root, nginx, dnsmasq and curl";
      return;
    }
    Result<netlab::Namespace> n = netlab::Namespace::New();
    if (!n) {
      error = n.error().Message();
      return;
    }
    ns.emplace(std::move(*n));
    in = std::make_unique<netlab::Enter>(*ns);
    if (in->Err()) {
      error = in->Err().Message();
      return;
    }
    error = PrivateMounts(dir);
    if (!error.empty()) return;
    Result<testpeers::Peer> d = dnslab::StartDnsmasq(
        *ns, "127.0.0.1", {fmt::format("{},127.0.0.1", kName)}, dir.Path("dnsmasq.log"));
    if (!d) {
      error = d.error().Message();
      return;
    }
    dns.emplace(std::move(*d));
    std::vector<std::pair<std::string, std::string>> files = {{"100k.bin", Body(100 * 1024)},
                                                              {"4m.bin", Body(4 << 20)}};
    testcerts::CertOptions cert = testcerts::Localhost();
    cert.dns_names.emplace_back(kName);
    error = tls.Start({.files = files, .cert = cert});
    if (error.empty()) error = plain.Start({.files = files, .tls = false, .http2 = true});
    env.guard = std::make_shared<LoopbackOnly>();
    env.resolver = std::make_shared<net::SystemResolver>();
    env.root_cas = tls.Roots();
  }

  // The URL of path on the server by the bench's name.
  std::string URL(const testnginx::Nginx& server, std::string_view path) const {
    return fmt::format("{}://{}:{}{}", &server == &tls ? "https" : "http", kName, server.Port(),
                       path);
  }
};

// Runs body with a rig, on a thread that lives as long as the rig (see PrivateMounts).
template <class F>
void WithRig(benchmark::State& state, F body) {
  std::jthread t([&] {
    Rig rig;
    if (!rig.error.empty()) {
      state.SkipWithError(rig.error.c_str());
      return;
    }
    body(rig);
  });
}

struct Phases {
  double dns = 0, connect = 0, tls = 0, ttfb = 0, total = 0;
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
  return Phases{.dns = dns * 1e3,
                .connect = (conn - dns) * 1e3,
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
  WithRig(state, [&](Rig& rig) {
    const std::string url = rig.URL(mode.tls ? rig.tls : rig.plain, "/100k.bin");
    std::vector<double> od, oc, ot, of, oa, cd, cc, ct, cf, ca;
    for (auto _ : state) {
      for (int i = 0; i < 200; ++i) {
        httpprobe::Report rep =
            httpprobe::Run(ctx::Background(), rig.env, Params(url, mode.version));
        if (rep.err || !rep.record) {
          state.SkipWithError(rep.err.Message().c_str());
          return;
        }
        const proto::HTTPTiming& t = rep.record->timing;
        od.push_back(t.dns_ms);
        oc.push_back(t.connect_ms);
        ot.push_back(t.tls_ms);
        of.push_back(t.ttfb_ms);
        oa.push_back(t.total_ms);
        std::optional<Phases> p = Curl(rig, url, mode.curl_flag);
        if (!p) {
          state.SkipWithError("curl failed");
          return;
        }
        cd.push_back(p->dns);
        cc.push_back(p->connect);
        ct.push_back(p->tls);
        cf.push_back(p->ttfb);
        ca.push_back(p->total);
      }
    }
    state.counters["ours_dns_ms"] = Median(od);
    state.counters["curl_dns_ms"] = Median(cd);
    state.counters["ours_connect_ms"] = Median(oc);
    state.counters["curl_connect_ms"] = Median(cc);
    state.counters["ours_tls_ms"] = Median(ot);
    state.counters["curl_tls_ms"] = Median(ct);
    state.counters["ours_ttfb_ms"] = Median(of);
    state.counters["curl_ttfb_ms"] = Median(cf);
    state.counters["ours_total_ms"] = Median(oa);
    state.counters["curl_total_ms"] = Median(ca);
    state.counters["total_ratio"] = Median(ca) > 0 ? Median(oa) / Median(ca) : 0;
  });
}
BENCHMARK(BM_HTTPVsCurl)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HTTPProbeCPU(benchmark::State& state) {
  WithRig(state, [&](Rig& rig) {
    const std::string small = rig.URL(rig.tls, "/100k.bin");
    const std::string literal = rig.tls.BaseURL("/100k.bin");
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
    double cpu_small = 0, cpu_literal = 0, cpu_big = 0, cpu_sha = 0;
    for (auto _ : state) {
      for (const auto& [url, sum] :
           {std::pair{&small, &cpu_small}, {&literal, &cpu_literal}, {&big, &cpu_big}}) {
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
    state.counters["cpu_ms_100k_h2_tls_by_ip"] = cpu_literal / n * 1e3;
    state.counters["cpu_ms_added_by_4m"] = (cpu_big - cpu_literal) / n * 1e3;
    state.counters["cpu_ms_sha256_2m"] = cpu_sha / n * 1e3;
    state.counters["added_over_sha"] = cpu_sha > 0 ? (cpu_big - cpu_literal) / cpu_sha : 0;
  });
}
BENCHMARK(BM_HTTPProbeCPU)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
