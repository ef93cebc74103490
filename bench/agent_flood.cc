// Resident memory of an agent after a flood of 50,000 tasks.
//
// The agent runs in this process against an in-process fake center and fake gateway on
// 127.0.0.1. The gateway sends the tasks in batches of 1,000, reads the answers to a batch before
// it sends the next, and acknowledges no result, so that the 1 MiB result buffer overflows and
// drops its oldest results as under a real flood. Two runs: /0 with the agent's own runner,
// which refuses every task as the release build does, and /1 with a runner that takes every
// task and returns at once (one thread per task, up to 64 at a time; the rest are refused as
// busy). VLM_BENCH_TASKS changes the count.
//
// Reported: rss_start_mb (connected, before the flood), rss_peak_mb (highest seen during the
// flood), rss_after_mb (3 s after the last result arrived) and, with VLM_BENCH_LONG=1,
// rss_settled_mb (35 s after, when the idle task threads have ended), all of the whole process,
// fakes included, and results (received by the gateway).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/memlimit/memlimit.h"
#include "bench/agent_rig.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "runtime/agent/agent.h"
#include "runtime/tasks/tasks.h"
#include "testing/fakegateway/fakegateway.h"

namespace velmar {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kBatch = 1000;
constexpr int kConcurrency = 64;

using agentrig::RssMB;

int64_t NowMs() { return clock::SystemClock().Now().UnixMillis(); }

// Takes every task and answers at once, with a result and a passing working buffer of the
// size a measurement might use.
class FastRunner : public tasks::Runner {
 public:
  tasks::Verdict Check(const proto::Task&, const proto::NodeConfig&) override { return {}; }
  proto::Result Run(const ctx::Context&, const proto::Task&, const proto::NodeConfig&,
                    const tasks::Emit&) override {
    std::vector<char> work(64 * 1024, 'w');
    benchmark::DoNotOptimize(work.data());
    constexpr std::string_view kData = R"({"sent":4,"received":4,"rtt_ms":[1.1,1.2,1.3,1.4]})";
    return proto::Result{.status = proto::kStatusOk, .data = json::Raw{std::string(kData)}};
  }
};

void BM_AgentFlood(benchmark::State& state) {
  memlimit::FewerArenas();  // as the executable's main does
  const bool run_tasks = state.range(0) == 1;
  const char* count_env = std::getenv("VLM_BENCH_TASKS");
  const int tasks = count_env ? std::max(1, std::atoi(count_env)) : 50000;

  std::atomic<bool> welcomed{false}, go{false}, flooded{false};
  std::atomic<int> results{0};
  Result<std::unique_ptr<agentrig::Rig>> rig = agentrig::Rig::Start([&](fakegateway::Peer& p) {
    if (!p.Accept() || !p.ReadFrame()) return;
    if (!p.SendChallenge("1.gw1.n1", NowMs()) || !p.ReadFrame()) return;
    if (!p.SendWelcome("s1", "gw1", 25)) return;
    welcomed = true;
    while (!go) ctx::Background().Wait(milliseconds(5));
    for (int sent = 0; sent < tasks;) {
      const int n = std::min(kBatch, tasks - sent);
      for (int i = 0; i < n; ++i) {
        proto::Task t{.task_id = "f" + std::to_string(sent + i),
                      .test_id = "flood",
                      .kind = "ping",
                      .params = json::Raw{R"({"target":"192.0.2.1"})"},
                      .deadline_unix_ms = NowMs() + 60'000};
        if (!p.SendTask(*json::Encode(t))) return;
      }
      sent += n;
      for (int got = 0; got < n;) {
        std::optional<fakegateway::Frame> f = p.ReadFrame();
        if (!f) return;
        if (f->t != "result") continue;
        ++got;
        results.fetch_add(1);
      }
    }
    flooded = true;
    p.WaitGone();
  });
  if (!rig) {
    state.SkipWithError(rig.error().Message().c_str());
    return;
  }

  agent::Config c = (*rig)->AgentConfig(kConcurrency);
  if (run_tasks) {
    c.runner = std::make_shared<FastRunner>();
    c.setup = [](const ctx::Context&) {
      return agent::SetupResult{.runner = std::make_shared<FastRunner>()};
    };
  }

  agentrig::AgentThread agent(c);
  if (!agent.WaitWelcomed(welcomed, seconds(20))) {
    state.SkipWithError("the agent did not connect");
    return;
  }

  const char* long_env = std::getenv("VLM_BENCH_LONG");
  const bool long_run = long_env && std::string(long_env) == "1";
  double start = 0, peak = 0, after = 0, settled = 0, flood_s = 0;
  for (auto _ : state) {
    start = RssMB();
    peak = start;
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    while (!flooded && std::chrono::steady_clock::now() - t0 < std::chrono::minutes(5)) {
      ctx::Background().Wait(milliseconds(20));
      peak = std::max(peak, RssMB());
    }
    flood_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ctx::Background().Wait(seconds(3));
    after = RssMB();
    if (long_run) {
      ctx::Background().Wait(seconds(32));
      settled = RssMB();
    }
  }
  agent.Stop();
  if (!flooded) state.SkipWithError("the flood did not finish within 5 minutes");

  state.counters["rss_start_mb"] = start;
  state.counters["rss_peak_mb"] = peak;
  state.counters["rss_after_mb"] = after;
  if (long_run) state.counters["rss_settled_mb"] = settled;
  state.counters["results"] = results.load();
  state.SetLabel(run_tasks ? "tasks run" : "tasks refused");
  std::fprintf(stderr,
               "agent flood (%d tasks %s, %.1f s): rss %.1f MB before, %.1f MB at the peak, "
               "%.1f MB 3 s after, %.1f MB 35 s after (VLM_BENCH_LONG=1); %d results\n",
               tasks, run_tasks ? "run" : "refused", flood_s, start, peak, after, settled,
               results.load());
}

BENCHMARK(BM_AgentFlood)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
