// The monitor's background tick: the interface fingerprint over 32 interfaces (16 veth pairs
// with an IPv4 and an IPv6 address each, in a network namespace made here; needs root). Run on
// one core (taskset -c 0). With BM_Refresh of bench_androidnet, the idle cost of the monitor is
// tick / 3 s + refresh / 60 s; the target is under 0.1 % of a core.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "runtime/androidnet/monitor.h"
#include "testing/netlab/netlab.h"

namespace velmar::androidnet {
namespace {

Error Build(const netlab::Namespace& ns) {
  for (int i = 0; i < 16; ++i) {
    if (Error err = ns.Ip(fmt::format("link add a{} type veth peer name b{}", i, i))) return err;
    for (const char* end : {"a", "b"}) {
      const int host = end[0] == 'a' ? 1 : 2;
      if (Error err = ns.Ip(fmt::format("addr add 10.{}.0.{}/24 dev {}{}", i, host, end, i))) {
        return err;
      }
      if (Error err =
              ns.Ip(fmt::format("addr add 2001:db8:{}::{}/64 dev {}{} nodad", i, host, end, i))) {
        return err;
      }
      if (Error err = ns.Ip(fmt::format("link set {}{} up", end, i))) return err;
    }
  }
  return {};
}

void BM_Tick(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for a network namespace");
    return;
  }
  Result<netlab::Namespace> ns = netlab::Namespace::New();
  if (!ns) {
    state.SkipWithError(ns.error().Message().c_str());
    return;
  }
  if (Error err = Build(*ns)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  netlab::Enter in(*ns);
  if (in.Err()) {
    state.SkipWithError(in.Err().Message().c_str());
    return;
  }
  std::size_t lines = 0;
  for (auto _ : state) {
    std::string fp = InterfaceFingerprint();
    lines = static_cast<std::size_t>(std::count(fp.begin(), fp.end(), '\n')) + 1;
    benchmark::DoNotOptimize(fp);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Tick)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar::androidnet

BENCHMARK_MAIN();
