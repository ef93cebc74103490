// QUIC and HTTP/3 against gtlsserver (package ngtcp2-server) on 127.0.0.1, beside the reference
// of the same run, gtlsclient (package ngtcp2-client) to the same server.
//
// Handshake: our quic::Dial, start to return, against gtlsclient's own log stamps (milliseconds
// from its start) up to "QUIC handshake has completed". GET: a 1 KB file over a kept connection,
// from RoundTrip to the body's end, against gtlsclient's stamps from its request's first STREAM
// frame to the answer's FIN. Medians of 20 each; CPU is this process's per handshake and per
// request (the server is another process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/http3/http3.h"
#include "base/quic/udp_conn.h"
#include "bench/bench_util.h"
#include "testing/certs/local_tls.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::http3 {
namespace {

constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";
constexpr int kRounds = 20;

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Rig {
  tempdir::TempDir dir;
  testcerts::LocalTLS pki;
  std::optional<testpeers::Peer> server;
  std::uint16_t port = 0;

  // Null when a peer program is missing or the server would not start.
  static Rig* Get() {
    static Rig* rig = []() -> Rig* {
      if (!testpeers::Executable(kServer) || !testpeers::Executable(kClient)) return nullptr;
      auto* r = new Rig();
      Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
      if (!pki) return nullptr;
      r->pki = std::move(*pki);
      if (!r->dir.Write("key.pem", r->pki.leaf.key.PrivatePEM()) ||
          !r->dir.Write("cert.pem", r->pki.leaf.ChainPEM()) ||
          !std::filesystem::create_directory(r->dir.Path("htdocs")) ||
          !r->dir.Write("htdocs/1k", std::string(1024, 'x'))) {
        return nullptr;
      }
      r->port = testpeers::FreePort();
      Result<testpeers::Peer> p = testpeers::Peer::Start(
          {.argv = {kServer, "-q", "-d", r->dir.Path("htdocs"), "127.0.0.1",
                    std::to_string(r->port), r->dir.Path("key.pem"), r->dir.Path("cert.pem")},
           .stderr_file = r->dir.Path("server.log")});
      if (!p || p->WaitListening(testpeers::Proto::kUDP, testpeers::Loopback(r->port))) {
        return nullptr;
      }
      r->server = std::move(*p);
      return r;
    }();
    return rig;
  }

  Options Opts(quic::PacketConn& sock) {
    Options o;
    o.dial = [this, &sock](const ctx::Context& c, const quic::Config& qc) {
      tls::Config t;
      t.server_name = "localhost";
      t.alpn = {"h3"};
      t.roots = pki.roots;
      return quic::Dial(c, sock, testpeers::Loopback(port), t, qc);
    };
    return o;
  }

  http::Request OneK() const {
    return *http::NewRequest("GET", "https://localhost:" + std::to_string(port) + "/1k");
  }
};

// The reference's handshake and GET in milliseconds, from one run's log; nothing when it failed.
std::optional<std::pair<double, double>> Reference(Rig& rig) {
  std::string log = rig.dir.Path("client.log");
  Result<testpeers::Peer> p =
      testpeers::Peer::Start({.argv = {kClient, "--exit-on-all-streams-close", "--no-quic-dump",
                                       "--no-http-dump", "127.0.0.1", std::to_string(rig.port),
                                       "https://localhost:" + std::to_string(rig.port) + "/1k"},
                              .stderr_file = log,
                              .stdout_pipe = true});
  if (!p) return std::nullopt;
  if (!p->Wait(std::chrono::seconds(20))) return std::nullopt;
  std::string text = p->Stderr();
  static const std::regex stamp(R"(^I(\d{8}) )");
  double last = -1, handshake = -1, req = -1, end = -1;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    if (std::regex_search(line, m, stamp)) last = std::stod(m[1]);
    if (line.find("QUIC handshake has completed") != std::string::npos) handshake = last;
    if (req < 0 && line.find("frm tx") != std::string::npos &&
        line.find(" id=0x0 ") != std::string::npos) {
      req = last;
    }
    if (line.find("frm rx") != std::string::npos &&
        line.find(" id=0x0 fin=1") != std::string::npos) {
      end = last;
    }
  }
  if (handshake < 0 || req < 0 || end < 0) return std::nullopt;
  return std::make_pair(handshake, end - req);
}

