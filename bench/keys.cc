// The release key chain: parsing a full document, parsing and walking a chain whose links almost
// all fail the cheap text tests, and a walk that follows 16 links against the 32 signature
// verifications it cannot avoid (the ratio is our overhead; run with one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "keys/chain.h"
#include "keys/chain_fixture.h"
#include "keys/trust.h"

namespace velmar::keys {
namespace {

using fixture::MakeLink;
using fixture::MakeRevocation;
using fixture::NewSigner;
using fixture::Signer;

// 64 signed links and 64 revocations, with ignored members whose values are pad_len characters
// added to the chain object until the document is 64 KiB: short ones are the costly case.
std::string PaddedDocument(std::size_t pad_len) {
  std::vector<Signer> keys;
  for (int i = 0; i < 65; ++i) keys.push_back(NewSigner());
  Chain c;
  for (int i = 0; i < 64; ++i) c.links.push_back(MakeLink(keys[i], keys[i + 1], i + 2));
  for (int i = 0; i < 64; ++i) c.revoked.push_back(MakeRevocation(keys[i], keys[i + 1]));
  std::string doc = MarshalChain(c).value();
  doc.resize(doc.rfind('}'));
  for (int i = 0; doc.size() + pad_len + 24 < kMaxChainBytes; ++i) {
    doc += ",\"pad" + std::to_string(i) + "\":\"" + std::string(pad_len, 'x') + "\"";
  }
  doc += "}";
  doc.resize(kMaxChainBytes, ' ');
  return doc;
}

void BM_ParseChainPadded(benchmark::State& state) {
  const std::string doc = PaddedDocument(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Result<Chain> c = ParseChain(doc);
    if (!c || c->links.size() != 64) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseChainPadded)->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The floor under ParseChain on the same document: one validation by base/json (ParseChain
// validates once, then reads the records and checks the members in one walk).
void BM_ValidatePadded(benchmark::State& state) {
  const std::string doc = PaddedDocument(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::Valid(doc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ValidatePadded)->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

// One followable link; 63 that fail a text test (a wrong From, an old seq, a missed
// commitment); 64 revocations of keys off the path.
void BM_ParseAndWalkMostlyRefused(benchmark::State& state) {
  Signer root = NewSigner(), a = NewSigner();
  std::vector<Signer> others;
  for (int i = 0; i < 22; ++i) others.push_back(NewSigner());
  Chain c;
  c.links.push_back(MakeLink(root, a, 2));
  for (int i = 0; i < 21; ++i) {
    c.links.push_back(MakeLink(others[i], others[i + 1], 3));  // from a key off the path
    c.links.push_back(MakeLink(a, others[i], 2));              // seq not after 2
    c.links.push_back(MakeLink(root, others[i], 2));           // not the committed key
  }
  for (int i = 0; i < 64; ++i) c.revoked.push_back(MakeRevocation(others[i % 21], others[21]));
  const std::string doc = MarshalChain(c).value();
  const std::string next = a.fp;
  // The two verifications of the followed link, which no walk avoids, timed in the same loop.
  const std::string msg = LinkMessage(c.links[0]);
  const crypto::Ed25519Signature sig_old = *DecodeSig(c.links[0].sig_old);
  const crypto::Ed25519Signature sig_new = *DecodeSig(c.links[0].sig_new);
  using Clock = std::chrono::steady_clock;
  Clock::duration total{}, verify{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Result<Chain> parsed = ParseChain(doc);
    const std::vector<Chain> chains{std::move(*parsed)};
    Trust t = Walk(root.pub.bytes, next, chains);
    auto t1 = Clock::now();
    bool ok = crypto::Verify(root.pub, msg, crypto::ByteView(sig_old)) &&
              crypto::Verify(a.pub, msg, crypto::ByteView(sig_new));
    auto t2 = Clock::now();
    if (t.Path().size() != 2 || !ok) state.SkipWithError("walk did not follow the one link");
    benchmark::DoNotOptimize(t);
    total += t1 - t0;
    verify += t2 - t1;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["parse_walk_us"] = us(total);
  state.counters["verify2_us"] = us(verify);
}
BENCHMARK(BM_ParseAndWalkMostlyRefused)->Unit(benchmark::kMicrosecond);

// A walk of 16 links beside the 32 bare verifications of the same signatures; the counter
// "ratio" is the walk's time over theirs.
void BM_Walk16AgainstVerify32(benchmark::State& state) {
  std::vector<Signer> keys;
  for (int i = 0; i < 17; ++i) keys.push_back(NewSigner());
  Chain c;
  for (int i = 0; i < 16; ++i) c.links.push_back(MakeLink(keys[i], keys[i + 1], i + 2));
  struct Check {
    crypto::PublicKey key;
    std::string msg;
    crypto::Ed25519Signature sig;
  };
  std::vector<Check> checks;
  for (int i = 0; i < 16; ++i) {
    const Link& l = c.links[i];
    checks.push_back({keys[i].pub, LinkMessage(l), *DecodeSig(l.sig_old)});
    checks.push_back({keys[i + 1].pub, LinkMessage(l), *DecodeSig(l.sig_new)});
  }
  const std::vector<Chain> chains{c};
  using Clock = std::chrono::steady_clock;
  Clock::duration walk{}, verify{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    Trust t = Walk(keys[0].pub.bytes, "", chains);
    auto t1 = Clock::now();
    bool all = true;
    for (const Check& ch : checks) all &= crypto::Verify(ch.key, ch.msg, crypto::ByteView(ch.sig));
    auto t2 = Clock::now();
    if (t.Path().size() != 17 || !all) state.SkipWithError("walk or verification failed");
    benchmark::DoNotOptimize(t);
    walk += t1 - t0;
    verify += t2 - t1;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["walk_us"] = us(walk);
  state.counters["verify32_us"] = us(verify);
  state.counters["ratio"] = us(walk) / us(verify);
}
BENCHMARK(BM_Walk16AgainstVerify32)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmar::keys

BENCHMARK_MAIN();
