// The tls kind against `openssl s_server` on 127.0.0.1 (a P-256 leaf from the bench's own CA,
// TLS 1.0 to 1.3 at security level 0): whole tasks (main handshake and three version checks),
// and per version one connect + handshake + close as the kind makes them, beside the reference
// of the same run, `openssl s_time -new` with verification against the bench CA.
//
// The reference reports wall milliseconds per handshake (s_time's count over the seconds this
// bench timed it; s_time itself prints whole seconds) and its own user-CPU milliseconds per
// handshake. VELMAR_BENCH_STIME_SECONDS sets s_time's -time (default 2; 10 for figures).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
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

// This process's user and system CPU time so far, in milliseconds: s_time reports user seconds
// only, so ours is given the same way beside the total.
std::pair<double, double> CPUms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms(u.ru_utime), ms(u.ru_stime)};
}

// Connect, handshake with the kind's settings and the chain check of its main handshake (s_time
// verifies too), close.
void BM_Handshake(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const tls::Version v = Versions().at(static_cast<int>(state.range(0))).first;
  const netip::AddrPort ap(*netip::ParseAddr("127.0.0.1"), rig.server->Port());
  net::Dialer dialer;
  const auto [user0, sys0] = CPUms();
  for (auto _ : state) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 20s);
    Result<net::Socket> sock = dialer.Dial(c, "tcp", ap);
    if (!sock) {
      state.SkipWithError(sock.error().Message().c_str());
      break;
    }
    tls::Config cfg = HandshakeConfig(v, v);
    cfg.verify_name = "127.0.0.1";
    Error verify_err;
    cfg.verify_callback = [&](const tls::ConnState& s) {
      verify_err = tlsx::Verify(s, "127.0.0.1", rig.roots);
      return Error();
    };
    Result<tls::Conn> conn = tls::Client(c, std::move(*sock), cfg);
    if (!conn || verify_err) {
      state.SkipWithError(!conn ? conn.error().Message().c_str() : verify_err.Message().c_str());
      break;
    }
    errors::Ignore(conn->Close(c));
  }
  const auto [user1, sys1] = CPUms();
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["user_cpu_ms_per_handshake"] = (user1 - user0) / n;
    state.counters["sys_cpu_ms_per_handshake"] = (sys1 - sys0) / n;
  }
}
BENCHMARK(BM_Handshake)->Arg(13)->Arg(12)->Arg(11)->Arg(10)->Unit(benchmark::kMicrosecond);

// The reference: s_time's full handshakes over the same path.
void BM_STimeReference(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const std::string& flag = Versions().at(static_cast<int>(state.range(0))).second;
  const char* env_seconds = std::getenv("VELMAR_BENCH_STIME_SECONDS");
  const std::string seconds = env_seconds && *env_seconds ? env_seconds : "2";
  double connections = 0, wall_s = 0, user_rate = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<testpeers::Peer> peer = testpeers::Peer::Start(
        {.argv = {"openssl", "s_time", "-connect", fmt::format("127.0.0.1:{}", rig.server->Port()),
                  "-new", flag, "-verify", "2", "-CAfile", rig.ca_file, "-cipher",
                  "ALL:@SECLEVEL=0", "-time", seconds},
         .stdout_pipe = true});
    if (!peer) {
      state.SkipWithError(peer.error().Message().c_str());
      break;
    }
    // "N connections in Xs; R connections/user sec, ..." is its first summary line.
    static const std::regex kLine(R"((\d+) connections in [\d.]+s; ([\d.]+) connections/user sec)");
    while (std::optional<std::string> line = peer->ReadLine(60s)) {
      std::smatch m;
      if (std::regex_search(*line, m, kLine)) {
        connections = std::stod(m[1]);
        user_rate = std::stod(m[2]);
      }
    }
    peer->Wait(60s);
    wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall_s);
  }
  if (connections > 0) {
    state.counters["ref_wall_ms_per_handshake"] = 1000 * wall_s / connections;
    state.counters["ref_user_cpu_ms_per_handshake"] = user_rate > 0 ? 1000 / user_rate : 0;
    state.counters["ref_handshakes"] = connections;
  }
}
BENCHMARK(BM_STimeReference)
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
