// The guard's check of one address with a warm local-network cache, and the fixed rules alone.
// Each benchmark reports the heap allocations per call as the counter "allocs".
#include "netguard/guard.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "netguard/rules.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Counts every allocation of the process, so a benchmark can tell how many its loop made. The
// replacements pair malloc with free, which GCC cannot see through once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::abort();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace velmar::netguard {
namespace {

netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// A host of ordinary size: a few interfaces with IPv4 and IPv6 subnets, on-link routes and two
// next hops. Read once; the cache then serves it for the whole run.
LocalNets TypicalHost() {
  LocalNets n;
  for (std::string_view p :
       {"127.0.0.0/8", "::1/128", "192.168.1.0/24", "2a00:1:2:3::/64", "fe80::/64", "172.17.0.0/16",
        "fe80::/64", "192.168.1.0/24", "2a00:1:2:3::/64", "10.8.0.0/24"}) {
    n.prefixes.push_back(*netip::ParsePrefix(p));
  }
  n.gateways = {A("192.168.1.1"), A("fe80::1")};
  return n;
}

const Guard& WarmGuard() {
  static const std::shared_ptr<Guard> guard = [] {
    std::vector<std::string> blocked = {"203.0.113.0/24", "2001:db8::/32", "198.51.100.7"};
    auto g = New(
        blocked, nullptr, [] { return Result<LocalNets>(TypicalHost()); }, std::chrono::hours(24));
    if (!g) std::abort();
    return *g;
  }();
  return *guard;
}

template <class Fn>
void Measure(benchmark::State& state, Fn&& fn) {
  const std::uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) fn();
  const std::uint64_t allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
}

void BM_CheckAllowedIPv4(benchmark::State& state) {
  const Guard& g = WarmGuard();
  const netip::Addr a = A("93.184.216.34");
  if (g.Check(a)) state.SkipWithError("expected allowed");
  Measure(state, [&] { benchmark::DoNotOptimize(g.Check(a)); });
}
BENCHMARK(BM_CheckAllowedIPv4);

void BM_CheckRefusedIPv6(benchmark::State& state) {
  const Guard& g = WarmGuard();
  const netip::Addr a = A("fd12:3456::1");
  if (!g.Check(a)) state.SkipWithError("expected refused");
  Measure(state, [&] { benchmark::DoNotOptimize(g.Check(a)); });
}
BENCHMARK(BM_CheckRefusedIPv6);

void BM_CheckNAT64Embedded(benchmark::State& state) {
  const Guard& g = WarmGuard();
  const netip::Addr a = A("64:ff9b::5db8:d822");  // 93.184.216.34, allowed
  if (g.Check(a)) state.SkipWithError("expected allowed");
  Measure(state, [&] { benchmark::DoNotOptimize(g.Check(a)); });
}
BENCHMARK(BM_CheckNAT64Embedded);

void BM_Static(benchmark::State& state) {
  const netip::Addr addrs[] = {A("93.184.216.34"),   A("10.1.2.3"),       A("2a00:1450::1"),
                               A("fd12::1"),         A("64:ff9b::a00:1"), A("2002:808:808::1"),
                               A("169.254.169.254"), A("::ffff:8.8.8.8")};
  std::size_t i = 0;
  Measure(state, [&] {
    benchmark::DoNotOptimize(Static(addrs[i]));
    i = (i + 1) % std::size(addrs);
  });
}
BENCHMARK(BM_Static);

}  // namespace
}  // namespace velmar::netguard

BENCHMARK_MAIN();