void BM_HandshakeAndGet(benchmark::State& state) {
  Rig* rig = Rig::Get();
  if (rig == nullptr) {
    state.SkipWithError("gtlsserver or gtlsclient missing, or the server did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<double> hs, get, ref_hs, ref_get;
    double hs_cpu = 0, get_cpu = 0;
    for (int i = 0; i < kRounds; ++i) {
      Result<std::unique_ptr<quic::UDPConn>> sock = quic::UDPConn::Listen(testpeers::Loopback(0));
      if (!sock) {
        state.SkipWithError(sock.error().Message().c_str());
        return;
      }
      // A reused request: the first one dials and warms the connection.
      {
        Transport t(rig->Opts(**sock));
        Result<http::Response> warm = t.RoundTrip(ctx::Context(), rig->OneK());
        if (!warm || !warm->body.ReadAll()) {
          state.SkipWithError("first request failed");
          return;
        }
        double cpu1 = benchutil::CPUSeconds();
        Clock::time_point t1 = Clock::now();
        Result<http::Response> resp = t.RoundTrip(ctx::Context(), rig->OneK());
        if (!resp || !resp->body.ReadAll()) {
          state.SkipWithError("reused request failed");
          return;
        }
        get.push_back(Ms(Clock::now() - t1));
        get_cpu += benchutil::CPUSeconds() - cpu1;
      }
      // The handshake: Dial straight on a fresh socket.
      Result<std::unique_ptr<quic::UDPConn>> s2 = quic::UDPConn::Listen(testpeers::Loopback(0));
      if (!s2) {
        state.SkipWithError(s2.error().Message().c_str());
        return;
      }
      tls::Config tc;
      tc.server_name = "localhost";
      tc.alpn = {"h3"};
      tc.roots = rig->pki.roots;
      quic::Config h3c;
      h3c.peer_uni_streams = 3;
      double c0 = benchutil::CPUSeconds();
      Clock::time_point d0 = Clock::now();
      Result<std::shared_ptr<quic::Conn>> conn =
          quic::Dial(ctx::Context(), **s2, testpeers::Loopback(rig->port), tc, h3c);
      hs.push_back(Ms(Clock::now() - d0));
      hs_cpu += benchutil::CPUSeconds() - c0;
      if (!conn) {
        state.SkipWithError(conn.error().Message().c_str());
        return;
      }
      errors::Ignore((*conn)->Close(0x100, ""));
    }
    // The references run after ours: each starts by forking this process, whose pages then
    // fault once more on their next write, which would count as our CPU.
    for (int i = 0; i < kRounds; ++i) {
      std::optional<std::pair<double, double>> ref = Reference(*rig);
      if (!ref) {
        state.SkipWithError("gtlsclient failed or its log changed");
        return;
      }
      ref_hs.push_back(ref->first);
      ref_get.push_back(ref->second);
    }
    double h = benchutil::Median(hs), rh = benchutil::Median(ref_hs);
    double g = benchutil::Median(get), rg = benchutil::Median(ref_get);
    state.counters["handshake_ms"] = h;
    state.counters["ref_handshake_ms"] = rh;
    state.counters["handshake_ratio"] = rh > 0 ? h / rh : 0;
    state.counters["get_ms"] = g;
    state.counters["ref_get_ms"] = rg;
    // The reference's stamps are whole milliseconds: a ratio over 0 ms means nothing.
    state.counters["get_ratio"] = rg > 0 ? g / rg : 0;
    state.counters["cpu_ms_per_handshake"] = hs_cpu * 1000 / kRounds;
    state.counters["cpu_us_per_reused_get"] = get_cpu * 1e6 / kRounds;
  }
}
BENCHMARK(BM_HandshakeAndGet)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar::http3

BENCHMARK_MAIN();
