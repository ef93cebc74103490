// Device performance measurement: how fast this device is at the work the agent does, for the
// self-measurement that heartbeats carry.
//
// Measure times, in the thread's own processor time, one TLS 1.3-style client handshake over a
// built-in fixture (hybrid ML-KEM-768 + X25519 key exchange, HKDF key schedule, AES-128-GCM
// record decryption, an RSA certificate chain and an ECDSA signature check) and one HTTP
// response-head parse, and it samples how late the device wakes up from short timers and sleeps.
//
//   Result<proto::Perf> p = perf::Measure(c, {.load1 = [&] { return sys.Load1(); }});
#pragma once

#include <chrono>
#include <functional>

#include "base/ctx/ctx.h"
#include "base/errors/errors.h"
#include "proto/messages.h"

namespace velmar::perf {

struct Options {
  // The most timed runs per processor-time figure; below 1 means 5.
  int cpu_runs = 0;
  // The processor time after which no further timed run starts (the first two always run);
  // zero or negative means 150 ms.
  std::chrono::nanoseconds cpu_budget{0};
  // The number of wake-up samples; below 1 means 100.
  int wake_samples = 0;
  // The timer and sleep interval of one sample; zero or negative means 1 ms.
  std::chrono::nanoseconds gap{0};
  // The 1-minute load average; absent means 0.
  std::function<double()> load1{};
};

// Measures the device into a record of version 2 that passes proto::WellFormed. The wake-ups are
// sampled on the calling thread; the processor times on a thread of their own at nice 10 (never
// the process's main thread), which the call waits for. Ends early with the context's error when
// c ends. Errors begin with "perf: " or are those of the crypto steps, unchanged.
Result<proto::Perf> Measure(const ctx::Context& c, const Options& options);

}  // namespace velmar::perf
