// Encoding and decoding of "result" frames: a typical one (about 2 KB of data) and one near the
// frame limit. Decoding is what the session does with a frame: Decode, then Payload.
//
// "large" carries its bulk as result data (raw JSON, as the task manager sends it); "large_text"
// carries it in a string field instead, which measures the string escaper and reader.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "proto/frame.h"
#include "proto/messages.h"

namespace velmar::proto {
namespace {

// A stream result's data with n samples, in the shape the probes write.
std::string StreamData(int n) {
  std::string out = R"({"resolved_ip":"203.0.113.10","stats":{"sent":)" + std::to_string(n) +
                    R"(,"received":)" + std::to_string(n) +
                    R"(,"loss_pct":0,"min_ms":11.204,"avg_ms":12.881,"max_ms":19.532,)"
                    R"("jitter_ms":0.734},"samples":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += R"({"seq":)" + std::to_string(i + 1) + R"(,"offset_ms":)" + std::to_string(i * 1000) +
           R"(.125,"rtt_ms":)" + std::to_string(11 + i % 9) + "." + std::to_string(100 + i % 900) +
           "}";
  }
  out += R"(],"rx_clock":"kernel"})";
  return out;
}

Result BaseResult() {
  return Result{.task_id = "6f1c2b0e-51d4-4c53-9a57-0f2a3a8a9d11",
                .test_id = "t-20240601-0001",
                .kind = kKindPingStream,
                .ref = "campaign-7",
                .status = kStatusOk,
                .started_unix_ms = 1717171717171,
                .finished_unix_ms = 1717171777171,
                .load1 = 0.42};
}

// The number of samples whose data, grown sample by sample, stays under `bytes`.
int SamplesFor(std::size_t bytes) {
  int n = 1;
  while (StreamData(n * 2).size() < bytes) n *= 2;
  int lo = n, hi = n * 2;
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    (StreamData(mid).size() < bytes ? lo : hi) = mid;
  }
  return lo;
}

Result Typical() {
  Result r = BaseResult();
  r.data = json::Raw{StreamData(SamplesFor(2048))};
  return r;
}

Result Large() {
  Result r = BaseResult();
  r.data = json::Raw{StreamData(SamplesFor(MaxFrameBytes - 1024))};
  return r;
}

Result LargeText() {
  Result r = BaseResult();
  r.status = kStatusFailed;
  r.code = kCodeHTTPFailed;
  std::string text;
  while (text.size() < MaxFrameBytes * 9 / 10) text += "unexpected \"answer\" from upstream; ";
  r.message = text;
  return r;
}

std::string MustEncode(const Result& r) {
  velmar::Result<std::string> out = Encode(kFrameResult, 17, r);
  if (!out) {
    std::fprintf(stderr, "encode: %s\n", out.error().Message().c_str());
    std::abort();
  }
  return *out;
}

void BM_Encode(benchmark::State& state, Result (*make)()) {
  const Result r = make();
  const std::size_t size = MustEncode(r).size();
  for (auto _ : state) {
    velmar::Result<std::string> out = Encode(kFrameResult, 17, r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["frame_bytes"] = static_cast<double>(size);
}

void BM_Decode(benchmark::State& state, Result (*make)()) {
  const std::string wire = MustEncode(make());
  for (auto _ : state) {
    velmar::Result<Frame> f = Decode(wire);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      break;
    }
    velmar::Result<Result> r = Payload<Result>(f->t, f->d);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["frame_bytes"] = static_cast<double>(wire.size());
}

BENCHMARK_CAPTURE(BM_Encode, typical, Typical);
BENCHMARK_CAPTURE(BM_Decode, typical, Typical);
BENCHMARK_CAPTURE(BM_Encode, large, Large);
BENCHMARK_CAPTURE(BM_Decode, large, Large);
BENCHMARK_CAPTURE(BM_Encode, large_text, LargeText);
BENCHMARK_CAPTURE(BM_Decode, large_text, LargeText);

}  // namespace
}  // namespace velmar::proto

BENCHMARK_MAIN();
