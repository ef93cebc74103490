// Resident memory and processor use of an idle agent that holds a session and sends heartbeats.
//
// The agent runs in this process against an in-process fake center and fake gateway on
// 127.0.0.1, with heartbeats every second (25 times the default rate, so the figure is an upper
// bound). The sample lasts 2 s; VLM_BENCH_LONG=1 makes it the full 60 s.
//
// Reported: rss_mb (the whole process, fakes included), agent_rss_mb (what starting the agent
// added), cpu_pct (processor time of the whole process over the sample, in percent of one core)
// and heartbeats (received by the gateway during the sample).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/identity/identity.h"
#include "testing/certs/local_tls.h"
#include "testing/fakecenter/fakecenter.h"
#include "testing/fakegateway/fakegateway.h"
#include "testing/tempdir/tempdir.h"

namespace velmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

double RssMB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

double CPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

template <class T>
std::string FrameText(const proto::FrameType& t, const T& payload) {
  Result<std::string> s = proto::Encode(t, 0, payload);
  return s ? *s : std::string();
}

void BM_AgentIdle(benchmark::State& state) {
  const char* long_env = std::getenv("VLM_BENCH_LONG");
  const bool long_run = long_env && std::string(long_env) == "1";
  const auto sample = long_run ? seconds(60) : seconds(2);

  Result<testcerts::LocalTLS> pki = testcerts::LocalTLS::New();
  Result<std::unique_ptr<fakecenter::Server>> center = fakecenter::Server::Start();
  if (!pki || !center) {
    state.SkipWithError("cannot start the fakes");
    return;
  }

  std::atomic<int> heartbeats{0};
  std::atomic<bool> welcomed{false};
  Result<std::unique_ptr<fakegateway::FakeGateway>> gw =
      fakegateway::FakeGateway::Start(pki->server.get(), [&](fakegateway::Peer& p) {
        if (!p.Accept() || !p.ReadText()) return;
        proto::Challenge ch{.nonce = "1.gw1.n1",
                            .server_time_ms = clock::SystemClock().Now().UnixMillis()};
        if (!p.WriteText(FrameText(proto::kFrameChallenge, ch)) || !p.ReadText()) return;
        proto::NodeConfig cfg;
        cfg.heartbeat_sec = 1;
        if (!p.WriteText(FrameText(
                proto::kFrameWelcome,
                proto::Welcome{.session_id = "s1", .gateway_id = "gw1", .config = cfg}))) {
          return;
        }
        welcomed = true;
        while (std::optional<std::string> text = p.ReadText()) {
          Result<proto::Frame> f = proto::Decode(*text);
          if (f && f->t == proto::kFrameHeartbeat) heartbeats.fetch_add(1);
        }
      });
  if (!gw) {
    state.SkipWithError("cannot start the fake gateway");
    return;
  }
  const std::string gw_url = (*gw)->URL("/v1/ws");
  proto::Bootstrap boot{.gateways = {{.id = "gw1", .url = gw_url, .region = "bench"}},
                        .fallback_url = gw_url};
  (*center)->Handle("/api/agent/bootstrap", fakecenter::Reply{.body = *json::Encode(boot)});

  tempdir::TempDir tmp;
  auto dir = [&](const char* name) { return (std::filesystem::path(tmp.Path()) / name).string(); };
  Result<identity::Identity> id = identity::LoadOrCreate(dir("config"));
  if (!id || !identity::WithNodeID(*id, dir("config"), "node1")) {
    state.SkipWithError("cannot provision the identity");
    return;
  }

  tls::Roots roots = pki->roots;
  roots.AddAll((*center)->Roots());
  auto tls_cfg = std::make_shared<tls::Config>();
  tls_cfg->roots = roots;

  agent::Config c;
  c.profile.platform = "linux";
  c.profile.config_dir = dir("config");
  c.profile.state_dir = dir("state");
  c.profile.run_dir = dir("run");
  c.profile.bin_dir = dir("bin");
  c.profile.default_max_concurrency = 4;
  c.profile.result_buffer_bytes = 1 << 20;
  std::string center_url = (*center)->URL("");
  if (center_url.ends_with('/')) center_url.pop_back();
  c.settings.center_url = center_url;
  c.settings.fallback_url = gw_url;
  c.self = {.version = "1.0.0", .path = "/usr/bin/velmar-agent"};
  c.arch = "amd64";
  c.tls = tls_cfg;
  c.log = log::Discard();
  c.test.getenv = [](std::string_view) { return std::string(); };
  c.test.connect_prober = [](const ctx::Context&, gwselect::Candidate) {
    return gwselect::Measurement{.rtt = milliseconds(1)};
  };

  const double rss_before = RssMB();
  auto [run_ctx, cancel] = ctx::WithCancel(ctx::Background());
  std::thread runner([&, run_ctx = run_ctx] { (void)agent::Run(run_ctx, c); });
  for (int i = 0; i < 1000 && !welcomed; ++i) ctx::Background().Wait(milliseconds(10));
  if (!welcomed) {
    cancel();
    runner.join();
    state.SkipWithError("the agent did not connect");
    return;
  }
  ctx::Background().Wait(milliseconds(500));  // let the welcome's own work settle

  double rss = 0, agent_rss = 0, cpu_pct = 0;
  int beats = 0;
  for (auto _ : state) {
    const int beats0 = heartbeats.load();
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    ctx::Background().Wait(sample);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_pct = 100.0 * (CPUSeconds() - cpu0) / wall;
    beats = heartbeats.load() - beats0;
    rss = RssMB();
    agent_rss = rss - rss_before;
  }
  cancel();
  runner.join();

  state.counters["rss_mb"] = rss;
  state.counters["agent_rss_mb"] = agent_rss;
  state.counters["cpu_pct"] = cpu_pct;
  state.counters["heartbeats"] = beats;
  state.SetLabel(long_run ? "60 s sample" : "short 2 s sample (VLM_BENCH_LONG=1 for 60 s)");
  std::fprintf(stderr,
               "agent idle (%s): rss %.1f MB (agent added %.1f MB), cpu %.3f%% of one core, "
               "%d heartbeats\n",
               long_run ? "60 s" : "2 s sample; VLM_BENCH_LONG=1 for 60 s", rss, agent_rss, cpu_pct,
               beats);
}

BENCHMARK(BM_AgentIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
