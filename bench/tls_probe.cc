// The tls kind against `openssl s_server` on 127.0.0.1 (a P-256 leaf from the bench's own CA,
// TLS 1.0 to 1.3 at security level 0): whole tasks (main handshake and three version checks),
// and per version one connect + handshake + close as the kind makes them, alone and in
// alternation with the reference, `openssl s_time -new` with verification against the bench CA.
//
// The reference reports wall milliseconds per handshake (s_time's count over the seconds this
// bench timed it, less its start; s_time itself prints whole seconds) and its own user-CPU
// milliseconds per handshake, beside ours.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <string>

#include "base/net/dial.h"
#include "bench/bench_util.h"
#include "netguard/rules.h"
#include "probe/tlsprobe/tlsprobe.h"
#include "probe/tlsx/tlsx.h"
#include "testing/certs/certs.h"
#include "testing/peers/peers.h"
#include "testing/peers/tls_peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::tlsprobe {
namespace {

using namespace std::chrono_literals;

class AllowLoopback final : public netguard::Checker {
 public:
  Error Check(const netip::Addr& addr) const override {
    return addr.IsLoopback() ? Error() : netguard::Blocked("", addr, "bench");
  }
};

// The CA, its files and the server, made once for the whole run.
struct Rig {
  tempdir::TempDir dir;
  std::string ca_file;
  tls::Roots roots;
  std::unique_ptr<testpeers::SServer> server;

  static Rig& Get() {
    static Rig* rig = [] {
      auto* r = new Rig();
      Result<testcerts::CA> ca = testcerts::CA::New("Velmar Bench CA");
      Result<testcerts::Issued> leaf =
          ca ? ca->Issue(testcerts::Localhost()) : Result<testcerts::Issued>(Fail(ca.error()));
      if (!leaf) std::abort();
      Result<std::string> cert = r->dir.Write("cert.pem", leaf->cert.PEM());
      Result<std::string> key = r->dir.Write("key.pem", leaf->key.PrivatePEM());
      Result<std::string> ca_file = r->dir.Write("ca.pem", ca->Certificate().PEM());
      if (!cert || !key || !ca_file || r->roots.AddPEM(ca->Certificate().PEM())) std::abort();
      r->ca_file = *ca_file;
      r->server = std::make_unique<testpeers::SServer>(
          std::vector<std::string>{"-cert", *cert, "-key", *key, "-www", "-min_protocol", "TLSv1",
                                   "-max_protocol", "TLSv1.3", "-cipher", "ALL:@SECLEVEL=0"},
          r->dir.Path("s_server.log"));
      if (r->server->Port() == 0) std::abort();
      Warm();
      return r;
    }();
    return *rig;
  }
};

const std::map<int, std::pair<tls::Version, std::string>>& Versions() {
  static const std::map<int, std::pair<tls::Version, std::string>> v = {
      {13, {tls::Version::kTLS13, "-tls1_3"}},
      {12, {tls::Version::kTLS12, "-tls1_2"}},
      {11, {tls::Version::kTLS11, "-tls1_1"}},
      {10, {tls::Version::kTLS10, "-tls1"}},
  };
  return v;
}

void BM_TLSTask(benchmark::State& state) {
  Rig& rig = Rig::Get();
  Env env{.guard = std::make_shared<AllowLoopback>(),
          .resolver = std::make_shared<benchutil::NoNames>(),
          .family = 0,
          .root_cas = rig.roots};
  proto::TLSParams p;
  p.host = "127.0.0.1";
  p.port = rig.server->Port();
  for (auto _ : state) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Report rep = Run(c, env, p);
    if (rep.err || !rep.record || rep.record->versions.size() != 4) {
      state.SkipWithError(rep.err ? rep.err.Message().c_str() : "bench: short record");
      break;
    }
  }
}
BENCHMARK(BM_TLSTask)->Unit(benchmark::kMillisecond);

// This process's user and system CPU time so far, in milliseconds (who = RUSAGE_CHILDREN: of the
// children reaped so far): s_time reports user seconds only, so ours is given the same way beside
// the total.
std::pair<double, double> CPUms(int who = RUSAGE_SELF) {
  rusage u{};
  ::getrusage(who, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime), ms(u.ru_stime)};
}

// The 1-minute load average, for the figures' context.
double Load1() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

