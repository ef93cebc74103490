// The device measurement's fixture handshake, and the primitives it spends its time in: ML-KEM-768
// key generation, encapsulation and decapsulation, X25519 agreement and Ed25519 signatures. Each
// benchmark reports operations per second as items_per_second.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/crypto/ed25519.h"
#include "base/crypto/mlkem768.h"
#include "base/crypto/x25519.h"
#include "runtime/perf/internal.h"

namespace velmar::perf::detail {
namespace {

// Built once: loading parses the root certificate and makes the server's key shares, which the
// device measurement also does only once per measurement, outside the timed runs.
const Fixture& SharedFixture() {
  static const Fixture fixture = [] {
    Result<Fixture> f = LoadFixture();
    if (!f) std::abort();
    return *std::move(f);
  }();
  return fixture;
}

// A short message, of the size a signature benchmark usually signs, so that the figures compare
// with other tools' and measure the curve arithmetic rather than hashing.
constexpr std::array<std::uint8_t, 20> kMessage = {'v', 'e', 'l', 'm', 'a', 'r', ' ',
                                                   'b', 'e', 'n', 'c', 'h', ' ', 'm',
                                                   'e', 's', 's', 'a', 'g', 'e'};

void BM_FixtureHandshake(benchmark::State& state) {
  const Fixture& f = SharedFixture();
  for (auto _ : state) {
    if (Error err = f.Handshake()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixtureHandshake);

void BM_MLKEM768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    Result<crypto::MLKEM768DecapsulationKey> dk = crypto::MLKEM768GenerateKey();
    if (!dk) {
      state.SkipWithError(dk.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(dk->Bytes().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768KeyGen);

void BM_MLKEM768Encapsulate(benchmark::State& state) {
  Result<crypto::MLKEM768DecapsulationKey> dk = crypto::MLKEM768GenerateKey();
  if (!dk) {
    state.SkipWithError(dk.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<crypto::MLKEM768Encapsulation> enc = crypto::MLKEM768Encapsulate(dk->EncapsulationKey());
    if (!enc) {
      state.SkipWithError(enc.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(enc->shared_secret.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768Encapsulate);

void BM_MLKEM768Decapsulate(benchmark::State& state) {
  Result<crypto::MLKEM768DecapsulationKey> dk = crypto::MLKEM768GenerateKey();
  if (!dk) {
    state.SkipWithError(dk.error().Message().c_str());
    return;
  }
  Result<crypto::MLKEM768Encapsulation> enc = crypto::MLKEM768Encapsulate(dk->EncapsulationKey());
  if (!enc) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<crypto::MLKEMSharedSecret> secret = crypto::MLKEM768Decapsulate(*dk, enc->ciphertext);
    if (!secret) {
      state.SkipWithError(secret.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(secret->data());
  }
  // A secret that differs from the encapsulated one means the loop timed the rejection path.
  if (Result<crypto::MLKEMSharedSecret> secret = crypto::MLKEM768Decapsulate(*dk, enc->ciphertext);
      !secret || *secret != enc->shared_secret) {
    state.SkipWithError("decapsulation does not give the encapsulated secret");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MLKEM768Decapsulate);

void BM_X25519SharedSecret(benchmark::State& state) {
  Result<crypto::X25519PrivateKey> ours = crypto::X25519PrivateKey::Generate();
  Result<crypto::X25519PrivateKey> peer = crypto::X25519PrivateKey::Generate();
  if (!ours || !peer) {
    state.SkipWithError("cannot generate X25519 keys");
    return;
  }
  for (auto _ : state) {
    Result<crypto::X25519Key> secret = ours->SharedSecret(peer->PublicKey());
    if (!secret) {
      state.SkipWithError(secret.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(secret->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519SharedSecret);

void BM_Ed25519Sign(benchmark::State& state) {
  Result<crypto::PrivateKey> key = crypto::GenerateKey();
  if (!key) {
    state.SkipWithError(key.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    Result<crypto::Ed25519Signature> sig = crypto::Sign(*key, kMessage);
    if (!sig) {
      state.SkipWithError(sig.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sig->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  Result<crypto::PrivateKey> key = crypto::GenerateKey();
  if (!key) {
    state.SkipWithError(key.error().Message().c_str());
    return;
  }
  Result<crypto::Ed25519Signature> sig = crypto::Sign(*key, kMessage);
  if (!sig) {
    state.SkipWithError(sig.error().Message().c_str());
    return;
  }
  const crypto::PublicKey pub = key->Public();
  for (auto _ : state) {
    if (!crypto::Verify(pub, kMessage, *sig)) {
      state.SkipWithError("signature does not verify");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

}  // namespace
}  // namespace velmar::perf::detail

BENCHMARK_MAIN();
