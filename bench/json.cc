// Reading and writing speed of the record mapping on frame-shaped documents: a small envelope
// around a raw payload of about 1 MB, either many small objects (the costly case for the scan)
// or one long string.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json.h"

namespace velmar::json {
namespace {

// Times each direction in two forms: the envelope alone, its payload staying raw text in d, and
// the envelope together with the payload record, so the gap between the two shows what the record
// costs. Payloads are built once, encoded by Frame into an Envelope and shared read-only by the
// benchmarks. A last benchmark times string escaping by itself through Writer.
struct Envelope {
  std::string t;
  uint64_t seq = 0;
  Raw d;
};
// The pointer is never read; its type alone selects the overload for a record.
inline auto JSONFields(const Envelope*) {
  return std::tuple{Field("t", &Envelope::t), Field("seq", &Envelope::seq, kOmitEmpty),
                    Field("d", &Envelope::d, kOmitEmpty)};
}

struct Hop {
  int ttl = 0;
  std::string ip;
  std::vector<double> rtts;
  std::string name;
};
inline auto JSONFields(const Hop*) {
  return std::tuple{Field("ttl", &Hop::ttl), Field("ip", &Hop::ip, kOmitEmpty),
                    Field("rtts", &Hop::rtts), Field("name", &Hop::name, kOmitEmpty)};
}

struct Trace {
  std::string task_id;
  std::string status;
  std::vector<Hop> hops;
  std::string blob;
};
inline auto JSONFields(const Trace*) {
  return std::tuple{Field("task_id", &Trace::task_id), Field("status", &Trace::status),
                    Field("hops", &Trace::hops, kOmitEmpty),
                    Field("blob", &Trace::blob, kOmitEmpty)};
}

Trace ObjectsPayload(size_t bytes) {
  // Positional initialization: reordering the members of Trace would change what these values
  // fill.
  Trace t{"3f0c1a", "ok", {}, {}};
  size_t approx = 0;
  for (int i = 0; approx < bytes; ++i) {
    Hop h{i % 30,
          "192.0.2." + std::to_string(i % 250),
          {1.234, 22.345, 3.456},
          "host-" + std::to_string(i) + ".example.net"};
    // An estimate of the encoded hop, taken before the move empties h. For 2000 bytes, ten hops
    // count 88 each and thirteen count 89, so the loop stops at 23 hops with approx at 2037.
    approx += 70 + h.name.size();
    t.hops.push_back(std::move(h));
  }
  return t;
}

Trace StringPayload(size_t bytes) {
  Trace t{"3f0c1a", "ok", {}, std::string(bytes, 'a')};
  // Overwrites in place, so the length stays as asked; neither letters nor spaces need escaping in
  // JSON.
  for (size_t i = 0; i < t.blob.size(); i += 97) t.blob[i] = ' ';
  return t;
}

Envelope Frame(const Trace& payload) {
  return Envelope{"result", 12, Raw{Encode(payload).value()}};
}

void BM_DecodeFrame(benchmark::State& state, const Trace& payload) {
  const std::string frame = Encode(Frame(payload)).value();
  for (auto _ : state) {
    Envelope e;
    Error err = Decode(frame, e);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(e.d.bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The envelope, then its payload into the record.
void BM_DecodeFrameAndPayload(benchmark::State& state, const Trace& payload) {
  const std::string frame = Encode(Frame(payload)).value();
  for (auto _ : state) {
    Envelope e;
    Trace t;
    Error err = Decode(frame, e);
    // Reads the text the first decode left in e, so it runs only if that succeeded.
    if (!err) err = Decode(e.d.bytes, t);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(t.hops.data());
  }
  // The payload goes through both decodes but is counted once, which keeps the rate comparable
  // with BM_DecodeFrame.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_EncodeFrame(benchmark::State& state, const Trace& payload) {
  // Encodes the payload ahead of the loop, leaving only the envelope step to be timed.
  const Envelope frame = Frame(payload);
  size_t n = 0;
  for (auto _ : state) {
    auto out = Encode(frame);
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// The payload record, then the envelope around it.
void BM_EncodePayloadAndFrame(benchmark::State& state, const Trace& payload) {
  size_t n = 0;
  for (auto _ : state) {
    auto d = Encode(payload);
    // d is made anew in each iteration, so its text can be moved rather than copied into the
    // envelope.
    auto out = Encode(Envelope{"result", 12, Raw{std::move(*d)}});
    n = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_EscapeString(benchmark::State& state) {
  std::string text;
  // Appends whole 38-byte pieces, so the text ends slightly over 1 MiB, at 1048610 bytes.
  while (text.size() < (1u << 20))
    text += "plain words, <tags> & \"quotes\"\n \xC3\xA9\xE2\x82\xAC ";
  for (auto _ : state) {
    // A new Writer per iteration keeps output from piling up across iterations.
    Writer w;
    w.String(text);
    benchmark::DoNotOptimize(w.Out().data());
  }
  // Counts input bytes, not the longer escaped output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Built before main runs, whichever benchmarks are selected.
const Trace kObjects = ObjectsPayload(1 << 20);
const Trace kString = StringPayload(1 << 20);
const Trace kSmall = ObjectsPayload(2000);

BENCHMARK_CAPTURE(BM_DecodeFrame, objects_1mb, kObjects);
BENCHMARK_CAPTURE(BM_DecodeFrame, string_1mb, kString);
BENCHMARK_CAPTURE(BM_DecodeFrame, small_2kb, kSmall);
BENCHMARK_CAPTURE(BM_DecodeFrameAndPayload, objects_1mb, kObjects);
BENCHMARK_CAPTURE(BM_DecodeFrameAndPayload, string_1mb, kString);
BENCHMARK_CAPTURE(BM_DecodeFrameAndPayload, small_2kb, kSmall);
BENCHMARK_CAPTURE(BM_EncodeFrame, objects_1mb, kObjects);
BENCHMARK_CAPTURE(BM_EncodeFrame, string_1mb, kString);
BENCHMARK_CAPTURE(BM_EncodePayloadAndFrame, objects_1mb, kObjects);
BENCHMARK_CAPTURE(BM_EncodePayloadAndFrame, string_1mb, kString);
BENCHMARK_CAPTURE(BM_EncodePayloadAndFrame, small_2kb, kSmall);
BENCHMARK(BM_EscapeString);

}  // namespace
}  // namespace velmar::json

BENCHMARK_MAIN();