// Connect, handshake with the kind's settings and the chain check of its main handshake (s_time
// verifies too), close.
Error OneHandshake(const Rig& rig, tls::Version v) {
  static const net::Dialer dialer;
  const netip::AddrPort ap(*netip::ParseAddr("127.0.0.1"), rig.server->Port());
  auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
  Result<net::Socket> sock = dialer.Dial(c, "tcp", ap);
  if (!sock) return sock.error();
  tls::Config cfg = HandshakeConfig(v, v);
  cfg.verify_name = "127.0.0.1";
  Error verify_err;
  cfg.verify_callback = [&](const tls::ConnState& s) {
    verify_err = tlsx::Verify(s, "127.0.0.1", rig.roots);
    return Error();
  };
  Result<tls::Conn> conn = tls::Client(c, std::move(*sock), cfg);
  if (!conn) return conn.error();
  if (verify_err) return verify_err;
  errors::Ignore(conn->Close(c));
  return Error();
}

void BM_Handshake(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const tls::Version v = Versions().at(static_cast<int>(state.range(0))).first;
  const auto [user0, sys0] = CPUms();
  for (auto _ : state) {
    if (Error err = OneHandshake(rig, v)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  const auto [user1, sys1] = CPUms();
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["user_cpu_ms_per_handshake"] = (user1 - user0) / n;
    state.counters["sys_cpu_ms_per_handshake"] = (sys1 - sys0) / n;
  }
}
BENCHMARK(BM_Handshake)->Arg(13)->Arg(12)->Arg(11)->Arg(10)->Unit(benchmark::kMicrosecond);

// A loopback TCP port bound and never listened on: a connect to it is refused, and no other
// process can take it meanwhile (a port found free could be some other server's by then).
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;

  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() {
    if (fd >= 0) ::close(fd);
  }
};

// One run of the reference, `openssl s_time -connect 127.0.0.1:port -new <flag> -verify 2 -CAfile
// <bench CA> -time <seconds>`, timed here (s_time prints whole wall seconds only).
struct STimeRun {
  Error err;
  double connections = 0;
  double user_rate = 0;  // its own connections per user-CPU second
  double wall_s = 0;
  double child_user_ms = 0, child_sys_ms = 0;  // the whole process's, from its reaping
};

// VELMAR_BENCH_STIME_CIPHERS replaces s_time's suite list, to see what the suite the server picks
// from each client's order costs.
std::string STimeCiphers() {
  const char* v = std::getenv("VELMAR_BENCH_STIME_CIPHERS");
  return v && *v ? v : "ALL:@SECLEVEL=0";
}

