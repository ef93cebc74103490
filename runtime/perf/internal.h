// The steps of Measure, open to tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/bytes.h"
#include "base/crypto/mlkem768.h"
#include "base/crypto/x25519.h"
#include "base/crypto/x509.h"
#include "runtime/perf/perf.h"

namespace velmar::perf::detail {

// What tests replace in a measurement.
struct Hooks {
  // The resolution of the monotonic clock; nullopt when the query fails. Empty: clock_getres.
  std::function<std::optional<std::chrono::nanoseconds>()> clock_resolution{};
  // Runs on the processor-time thread after it lowered its priority, before the first step.
  std::function<void()> on_cpu_worker{};
  // The calling thread's processor time in nanoseconds. Empty: CLOCK_THREAD_CPUTIME_ID.
  std::function<std::int64_t()> thread_cpu{};
};

Result<proto::Perf> MeasureWith(const ctx::Context& c, const Options& options, const Hooks& hooks);

// options with every default filled in.
Options WithDefaults(Options options);

// The processor count clamped to 1..4096.
long ClampCPUs(long n);

// The load, or 0 when it is negative, NaN or above the largest single-precision value.
double SanitizeLoad(double load);

// Clamps, orders and checks a complete record.
Result<proto::Perf> Finish(proto::Perf p);

// The nearest-rank percentile p of samples in nanoseconds, in microseconds rounded up; a
// negative sample counts as 0, no samples give 0.
std::int64_t Percentile(std::span<const std::int64_t> samples_ns, double p);

// The share of samples later than 1 ms, rounded to four decimals; 0 without samples.
double OverOneMsShare(std::span<const std::int64_t> samples_ns);

// The wake figures of one measurement, in microseconds.
struct WakeFigures {
  std::int64_t wake_us = 0;
  std::int64_t wake_p90_us = 0;
  std::int64_t wake_p99_us = 0;
  std::int64_t sleep_p90_us = 0;
  double over_1ms_share = 0;
};

Result<WakeFigures> MeasureWake(const ctx::Context& c, int samples, std::chrono::nanoseconds gap,
                                const Hooks& hooks);

// One timed step of the processor-time measurement.
using Step = std::function<Error()>;

// The smallest processor time of step over the timed runs, in whole microseconds and at least 1,
// after one untimed warm-up run.
Result<std::int64_t> Best(const ctx::Context& c, const Options& options, const Step& step,
                          const Hooks& hooks = {});

// The two processor-time figures, in microseconds.
struct CPUFigures {
  std::int64_t tls = 0;
  std::int64_t parse = 0;
};

// Both figures, measured on a worker thread of their own that the call waits for.
Result<CPUFigures> MeasureCPU(const ctx::Context& c, const Options& options, const Hooks& hooks);

// The handshake's per-measurement input.
struct Fixture {
  crypto::CertPool roots;
  crypto::X25519Key server{};
  std::array<std::uint8_t, crypto::kMLKEM768CiphertextSize> kem_ct{};
  crypto::Bytes flight;
  std::array<std::uint8_t, 16> flight_key{};
  std::array<std::uint8_t, 12> nonce{};
  // The leaf's signature over the signed digest: the built-in one, replaced only by tests.
  crypto::ByteView signature;

  // One client handshake against this fixture.
  Error Handshake() const;
};

Result<Fixture> LoadFixture();

// One parse of the canned response head.
Error ParseHeader();
// One parse of head, with the checks ParseHeader makes.
Error ParseHead(std::string_view head);

}  // namespace velmar::perf::detail
