#include "runtime/backoff/backoff.h"

#include <sys/random.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>

namespace velmar::backoff {

using std::chrono::nanoseconds;

namespace {

uint64_t Seed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

}  // namespace

double UniformRandom() {
  static std::mutex mu;
  static std::mt19937_64 gen{Seed()};
  std::lock_guard lock(mu);
  // The top 53 bits give every double in [0, 1) on a grid of 2^-53, never 1.
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

nanoseconds Backoff::Next() {
  const nanoseconds lo = min > nanoseconds(0) ? min : std::chrono::seconds(1);
  const nanoseconds hi = max < lo ? lo : max;
  nanoseconds d = lo;
  for (int i = 0; i < attempt_ && d < hi; ++i) {
    d = d > hi / 2 ? hi : d * 2;  // never doubles past hi, so it cannot overflow
  }
  if (d > hi) d = hi;
  if (attempt_ < kMaxAttempt) ++attempt_;

  double r = rand ? rand() : UniformRandom();
  // A source outside [0, 1) must not push the delay out of [d/2, d).
  if (!(r >= 0)) r = 0;
  if (r >= 1) r = std::nextafter(1.0, 0.0);
  const nanoseconds half = d / 2;
  const auto spread = static_cast<int64_t>(r * static_cast<double>((d - half).count()));
  // d - half is at least 1 ns; rounding of r * (d - half) must not reach d itself.
  return half + std::min(nanoseconds(spread), d - half - nanoseconds(1));
}

Error Sleep(const ctx::Context& ctx, nanoseconds d) {
  if (ctx.Wait(d)) return ctx.Err();
  return {};
}

}  // namespace velmar::backoff