STimeRun RunSTime(const Rig& rig, std::uint16_t port, const std::string& flag, int seconds) {
  STimeRun r;
  const auto [cu0, cs0] = CPUms(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  Result<testpeers::Peer> peer = testpeers::Peer::Start(
      {.argv = {"openssl", "s_time", "-connect", fmt::format("127.0.0.1:{}", port), "-new", flag,
                "-verify", "2", "-CAfile", rig.ca_file, "-cipher", STimeCiphers(), "-time",
                std::to_string(seconds)},
       .stderr_file = rig.dir.Path("s_time.log"),
       .stdout_pipe = true});
  if (!peer) {
    r.err = peer.error();
    return r;
  }
  // "N connections in Xs; R connections/user sec, ..." is its first summary line (X: user CPU).
  static const std::regex kLine(R"((\d+) connections in [\d.]+s; ([\d.]+) connections/user sec)");
  while (std::optional<std::string> line = peer->ReadLine(60s)) {
    std::smatch m;
    if (std::regex_search(*line, m, kLine)) {
      r.connections = std::stod(m[1]);
      r.user_rate = std::stod(m[2]);
    }
  }
  if (!peer->Wait(60s)) r.err = errors::New("bench: s_time did not end");
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto [cu1, cs1] = CPUms(RUSAGE_CHILDREN);
  r.child_user_ms = cu1 - cu0;
  r.child_sys_ms = cs1 - cs0;
  return r;
}

// Ours against the reference under the same load: the machine's load drifts over seconds, so the
// two run in alternation rather than one after the other. A round is half our block, one s_time
// of -time 1 (1 to 2 s: it stops on the first whole second after its time), the other half; the
// halves last about as long as s_time does (ten handshakes were at the mercy of one burst of the
// scheduler). A round's ratio is our mean handshake over s_time's (s_time gives a count only, no
// per-handshake times, so means on both sides), and the figure is the median of the rounds'
// ratios: the halves on either side cancel a steady drift, and the median drops the rounds a
// burst of load hit on one side only. Medians of each side over the rounds come out beside it,
// but their ratio would pair figures from different rounds.
//
// s_time's wall includes starting the process and loading the CA; that is measured each round by
// the same command against a closed port of ours (it ends at its first connect) and its median is
// taken off every run's wall, which makes the ratio stricter, not looser.
//
// VELMAR_BENCH_ROUNDS (default 10: the reference's 10 s of s_time), VELMAR_BENCH_BLOCK (our
// fewest handshakes per round, default 20: 200 in all) and VELMAR_BENCH_HALF_MS (the shortest
// half, default 500) set the amounts.
void BM_VersusSTime(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const auto& [v, flag] = Versions().at(static_cast<int>(state.range(0)));
  const int rounds = EnvInt("VELMAR_BENCH_ROUNDS", 10);
  const int block = EnvInt("VELMAR_BENCH_BLOCK", 20);
  const double half_s = EnvInt("VELMAR_BENCH_HALF_MS", 500) / 1000.0;
  const ClosedPort closed;
  if (closed.port == 0) {
    state.SkipWithError("bench: no port to hold closed");
    return;
  }
  const double load0 = Load1();
  std::vector<double> ours_ms, ref_ms, startup_ms, wall_s, counts, ratios, cpu_ratios;
  double ours_user = 0, ours_sys = 0, ours_n = 0;
  double ref_n = 0, ref_user_s = 0, ref_child_user = 0, ref_child_sys = 0;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) {
      double ours_s = 0, ours_round = 0, ours_round_user = 0;
      // At least n handshakes and at least half_s seconds of them.
      auto ours_half = [&](int n) {
        const auto [u0, s0] = CPUms();
        const auto t0 = std::chrono::steady_clock::now();
        double took = 0;
        int k = 0;
        for (; k < n || took < half_s; ++k) {
          if (Error err = OneHandshake(rig, v)) return err;
          took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        ours_s += took;
        ours_round += k;
        const auto [u1, s1] = CPUms();
        ours_user += u1 - u0;
        ours_round_user += u1 - u0;
        ours_sys += s1 - s0;
        ours_n += k;
        return Error();
      };
      Error err = ours_half(block / 2);
      STimeRun start = err ? STimeRun{} : RunSTime(rig, closed.port, flag, 1);
      STimeRun run = err ? STimeRun{} : RunSTime(rig, rig.server->Port(), flag, 1);
      if (!err) err = run.err;
      if (!err && run.connections <= 0) err = errors::New("bench: s_time made no connection");
      if (!err) err = ours_half(block - block / 2);
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
      ours_ms.push_back(1000 * ours_s / ours_round);
      startup_ms.push_back(1000 * start.wall_s);
      wall_s.push_back(run.wall_s);
      counts.push_back(run.connections);
      ref_n += run.connections;
      ref_user_s += run.user_rate > 0 ? run.connections / run.user_rate : 0;
      if (run.user_rate > 0) {
        cpu_ratios.push_back(ours_round_user / ours_round * run.user_rate / 1000);
      }
      ref_child_user += run.child_user_ms;
      ref_child_sys += run.child_sys_ms;
    }
    const double startup_s = benchutil::Median(startup_ms) / 1000;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      ref_ms.push_back(1000 * std::max(wall_s[i] - startup_s, 0.0) / counts[i]);
      ratios.push_back(ours_ms[i] / ref_ms[i]);
    }
    state.SetIterationTime(std::accumulate(wall_s.begin(), wall_s.end(), 0.0));
  }
  state.counters["ratio"] = benchutil::Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["ms_per_handshake"] = benchutil::Median(ours_ms);
  state.counters["ref_ms_per_handshake"] = benchutil::Median(ref_ms);
  state.counters["ref_startup_ms"] = benchutil::Median(startup_ms);
  state.counters["handshakes"] = ours_n;
  state.counters["ref_handshakes"] = ref_n;
  state.counters["user_cpu_ms_per_handshake"] = ours_user / ours_n;
  state.counters["sys_cpu_ms_per_handshake"] = ours_sys / ours_n;
  // s_time's own figure (user CPU of its timed loop), and its whole process's from its reaping.
  state.counters["ref_user_cpu_ms_per_handshake"] = 1000 * ref_user_s / ref_n;
  state.counters["ref_proc_user_cpu_ms_per_handshake"] = ref_child_user / ref_n;
  state.counters["ref_proc_sys_cpu_ms_per_handshake"] = ref_child_sys / ref_n;
  // The same pairing for user CPU, which the scheduler's bursts disturb far less than the wall.
  state.counters["user_cpu_ratio"] = benchutil::Median(cpu_ratios);
  state.counters["load1_start"] = load0;
  state.counters["load1_end"] = Load1();
}
BENCHMARK(BM_VersusSTime)
    ->Arg(13)
    ->Arg(12)
    ->Arg(11)
    ->Arg(10)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar::tlsprobe

BENCHMARK_MAIN();
