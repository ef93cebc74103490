// Checking one task's parameters as the probe engine does before a run: ParamsFor (strict
// decoding into the kind's record, Normalize, Validate) on realistic "params" of each kind, and
// separately the capabilities and budget that the engine asks for right after.

#include <benchmark/benchmark.h>

#include <string>

#include "proto/budget.h"
#include "proto/task.h"

namespace velmar::proto {
namespace {

struct Typical {
  const char* kind;
  const char* params;
};

const Typical kTypical[] = {
    {"http",
     R"({"url":"https://www.example.com/status?probe=1","method":"GET","http_version":"auto",)"
     R"("headers":[{"name":"Accept","value":"text/html"},{"name":"X-Probe-Id","value":"a1b2c3"}],)"
     R"("max_redirects":3,"timeout_ms":15000,"keywords":["Example Domain"]})"},
    {"ping", R"({"host":"www.example.com","count":10,"interval_ms":500,"size_bytes":56})"},
    {"tcping", R"({"host":"203.0.113.10","port":443,"count":5,"timeout_ms":2000})"},
    {"dns", R"({"name":"www.example.com","type":"aaaa","resolver":"9.9.9.9:53",)"
            R"("transport":"udp"})"},
    {"trace", R"({"host":"www.example.com","protocol":"udp","max_hops":30,"queries":3})"},
    {"mtr", R"({"host":"2001:db8::10","protocol":"icmp","max_hops":30,"rounds":10})"},
    {"ping_stream", R"({"host":"www.example.com","duration_sec":300,"size_bytes":56})"},
    {"tcping_stream",
     R"({"host":"www.example.com","port":443,"duration_sec":300,"timeout_ms":1000})"},
    {"pollution_probe", R"({"probe_ip":"198.51.100.53","name":"www.example.com","type":"A"})"},
    {"doh", R"({"url":"https://dns.example.net/dns-query{?dns}","method":"post",)"
            R"("http_version":"2","name":"www.example.com","type":"HTTPS","count":2,)"
            R"("do":true,"timeout_ms":10000})"},
    {"dot", R"({"host":"dns.example.net","port":853,"tls_name":"dns.example.net",)"
            R"("name":"www.example.com","type":"A","count":2,"timeout_ms":10000})"},
    {"doq", R"({"host":"203.0.113.53","name":"www.example.com","type":"AAAA","nsid":true})"},
    {"tls", R"({"host":"mail.example.com","starttls":"smtp","timeout_ms":20000})"},
};

void BM_ParamsFor(benchmark::State& state, Typical t) {
  const Kind kind(t.kind);
  const std::string raw(t.params);
  for (auto _ : state) {
    velmar::Result<std::unique_ptr<Params>> p = ParamsFor(kind, raw);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

// What the engine asks next of an accepted record: its capabilities and its budget.
void BM_Budgets(benchmark::State& state, Typical t) {
  const Kind kind(t.kind);
  velmar::Result<std::unique_ptr<Params>> p = ParamsFor(kind, t.params);
  if (!p) {
    state.SkipWithError(p.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(RequiredCapabilities(kind, 0, p->get()));
    benchmark::DoNotOptimize(TaskTimeout(p->get()));
  }
}

// All 13 kinds in turn: the mean cost of one task of a mixed load.
void BM_ParamsForMix(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    const Typical& t = kTypical[i];
    i = (i + 1) % std::size(kTypical);
    velmar::Result<std::unique_ptr<Params>> p = ParamsFor(Kind(t.kind), t.params);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(p);
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  for (const Typical& t : kTypical) {
    benchmark::RegisterBenchmark((std::string("BM_ParamsFor/") + t.kind).c_str(), BM_ParamsFor, t);
    benchmark::RegisterBenchmark((std::string("BM_Budgets/") + t.kind).c_str(), BM_Budgets, t);
  }
  return true;
}();

BENCHMARK(BM_ParamsForMix);

}  // namespace
}  // namespace velmar::proto

BENCHMARK_MAIN();
