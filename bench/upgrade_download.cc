// The release download of the upgrader: a 64 MiB release from nginx on 127.0.0.1 over HTTP/1.1
// and HTTP/2, streamed to the bin directory and hashed in one pass, against curl fetching the
// same file from the same nginx in the same run and doing the same work after it (flush to disk,
// OpenSSL SHA-256 of the file), timed together. Each benchmark reports its throughput and the
// peak RSS growth of one download (peak reset through /proc/self/clear_refs, read from VmHWM);
// after the benchmarks one table gives the ratio to curl per protocol. Both run once with the bin
// directory on disk (/tmp, where the flush to disk costs what it costs on the host) and once in
// memory (/dev/shm, where it costs nothing and the network path alone decides).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/encoding.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "bench/bench_util.h"
#include "netguard/guard.h"
#include "runtime/upgrade/engine.h"
#include "testing/nginx/nginx.h"

namespace {

using namespace velmar;
using benchutil::LoopbackOnly;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSize = 64 << 20;

// Admits loopback only: the benchmark reaches nothing else.
// A directory for one benchmark under base, removed with its contents.
class Scratch {
 public:
  explicit Scratch(const std::string& base) {
    std::string tmpl = base + "/velmar-bench-XXXXXX";
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const char* Base(benchmark::State& state) { return state.range(1) == 1 ? "/dev/shm" : "/tmp"; }
std::string Key(benchmark::State& state, std::string_view who) {
  return fmt::format("{} {} {}", state.range(0) == 1 ? "h2" : "h1", Base(state), who);
}

struct Site {
  testnginx::Nginx nginx;
  std::string sha256;
};

Site& Nginx() {
  static std::unique_ptr<Site> site = [] {
    auto s = std::make_unique<Site>();
    std::string release(kSize, '\0');
    if (Error err = crypto::RandomBytes(
            std::span(reinterpret_cast<std::uint8_t*>(release.data()), release.size()))) {
      std::fprintf(stderr, "random: %s\n", err.Message().c_str());
      std::abort();
    }
    s->sha256 = crypto::HexEncode(crypto::SHA256Sum(release));
    std::string why = s->nginx.Start({.files = {{"dl/release", std::move(release)}}});
    if (!why.empty()) {
      std::fprintf(stderr, "nginx: %s\n", why.c_str());
      std::abort();
    }
    return s;
  }();
  return *site;
}

// Peak RSS tracking: after Reset the peak is the current RSS.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

long StatusKiB(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::map<std::string, double>& Throughput() {
  static std::map<std::string, double> t;
  return t;
}

void Report(benchmark::State& state, const std::string& key, double seconds, long peak_kib) {
  state.SetBytesProcessed(state.iterations() * kSize);
  double mbps = static_cast<double>(state.iterations() * kSize) / seconds / 1e6;
  state.counters["MB_per_s"] = mbps;
  if (peak_kib >= 0) state.counters["rss_growth_KiB"] = static_cast<double>(peak_kib);
  Throughput()[key] = mbps;
}

void BM_Download(benchmark::State& state) {
  bool h2 = state.range(0) == 1;
  Site& site = Nginx();
  Scratch bin(Base(state));
  http::Options ho;
  ho.tls.roots = site.nginx.Roots();
  ho.http2 = h2;
  ho.timeout = std::chrono::minutes(5);
  Result<std::shared_ptr<upgrade::Engine>> e =
      upgrade::New(upgrade::Options{.bin_dir = bin.Path(),
                                    .http = http::Client(ho),
                                    .allowed_origin = site.nginx.BaseURL(),
                                    .checker = std::make_shared<LoopbackOnly>()});
  if (!e) {
    state.SkipWithError(e.error().Message().c_str());
    return;
  }
  proto::Upgrade offer{.version = "9.9.9",
                       .url = site.nginx.BaseURL("/dl/release"),
                       .sha256 = site.sha256,
                       .size = kSize};
  // Once before measuring: TLS contexts, roots and the page cache of nginx's file.
  upgrade::Downloaded warm = (*e)->Download(ctx::Background(), offer);
  if (warm.err) {
    state.SkipWithError(warm.err.Message().c_str());
    return;
  }
  double seconds = 0;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(warm.path.c_str());
    ResetPeak();
    long base = StatusKiB("VmHWM:");
    state.ResumeTiming();
    auto start = Clock::now();
    upgrade::Downloaded d = (*e)->Download(ctx::Background(), offer);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (d.err) {
      state.SkipWithError(d.err.Message().c_str());
      break;
    }
    growth = std::max(growth, StatusKiB("VmHWM:") - base);
    state.ResumeTiming();
  }
  Report(state, Key(state, "velmar"), seconds, growth);
}

// curl into the same kind of directory, then the file flushed and hashed: the work Download does.
bool CurlOnce(const std::string& ca, const std::string& url, const std::string& out, bool h2,
              const std::string& want) {
  std::string cmd = fmt::format("curl -s --fail --noproxy '*' {} --cacert '{}' -o '{}' '{}'",
                                h2 ? "--http2" : "--http1.1", ca, out, url);
  if (std::system(cmd.c_str()) != 0) return false;
  int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  crypto::SHA256 sha;
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) {
      ok = ok && n == 0;
      break;
    }
    sha.Update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  close(fd);
  return ok && crypto::HexEncode(sha.Finish()) == want;
}

void BM_Curl(benchmark::State& state) {
  bool h2 = state.range(0) == 1;
  Site& site = Nginx();
  Scratch bin(Base(state));
  std::string out = bin.Path() + "/release";
  std::string url = site.nginx.BaseURL("/dl/release");
  if (!CurlOnce(site.nginx.CAFile(), url, out, h2, site.sha256)) {
    state.SkipWithError("curl failed (is curl installed?)");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(out.c_str());
    state.ResumeTiming();
    auto start = Clock::now();
    bool ok = CurlOnce(site.nginx.CAFile(), url, out, h2, site.sha256);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  Report(state, Key(state, "curl"), seconds, -1);
}

BENCHMARK(BM_Download)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"h2", "shm"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Curl)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"h2", "shm"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!velmar::testnginx::Installed()) {
    std::fprintf(stderr, "nginx is not installed (scripts/setup)\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::map<std::string, double>& t = Throughput();
  std::printf("\n%-18s %12s %12s %8s\n", "protocol, dir", "velmar MB/s", "curl MB/s", "ratio");
  for (const char* p : {"h1", "h2"}) {
    for (const char* dir : {"/tmp", "/dev/shm"}) {
      std::string key = fmt::format("{} {}", p, dir);
      auto own = t.find(key + " velmar");
      auto ref = t.find(key + " curl");
      if (own == t.end() || ref == t.end()) continue;
      std::printf("%-18s %12.1f %12.1f %8.2f\n", key.c_str(), own->second, ref->second,
                  own->second / ref->second);
    }
  }
  return 0;
}
