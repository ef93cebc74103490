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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/agent_rig.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "testing/fakegateway/fakegateway.h"

namespace velmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using agentrig::RssMB;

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

  std::atomic<int> heartbeats{0};
  std::atomic<bool> welcomed{false};
  Result<std::unique_ptr<agentrig::Rig>> rig = agentrig::Rig::Start([&](fakegateway::Peer& p) {
    if (!p.Accept() || !p.ReadText()) return;
    proto::Challenge ch{.nonce = "1.gw1.n1",
                        .server_time_ms = clock::SystemClock().Now().UnixMillis()};
    if (!p.WriteText(FrameText(proto::kFrameChallenge, ch)) || !p.ReadText()) return;
    proto::NodeConfig cfg;
    cfg.heartbeat_sec = 1;
    if (!p.WriteText(
            FrameText(proto::kFrameWelcome,
                      proto::Welcome{.session_id = "s1", .gateway_id = "gw1", .config = cfg}))) {
      return;
    }
    welcomed = true;
    while (std::optional<std::string> text = p.ReadText()) {
      Result<proto::Frame> f = proto::Decode(*text);
      if (f && f->t == proto::kFrameHeartbeat) heartbeats.fetch_add(1);
    }
  });
  if (!rig) {
    state.SkipWithError(rig.error().Message().c_str());
    return;
  }
  agent::Config c = (*rig)->AgentConfig(4);

  const double rss_before = RssMB();
  agentrig::AgentThread agent(c);
  if (!agent.WaitWelcomed(welcomed, seconds(10))) {
    state.SkipWithError("the agent did not connect");
    return;
  }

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
  agent.Stop();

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
