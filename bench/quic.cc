// QUIC and HTTP/3 against gtlsserver (package ngtcp2-server) across a 10 ms round trip (two
// namespaces through vde_switch and wirefilter: the server on the far side, our client and the
// reference on the near one), beside the reference of the same run, gtlsclient (package
// ngtcp2-client) to the same server.
//
// Handshake: our quic::Dial, start to return, against gtlsclient's own log stamps (milliseconds
// from its start) up to "QUIC handshake has completed"; handshake_from_send_ms times ours from its
// first datagram, as those stamps start at the connection, after the tool's TLS setup. Those
// stamps are whole milliseconds, and all lines of one read of a datagram carry the time that
// read began: "completed" stands for the arrival of the server's flight, before the tool's own
// work on it (some 2 ms: GnuTLS's, as in ours, and its own). So ref_handshake_exact_ms times
// gtlsclient from its first datagram to the end of the read that completed its handshake, from
// a module preloaded into it (quic_ref_stamps.cc), and handshake_exact_ratio sets ours from our
// first datagram to Dial's return beside it. GET: a 1 KB
// file over a kept connection, from RoundTrip to the body's end, against gtlsclient's stamps from
// its request's first STREAM frame to the answer's FIN. Times are medians of 20 each; CPU is this
// process's mean over the 20, per handshake and per request (the server, the link's programs and
// the reference are other processes). BM_HandshakeAndGet/0 runs the same on one namespace's loopback: CPU without the
// link's timers. BM_ReusedGet keeps one connection for a GET per iteration: the CPU per reused
// request in steady state, counted as bench_doq counts a reused query, where BM_HandshakeAndGet
// counts the second request of a fresh connection, which follows the first one's wait (the
// server paces its first answer some 20 ms) and pays for the caches that wait left cold. Needs
// root, gtlsserver, gtlsclient (and for the link vde_switch and wirefilter); skips otherwise.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "base/http3/http3.h"
#include "base/quic/packet_conn.h"
#include "base/quic/udp_conn.h"
#include "bench/bench_util.h"
#include "bench/netpath.h"
#include "testing/certs/local_tls.h"
#include "testing/netlab/netlab.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace velmar::http3 {
namespace {

constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";
constexpr int kRounds = 20;
constexpr int kDelayMs = 5;  // each way

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A socket that notes when its first datagram left: gtlsclient's stamps start at its connection's
// creation, after its own TLS setup, so our Dial is also timed from its first send.
class FirstSend final : public quic::PacketConn {
 public:
  explicit FirstSend(quic::PacketConn& c) : c_(c) {}
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> dgram,
                              const netip::AddrPort& to) override {
    if (!sent_) sent_ = Clock::now();  // writes come one at a time, the first before Dial returns
    return c_.WriteTo(dgram, to);
  }
  Result<std::size_t> ReadFrom(std::span<std::uint8_t> buf, netip::AddrPort* from) override {
    return c_.ReadFrom(buf, from);
  }
  int FD() const override { return c_.FD(); }
  Result<netip::AddrPort> LocalAddr() const override { return c_.LocalAddr(); }
  Error SetReadBuffer(int bytes) override { return c_.SetReadBuffer(bytes); }
  Error SetWriteBuffer(int bytes) override { return c_.SetWriteBuffer(bytes); }
  std::optional<Clock::time_point> Sent() const { return sent_; }

 private:
  quic::PacketConn& c_;
  std::optional<Clock::time_point> sent_;
};

// gtlsserver on the far side, the calling thread on the near side for the rig's life.
struct Rig : benchutil::Place {
  tempdir::TempDir dir;
  testcerts::LocalTLS pki;
  std::optional<testpeers::Peer> server_peer;
  std::uint16_t port = 0;
  std::string client = "127.0.0.1";  // the address our sockets bind
  std::string error;

  explicit Rig(bool delayed) {
    if (::geteuid() != 0 || !testpeers::Executable(kServer) || !testpeers::Executable(kClient)) {
      error = "needs root, gtlsserver and gtlsclient";
      return;
    }
    if (delayed) client = benchutil::SlowPath::kNear;
    if (Error e = Open(delayed, kDelayMs, [this] { return Start(); })) error = e.Message();
  }

  Error Start() {
    Result<testcerts::LocalTLS> p = testcerts::LocalTLS::New();
    if (!p) return p.error();
    pki = std::move(*p);
    if (!dir.Write("key.pem", pki.leaf.key.PrivatePEM()) ||
        !dir.Write("cert.pem", pki.leaf.ChainPEM()) ||
        !std::filesystem::create_directory(dir.Path("htdocs")) ||
        !dir.Write("htdocs/1k", std::string(1024, 'x'))) {
      return errors::New("bench: cannot write the server's files");
    }
    port = testpeers::FreePort(server);
    Result<testpeers::Peer> s = testpeers::Peer::Start(
        {.argv = {kServer, "-q", "-d", dir.Path("htdocs"), server, std::to_string(port),
                  dir.Path("key.pem"), dir.Path("cert.pem")},
         .stderr_file = dir.Path("server.log")});
    if (!s) return s.error();
    if (Error e = s->WaitListening(testpeers::Proto::kUDP, Server())) return e;
    server_peer = std::move(*s);
    return {};
  }

  netip::AddrPort Server() const { return netip::AddrPort(*netip::ParseAddr(server), port); }
  netip::AddrPort Local() const { return netip::AddrPort(*netip::ParseAddr(client), 0); }

  tls::Config TLS() const {
    tls::Config t;
    t.server_name = "localhost";
    t.alpn = {"h3"};
    t.roots = pki.roots;
    return t;
  }

