// The executor's per-task costs on one thread: Check of a ping task with a warm guard under a
// small and a large node policy (the policy key is hashed and compared for every task), and the
// traffic estimate of a 20-probe ping result.
#include "probe/executor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "proto/results.h"

namespace velmar::probe {
namespace {

// Never asked: the checks resolve no names.
netguard::LocalNets Host() {
  netguard::LocalNets n;
  for (std::string_view p : {"127.0.0.0/8", "::1/128", "192.168.1.0/24", "2a00:1:2:3::/64",
                             "fe80::/64", "172.17.0.0/16"}) {
    n.prefixes.push_back(*netip::ParsePrefix(p));
  }
  n.gateways = {*netip::ParseAddr("192.168.1.1")};
  return n;
}

std::shared_ptr<Executor> PingExecutor() {
  Options o;
  o.caps = std::vector<proto::Capability>{"dns_synthetic", "doh", "dot", "icmp4", "ipv4", "tls"};
  o.resolver = std::make_shared<benchutil::NoNames>();
  o.local_nets = [] { return Result<netguard::LocalNets>(Host()); };
  o.entries_for_test = {{EntryKey{.params = typeid(proto::PingParams), .kind = proto::kKindPing},
                         [](const ctx::Context&, const Call&) { return Outcome{}; }}};
  return New(std::move(o));
}

proto::NodeConfig Policy(int entries) {
  proto::NodeConfig cfg{.policy_version = 42};
  for (int i = 0; i < entries; ++i) {
    cfg.blocked_cidrs.push_back(fmt::format("100.{}.{}.0/24", 64 + i / 256 % 64, i % 256));
  }
  return cfg;
}

proto::Task PingTask() {
  return proto::Task{.task_id = "t-1",
                     .test_id = "s-1",
                     .kind = proto::kKindPing,
                     .params = json::Raw{R"({"host":"9.9.9.9","count":20})"},
                     .deadline_unix_ms = 1};
}

void BM_CheckPing(benchmark::State& state) {
  std::shared_ptr<Executor> x = PingExecutor();
  const proto::NodeConfig cfg = Policy(static_cast<int>(state.range(0)));
  const proto::Task task = PingTask();
  // Warm: capabilities taken, local networks read, guard built.
  if (!x->Check(task, cfg).code.empty()) std::abort();
  for (auto _ : state) {
    Verdict v = x->Check(task, cfg);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_CheckPing)->Arg(16)->Arg(1000);

void BM_EstimatePing20(benchmark::State& state) {
  proto::PingResult rec{.resolved_ip = "9.9.9.9", .stats = proto::NoSampleStats()};
  rec.stats.sent = 20;
  rec.stats.received = 19;
  for (int i = 0; i < 20; ++i) rec.stats.rtts.push_back(i == 7 ? -1 : 10.123 + i);
  rec.stats.min_ms = 10.123;
  rec.stats.avg_ms = 19.6;
  rec.stats.max_ms = 29.123;
  rec.stats.jitter_ms = 1.05;
  rec.stats.loss_pct = 5;
  const proto::Result result{.task_id = "t-1",
                             .kind = proto::kKindPing,
                             .status = proto::kStatusOk,
                             .data = json::Raw{*json::Encode(rec)}};
  const proto::Task task = PingTask();
  if (EstimateBytes(task, result) != 39 * 120) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(EstimateBytes(task, result));
}
BENCHMARK(BM_EstimatePing20);

}  // namespace
}  // namespace velmar::probe

BENCHMARK_MAIN();