  Options Opts(quic::PacketConn& sock) {
    Options o;
    o.dial = [this, &sock](const ctx::Context& c, const quic::Config& qc) {
      return quic::Dial(c, sock, Server(), TLS(), qc);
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
  std::filesystem::remove(rig.dir.Path("stamps"));
  Result<testpeers::Peer> p =
      testpeers::Peer::Start({.argv = {kClient, "--exit-on-all-streams-close", "--no-quic-dump",
                                       "--no-http-dump", rig.server, std::to_string(rig.port),
                                       "https://localhost:" + std::to_string(rig.port) + "/1k"},
                              .env = {std::string("LD_PRELOAD=") + VELMAR_QUIC_REF_STAMPS,
                                      "VELMAR_QUIC_STAMPS=" + rig.dir.Path("stamps")},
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

// The last reference run's handshake from its preloaded module's stamps, in milliseconds;
// nothing when it wrote none.
std::optional<double> ExactReference(Rig& rig) {
  std::ifstream in(rig.dir.Path("stamps"));
  long long sent = 0, done = 0;
  if (!(in >> sent >> done) || sent <= 0 || done <= sent) return std::nullopt;
  return static_cast<double>(done - sent) / 1e6;
}

void BM_HandshakeAndGet(benchmark::State& state) {
  Rig r(state.range(0) != 0);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Rig* rig = &r;
  for (auto _ : state) {
    std::vector<double> hs, hs_sent, get, ref_hs, ref_get, ref_exact;
    double hs_cpu = 0, get_cpu = 0;
    for (int i = 0; i < kRounds; ++i) {
      Result<std::unique_ptr<quic::UDPConn>> sock = quic::UDPConn::Listen(rig->Local());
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
      Result<std::unique_ptr<quic::UDPConn>> s2 = quic::UDPConn::Listen(rig->Local());
      if (!s2) {
        state.SkipWithError(s2.error().Message().c_str());
        return;
      }
      tls::Config tc = rig->TLS();
      quic::Config h3c;
      h3c.peer_uni_streams = 3;
      double c0 = benchutil::CPUSeconds();
      Clock::time_point d0 = Clock::now();
      FirstSend stamped(**s2);
      Result<std::shared_ptr<quic::Conn>> conn =
          quic::Dial(ctx::Context(), stamped, rig->Server(), tc, h3c);
      const Clock::time_point d1 = Clock::now();
      hs.push_back(Ms(d1 - d0));
      hs_cpu += benchutil::CPUSeconds() - c0;
      if (!conn) {
        state.SkipWithError(conn.error().Message().c_str());
        return;
      }
      if (stamped.Sent()) hs_sent.push_back(Ms(d1 - *stamped.Sent()));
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
      if (std::optional<double> exact = ExactReference(*rig)) ref_exact.push_back(*exact);
      ref_get.push_back(ref->second);
    }
    double h = benchutil::Median(hs), rh = benchutil::Median(ref_hs);
    double g = benchutil::Median(get), rg = benchutil::Median(ref_get);
    state.counters["handshake_ms"] = h;
    state.counters["ref_handshake_ms"] = rh;
    state.counters["handshake_ratio"] = rh > 0 ? h / rh : 0;
    // From the first datagram, as gtlsclient's stamps count.
    const double hsent = benchutil::Median(hs_sent);
    state.counters["handshake_from_send_ms"] = hsent;
    state.counters["handshake_from_send_ratio"] = rh > 0 ? hsent / rh : 0;
    // Both from the first datagram, to the microsecond; 0 when the module wrote no stamps.
    const double rx = benchutil::Median(ref_exact);
    state.counters["ref_handshake_exact_ms"] = rx;
    state.counters["handshake_exact_ratio"] = rx > 0 ? hsent / rx : 0;
    state.counters["get_ms"] = g;
    state.counters["ref_get_ms"] = rg;
    // The reference's stamps are whole milliseconds: a ratio over 0 ms means nothing.
    state.counters["get_ratio"] = rg > 0 ? g / rg : 0;
    state.counters["cpu_ms_per_handshake"] = hs_cpu * 1000 / kRounds;
    state.counters["cpu_us_per_reused_get"] = get_cpu * 1e6 / kRounds;
  }
}
BENCHMARK(BM_HandshakeAndGet)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reused GETs one after another on one kept connection, one per iteration: the process's CPU per
// request in steady state, with whatever a request leaves to its connection (acknowledgements,
// timers) paid within the next one's.
void BM_ReusedGet(benchmark::State& state) {
  Rig r(state.range(0) != 0);
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  Result<std::unique_ptr<quic::UDPConn>> sock = quic::UDPConn::Listen(r.Local());
  if (!sock) {
    state.SkipWithError(sock.error().Message().c_str());
    return;
  }
  Transport t(r.Opts(**sock));
  const http::Request req = r.OneK();
  Result<http::Response> warm = t.RoundTrip(ctx::Context(), req);
  if (!warm || !warm->body.ReadAll()) {
    state.SkipWithError("first request failed");
    return;
  }
  const double cpu0 = benchutil::CPUSeconds();
  for (auto _ : state) {
    Result<http::Response> resp = t.RoundTrip(ctx::Context(), req);
    if (!resp || !resp->body.ReadAll()) {
      state.SkipWithError("reused request failed");
      return;
    }
  }
  state.counters["cpu_us_per_reused_get"] =
      (benchutil::CPUSeconds() - cpu0) * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReusedGet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar::http3

BENCHMARK_MAIN();
